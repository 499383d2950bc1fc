// handoff: a std::thread hands a value to main through a condition variable.
//
// The worker sets the value under the mutex and notifies; main waits on the
// condition variable until the value is set, so it cannot miss the worker's
// notification, whichever of them comes first. Each then prints a line
// with std::cout. The handoff never deadlocks; the two lines come in
// either order, and since a line of std::cout is several writes, one
// thread's line can come out in the middle of the other's.

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

namespace
{

std::mutex m;
std::condition_variable ready;
int value = 0; // 0 until the worker has set it

} // namespace

int main()
{
    std::thread worker([] {
        {
            const std::lock_guard<std::mutex> lock(m);
            value = 42;
        }
        ready.notify_one();
        std::cout << "worker: sent\n";
    });

    {
        std::unique_lock<std::mutex> lock(m);
        ready.wait(lock, [] { return value != 0; });
    }
    std::cout << "main: got " << value << '\n';

    worker.join();
    return 0;
}
