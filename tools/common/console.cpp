/*
 * Finds out what the terminal can show, turns stop signals into a request to the runs, and redraws
 * a progress line while work goes on elsewhere. The signal handler shares two file-level variables
 * with the code that installs it and the code that later asks which signal came. The progress loop
 * and its worker share a mutex, a condition variable and a finished flag.
 */
#include "console.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace common
{

bool is_terminal(int fd)
{
    return isatty(fd) == 1;
}

bool colour_on(int fd)
{
    const char *no_colour =
        std::getenv("NO_COLOR"); // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    return is_terminal(fd) && (no_colour == nullptr || *no_colour == '\0');
}

size_t terminal_columns()
{
    winsize ws{};
    if (is_terminal(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    if (const char *columns = std::getenv("COLUMNS"); columns != nullptr) {
        long n = std::strtol(columns, nullptr, 10);
        // COLUMNS=80 gives 80; text that does not start with a number parses as 0 and, like 20,
        // falls through to 120.
        if (n > 20)
            return static_cast<size_t>(n);
    }
    return 120;
}

namespace
{

runner::Stop *stop_on_signal = nullptr;
volatile sig_atomic_t caught_signal = 0;

extern "C" void on_signal(int sig)
{
    caught_signal = sig;
    if (stop_on_signal != nullptr)
        stop_on_signal->request();
}

} // namespace

void catch_signals(runner::Stop &stop)
{
    // Set before the handlers are installed, so that a signal arriving at once already finds its
    // target.
    stop_on_signal = &stop;
    struct sigaction action {
    };
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &action, nullptr);
}

int stopping_signal()
{
    return caught_signal;
}

std::exception_ptr Progress::run(const std::function<void()> &work, const std::function<void(double)> &show)
{
    const auto start = std::chrono::steady_clock::now();
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work();
        } catch (...) {
            // An exception leaving the thread's function would terminate the process, so it is
            // kept for the caller.
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    });
    const bool shown = is_terminal(2);
    {
        auto last = start;
        std::unique_lock<std::mutex> lock(mutex_);
        while (!finished_) {
            // The wait gives up the lock, which lets the work change its state between redraws.
            changed_.wait_for(lock, std::chrono::milliseconds(100));
            const auto now = std::chrono::steady_clock::now();
            // changed() may wake the loop early: a wake 30 ms after the last redraw draws nothing.
            if (shown && now - last >= std::chrono::milliseconds(100)) {
                show(std::chrono::duration<double>(now - start).count());
                last = now;
            }
        }
    }
    // The join orders the worker's write of error before the return that reads it.
    worker.join();
    if (shown)
        std::fprintf(stderr, "\r\033[K");
    return error;
}

} // namespace common
