// lost-wakeup: a signal sent before anyone waits is lost.
//
// main waits on a condition variable for the worker's signal, but checks
// no condition before it waits. pthread_cond_signal wakes only a thread
// that is waiting at that moment; it leaves no trace for a thread that
// waits later. So when the worker signals before main has begun to wait,
// main waits for a signal that has already come and gone, and sleeps
// forever. The cure is a flag set under the mutex, which main tests in a
// loop around the wait.

#include <cerrno>
#include <cstdio>
#include <pthread.h>

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t done = PTHREAD_COND_INITIALIZER;

static void *worker([[maybe_unused]] void *arg)
{
    puts("worker: done");
    pthread_mutex_lock(&mutex);
    pthread_cond_signal(&done); // wakes main only if main waits already
    pthread_mutex_unlock(&mutex);
    return nullptr;
}

int main()
{
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, worker, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }

    pthread_mutex_lock(&mutex);
    pthread_cond_wait(&done, &mutex); // no condition checked: the bug
    pthread_mutex_unlock(&mutex);
    puts("main: woken");

    pthread_join(thread, nullptr);
    return 0;
}
