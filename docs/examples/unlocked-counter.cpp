// unlocked-counter: two threads add to one counter without a lock.
//
// counter++ is three steps: read the counter, add one, write it back. When
// both threads read the same value before either writes, one of the two
// additions is lost. That happens between the thread calls, inside code
// that calls nothing, and is what a data race detector such as
// ThreadSanitizer is for. A mutex held around counter++ would make it
// right.

#include <cerrno>
#include <cstdio>
#include <pthread.h>

static long counter = 0; // shared by both workers, guarded by nothing

static void *add([[maybe_unused]] void *arg)
{
    for (int i = 0; i < 100000; i++)
        counter++;
    return nullptr;
}

int main()
{
    pthread_t thread1;
    pthread_t thread2;
    int rc = pthread_create(&thread1, nullptr, add, nullptr);
    if (rc == 0)
        rc = pthread_create(&thread2, nullptr, add, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("pthread_create");
        return 1;
    }

    pthread_join(thread1, nullptr);
    pthread_join(thread2, nullptr);
    printf("counted %ld of 200000 additions\n", counter);
    return 0;
}
