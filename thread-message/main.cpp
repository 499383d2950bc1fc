// thread-message: hand a thread an argument when it is created.
//
// main passes the worker a pointer to a text; the worker prints it inside a
// fixed line. As in first-thread, main does not wait, so the line is printed
// only if the worker writes it before main's return ends the process.

#include <cerrno>
#include <cstdio>
#include <pthread.h>

static void *func(void *arg)
{
    const char *msg = static_cast<const char *>(arg);
    printf("Message = %s\n", msg);
    return nullptr;
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
{
    // A string literal lives as long as the process, so the worker may read
    // it even after main has returned. The 0xE9 byte is é in Windows-1252.
    const char *msg = " Threads sont magn\xE9"
                      "fiques!";
    pthread_t t;

    // pthread_create takes a plain void *; the worker only reads through it.
    int rc = pthread_create(&t, nullptr, func, const_cast<char *>(msg));
    if (rc != 0) {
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
