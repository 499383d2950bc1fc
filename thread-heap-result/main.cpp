// thread-heap-result: get a result back from a thread in heap storage.
//
// The worker allocates one int, stores 47 in it and returns its address.
// Heap storage is not tied to the thread that allocated it, so main can
// read the int after the worker has ended. main never frees the block; the
// end of the process reclaims it.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

static void *func(void *arg)
{
    const char *msg = static_cast<const char *>(arg);
    printf("Message = %s\n", msg);

    int *code = static_cast<int *>(malloc(sizeof(int)));
    if (code == nullptr)
        return nullptr; // no memory: main sees a null result
    *code = 47;
    return code;
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
{
    const char *msg = "Threads are awesome!";
    pthread_t t;
    void *exit_code;

    int rc = pthread_create(&t, nullptr, func, const_cast<char *>(msg));
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }

    rc = pthread_join(t, &exit_code);
    if (rc != 0) {
        errno = rc;
        perror("pthread_join");
        // A worker may be writing right now. Holding the stream's lock while
        // the process ends lets its line finish and keeps the exit-time flush
        // from writing it twice or cutting it short.
        flockfile(stdout);
        return 1;
    }

    if (exit_code == nullptr) {
        errno = ENOMEM;
        perror("malloc");
        return 1;
    }

    printf("Thread exit code = %d\n", *static_cast<int *>(exit_code));
    return 0;
}
