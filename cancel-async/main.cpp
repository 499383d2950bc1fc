// cancel-async: a cancellation request waits while cancellation is
// disabled, and takes effect the moment asynchronous cancellation is on.
//
// The worker disables cancellation and sleeps 5000 ms. main cancels it after
// 2000 ms; the request stays pending. When the worker enables cancellation
// the type is still deferred and nothing happens; when it then switches to
// asynchronous, the pending request is acted upon inside that call. main's
// join sees PTHREAD_CANCELED.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

// Sleep the calling thread for ms milliseconds, going back to sleep for the
// time left if a signal interrupts it.
static void sleep_ms(long ms)
{
    timespec req{ms / 1000, (ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

[[noreturn]] static void error(const char *msg)
{
    puts(msg);
    // A worker may be writing right now. Holding the stream's lock while
    // the process ends lets its line finish and keeps the exit-time flush
    // from writing it twice or cutting it short.
    flockfile(stdout);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): only this thread ends the process
    exit(1);
}

static void *func([[maybe_unused]] void *param)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    sleep_ms(5000);
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    // Nothing may be written here: on a terminal a write is a cancellation
    // point, and the pending request would be acted upon there instead.
    // NOLINTNEXTLINE(concurrency-thread-canceltype-asynchronous): what this program shows
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    sleep_ms(5000);

    // Reached only if no request came in time. puts is not safe to call
    // while asynchronous cancellation is on, so turn cancellation off first.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    puts("thread finished");
    static const int finished = 0;
    return const_cast<int *>(&finished);
}

int main()
{
    pthread_t th;
    void *v;

    if (pthread_create(&th, nullptr, func, nullptr) != 0)
        error("pthread_create FAILED");

    sleep_ms(2000);
    pthread_cancel(th);

    // This message carries a line end of its own and puts adds a second:
    // the report is followed by an empty line.
    if (pthread_join(th, &v) != 0)
        error("pthread_join FAILED\n");

    if (v == PTHREAD_CANCELED)
        puts("thread canceled");
    else
        printf("thread return code %d\n", *static_cast<int *>(v));
    return 0;
}
