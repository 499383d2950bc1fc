// lock-order: two threads take the same two mutexes in opposite orders.
//
// The worker locks a, then b; main locks b, then a. When each has taken its
// first mutex before the other asks for its second, each waits for the
// mutex that the other holds, and neither can ever go on: a deadlock. In
// the other orders one thread has both mutexes before the other asks for
// its first, and the run ends with both lines printed.

#include <cerrno>
#include <cstdio>
#include <pthread.h>

static pthread_mutex_t a = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t b = PTHREAD_MUTEX_INITIALIZER;

static void *worker([[maybe_unused]] void *arg)
{
    pthread_mutex_lock(&a);
    pthread_mutex_lock(&b);
    puts("worker has a and b");
    pthread_mutex_unlock(&b);
    pthread_mutex_unlock(&a);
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

    pthread_mutex_lock(&b); // the other order: b first
    pthread_mutex_lock(&a);
    puts("main has b and a");
    pthread_mutex_unlock(&a);
    pthread_mutex_unlock(&b);

    pthread_join(thread, nullptr);
    return 0;
}
