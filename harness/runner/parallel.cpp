// Many runs at a time: tasks handed out to a few threads, and the same
// program run many times over.
#include "harness/runner.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace runner
{

// Workers draw indices from one shared counter until it reaches count, so an index is handed out
// at most once, though tasks may finish in any order. The first exception or a stop request ends
// the handing out, while tasks under way still finish. run_many() builds on this: each task writes
// only its own slot of a vector sized beforehand, so the outcomes need no lock and stand in index
// order.
void in_parallel(int count, int parallel, const std::function<void(int)> &task, const Stop *stop)
{
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&] {
        for (;;) {
            if (failed || (stop != nullptr && stop->requested()))
                return;
            const int index = next++;
            if (index >= count)
                return;
            try {
                task(index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error)
                    error = std::current_exception();
                failed = true;
            }
        }
    };
    const int threads = std::max(1, std::min(parallel, count));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; i++)
        workers.emplace_back(work);
    for (auto &worker : workers)
        worker.join();
    // Every worker has been joined, so error is read without its mutex.
    if (error)
        std::rethrow_exception(error);
}

Options for_run(const Options &options, int index)
{
    Options mine = options;
    const std::string token = "{run}";
    for (auto &entry : mine.env) {
        std::string &value = entry.second;
        // With index 7, "log-{run}-{run}" becomes "log-7-7"; the digits put in never hold the
        // token, so searching again from the start ends.
        for (auto at = value.find(token); at != std::string::npos; at = value.find(token))
            value.replace(at, token.size(), std::to_string(index));
    }
    return mine;
}

std::vector<Outcome> run_many(const std::string &program, const Options &options, int count, int parallel)
{
    std::vector<Outcome> outcomes(static_cast<size_t>(std::max(0, count)));
    in_parallel(count, parallel, [&](int index) {
        outcomes[static_cast<size_t>(index)] = run(program, for_run(options, index));
    });
    return outcomes;
}

} // namespace runner
