// busy-work: detached workers outlive a main thread that ends with
// pthread_exit.
//
// Four detached workers each sum sin(i) * tan(i) over a million terms.
// main starts them and ends its own thread with pthread_exit instead of
// returning, so the process goes on until the last thread has exited and
// then ends with status 0. Each worker gets its index as the value of its
// argument pointer, not as the address of anything in main.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

static const long NUM_THREADS = 4;

static void *BusyWork(void *t)
{
    double result = 0.0;
    long tid = static_cast<long>(reinterpret_cast<intptr_t>(t));

    printf("Thread %ld starting...\n", tid);
    for (long i = 0; i < 1000000; i++) {
        double x = static_cast<double>(i);
        double s = std::sin(x);
        result = result + s * std::tan(x);
    }
    printf("Thread %ld done. Result = %e\n", tid, result);
    return nullptr;
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
{
    pthread_t thread[NUM_THREADS];
    pthread_attr_t attr;
    int rc;

    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

    for (long t = 0; t < NUM_THREADS; t++) {
        printf("Main: creating thread %ld\n", t);
        rc = pthread_create(&thread[t], &attr, BusyWork, reinterpret_cast<void *>(static_cast<intptr_t>(t)));
        if (rc != 0) {
            printf("ERROR; return code from pthread_create() is %d\n", rc);
            // A worker may be writing right now. Holding the stream's lock while
            // the process ends lets its line finish and keeps the exit-time flush
            // from writing it twice or cutting it short.
            flockfile(stdout);
            // NOLINTNEXTLINE(concurrency-mt-unsafe): only this thread ends the process
            exit(-1);
        }
    }

    pthread_attr_destroy(&attr); // the workers keep their detached state

    puts("Main: program completed. Exiting.");

    // End only the main thread. The process lives on until the last thread
    // has exited, and then ends as if exit(0) were called, in whichever
    // thread finishes exiting last.
    pthread_exit(nullptr);
}
