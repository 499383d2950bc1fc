// Whether a free run has stopped with no thread able to go on: every
// thread of the record that has not ended is inside a wait that only
// another thread can end (a lock, an untimed condition or semaphore wait, a
// barrier, a join, a once), and the record has stopped growing. The waits
// are given as the controlled scheduler gives a deadlock's, so that they
// read as explore's.
#pragma once

#include "harness/recording.h"
#include "harness/runner.h"
#include "harness/schedule.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace stuck
{

// The waits of the record's threads, when every thread that has not ended
// waits as above; nothing when one of them can go on by itself (it runs,
// sleeps, or waits with a time limit) or no thread has started.
std::optional<std::vector<schedule::Wait>> all_waiting(const recording::Timeline &t);

// Watches a free run while it goes on, on a thread of its own: size()
// gives the record's length so far, read() the record. Once the record
// has kept the same length for quiet and every thread waits, the waits are
// kept and stop is requested. A request of also (Ctrl-C) is passed on to
// stop at once.
class Watch
{
  public:
    Watch(std::function<long long()> size, std::function<std::string()> read, const runner::Stop *also,
          std::chrono::milliseconds quiet);
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch();

    const runner::Stop &stop() const { return stop_; }
    // After the run: the waits, when the watch stopped it for them.
    std::optional<std::vector<schedule::Wait>> finish();

  private:
    void watch();

    std::function<long long()> size_;
    std::function<std::string()> read_;
    const runner::Stop *also_;
    std::chrono::milliseconds quiet_;
    runner::Stop stop_;
    runner::Stop done_;
    std::optional<std::vector<schedule::Wait>> found_;
    std::thread thread_;
};

} // namespace stuck
