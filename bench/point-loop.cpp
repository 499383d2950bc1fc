// point-loop: THREADS threads (default 1), each making N calls (default
// 100000) of one call that the probe wraps and that does almost nothing
// itself: pthread_setcancelstate ("state"), or a lock and unlock of a
// mutex of its own ("mutex"). Under the probe's scheduler every call is a
// scheduling point; with one thread no point switches threads.
//
//   point-loop state|mutex [N [THREADS]]

#include <cstdlib>
#include <cstring>
#include <pthread.h>

static long calls = 100000;
static bool use_mutex = false;

static void *loop([[maybe_unused]] void *arg)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    for (long i = 0; i < calls; i++) {
        if (use_mutex) {
            pthread_mutex_lock(&mutex);
            pthread_mutex_unlock(&mutex);
        } else {
            pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        }
    }
    return nullptr;
}

int main(int argc, char **argv)
{
    use_mutex = argc > 1 && std::strcmp(argv[1], "mutex") == 0;
    if (argc > 2)
        calls = std::strtol(argv[2], nullptr, 10);
    const long threads = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 1;
    if (threads <= 1) {
        loop(nullptr);
        return 0;
    }
    pthread_t workers[16];
    const long count = threads < 16 ? threads : 16;
    for (long t = 0; t < count; t++)
        if (pthread_create(&workers[t], nullptr, loop, nullptr) != 0)
            return 1;
    for (long t = 0; t < count; t++)
        pthread_join(workers[t], nullptr);
    return 0;
}
