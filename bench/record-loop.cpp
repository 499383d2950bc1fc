// record-loop: makes N calls of pthread_setcancelstate (default 100000), a
// call that the probe wraps and that does almost nothing itself, so that
// with the probe recording, the run's length beyond that of the same run
// without recording is the cost of the 2 N events recorded.

#include <cstdlib>
#include <pthread.h>

int main(int argc, char **argv)
{
    long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100000;
    for (long i = 0; i < n; i++)
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    return 0;
}
