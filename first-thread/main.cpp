// first-thread: start one thread and return from main without waiting for it.
//
// main returns as soon as the worker exists. Returning from main ends the
// whole process, so the greeting is printed only if the worker has written
// it by then. Nothing decides that race: a run with the greeting and a run
// without it are both correct.

#include <cerrno>
#include <cstdio>
#include <pthread.h>

static void *func([[maybe_unused]] void *arg)
{
    puts("Hello from our first thread!");
    return nullptr;
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
{
    pthread_t thread;

    int rc = pthread_create(&thread, nullptr, func, nullptr);
    if (rc != 0) {
        // Thread calls return their error instead of setting errno.
        errno = rc;
        perror("thread creation error");
        return 1;
    }

    // A worker may be writing right now. Holding the stream's lock while
    // the process ends lets its line finish and keeps the exit-time flush
    // from writing it twice or cutting it short.
    flockfile(stdout);
    return 0;
}
