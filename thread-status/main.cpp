// thread-status: the two ways a thread can end with a result.
//
// func1 returns the address of a static int; func2 passes the address of
// its own static int to pthread_exit. Both ints outlive the workers, so main
// can read them after joining. The workers' lines may come in either order;
// main's lines always come after both.

#include <cerrno>
#include <cstdio>
#include <pthread.h>

static void *func1([[maybe_unused]] void *arg)
{
    static int exit_code; // zero-initialised, never assigned
    puts("Thread 1");
    return &exit_code;
}

static void *func2([[maybe_unused]] void *arg)
{
    static int exit_code = 4;
    puts("Thread 2");
    pthread_exit(&exit_code); // ends the worker; nothing after this runs
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
{
    pthread_t thread1;
    pthread_t thread2;
    void *status1;
    void *status2;
    int rc;

    // Each failure is reported with the error that the call returned. Once a
    // worker exists, main takes the output stream's lock before it returns
    // (why is said at the second creation).
    rc = pthread_create(&thread1, nullptr, func1, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }
    rc = pthread_create(&thread2, nullptr, func2, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        // A worker may be writing right now. Holding the stream's lock while
        // the process ends lets its line finish and keeps the exit-time flush
        // from writing it twice or cutting it short.
        flockfile(stdout);
        return 1;
    }

    rc = pthread_join(thread1, &status1);
    if (rc != 0) {
        errno = rc;
        perror("pthread_join");
        flockfile(stdout);
        return 1;
    }
    rc = pthread_join(thread2, &status2);
    if (rc != 0) {
        errno = rc;
        perror("pthread_join");
        flockfile(stdout);
        return 1;
    }

    printf("Status1: %d\n", *static_cast<int *>(status1));
    printf("Status2: %d\n", *static_cast<int *>(status2));
    return 0;
}
