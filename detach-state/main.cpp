// detach-state: a thread takes its detach state from the attribute object
// at the moment it is created.
//
// One attribute object starts two workers: set joinable for the first and
// detached for the second. main joins the first only, prints its line and
// returns, which ends the process whether or not the detached worker has
// printed its last line. Both workers sleep 2000 ms, so that last line falls
// due at about the moment main returns: sometimes it is printed, sometimes
// not.

#include <cerrno>
#include <cstdio>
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

static void *task1([[maybe_unused]] void *arg)
{
    puts("Thread_1 en cours...");
    sleep_ms(2000);
    puts("Thread_1 termine.");
    return nullptr;
}

static void *task2([[maybe_unused]] void *arg)
{
    puts("Thread_2 en cours...");
    sleep_ms(2000);
    puts("Thread_2 termine.");
    return nullptr;
}

int main()
{
    pthread_t thread1;
    pthread_t thread2;
    pthread_attr_t attr;

    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_attr_init");
        return 1;
    }

    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    rc = pthread_create(&thread1, &attr, task1, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        pthread_attr_destroy(&attr);
        return 1;
    }

    // thread1 stays joinable: its detach state was fixed when it was created.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&thread2, &attr, task2, nullptr); // on failure only its lines are lost

    pthread_attr_destroy(&attr); // does not affect threads already created

    pthread_join(thread1, nullptr);
    puts("Fin du programme principal.");

    // A worker may be writing right now. Holding the stream's lock while
    // the process ends lets its line finish and keeps the exit-time flush
    // from writing it twice or cutting it short.
    flockfile(stdout);
    return 0;
}
