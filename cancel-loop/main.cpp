// cancel-loop: deferred cancellation, acted upon in a sleep.
//
// The worker writes its line with cancellation disabled, so no request can
// cut the write short. It then enables cancellation (the type stays
// deferred) and sleeps 1 ms at a time, forever. main cancels it after 3 ms;
// the request is acted upon in the sleep under way or the next one, and the
// join returns.

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <pthread.h>

// Sleep the calling thread for ms milliseconds. nanosleep is a cancellation
// point: a pending request, or one that arrives during the sleep, ends the
// thread here.
static void sleep_ms(long ms)
{
    timespec req{ms / 1000, (ms % 1000) * 1000000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

static void *myThread([[maybe_unused]] void *arg)
{
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    puts("Thread en cours d'ex\xE9"
         "cution...");
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr); // not a cancellation point

    for (;;)
        sleep_ms(1);
}

int main()
{
    pthread_t tid;

    int rc = pthread_create(&tid, nullptr, myThread, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }

    sleep_ms(3);
    pthread_cancel(tid);
    pthread_join(tid, nullptr);
    puts("Thread annul\xE9 avec succ\xE8s.");
    return 0;
}
