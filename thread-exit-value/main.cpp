// thread-exit-value: get an integer back from a thread, carried in the
// result pointer itself.
//
// The worker returns 33 converted to a pointer; nothing is stored at that
// "address". main joins the worker and converts the pointer back. The join
// is the only synchronisation, and it fixes the order of the three lines.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

static void *func(void *arg)
{
    const char *msg = static_cast<const char *>(arg);
    printf("Message = %s\n", msg);

    int val = 33;
    printf("Thread exit code = %d\n", val);

    // intptr_t is as wide as a pointer, so every int survives the round trip.
    return reinterpret_cast<void *>(static_cast<intptr_t>(val));
}

int main([[maybe_unused]] int argc, [[maybe_unused]] char **argv)
{
    const char *msg = " Threads sont magn\xE9"
                      "fiques!";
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

    // The value itself is the result; it is never read through.
    printf("Thread exit code = %d\n", static_cast<int>(reinterpret_cast<intptr_t>(exit_code)));
    return 0;
}
