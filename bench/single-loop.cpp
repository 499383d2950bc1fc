// single-loop: one busy-work worker's loop, alone on the main thread, for
// the benchmark to compare busy-work's run time with. Same arithmetic, same
// one million terms, same order; it prints the sum as busy-work's done
// lines do.

#include <cmath>
#include <cstdio>

int main()
{
    double result = 0.0;
    for (long i = 0; i < 1000000; i++) {
        double x = static_cast<double>(i);
        double s = std::sin(x);
        result = result + s * std::tan(x);
    }
    printf("Result = %e\n", result);
    return 0;
}
