#include "stuck.h"

#include <poll.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace stuck
{

namespace
{

// The waits that only another thread can end.
bool waits_for_another(const std::string &call)
{
    static const char *const waits[] = {
        "pthread_mutex_lock", "pthread_rwlock_rdlock", "pthread_rwlock_wrlock", "pthread_cond_wait",
        "sem_wait",           "pthread_barrier_wait",  "pthread_join",          "pthread_once"};
    return std::any_of(std::begin(waits), std::end(waits), [&](const char *name) { return call == name; });
}

std::string stream_of(const recording::Call &c)
{
    const auto it = c.args.find("stream");
    return it == c.args.end() ? "" : it->second;
}

// The other thread that holds the stream's lock: its latest flockfile of
// the stream returned, with no funlockfile since.
std::string stream_holder(const recording::Timeline &t, const std::string &stream, const std::string &thread)
{
    for (const auto &th : t.threads) {
        if (th.name == thread)
            continue;
        for (auto it = th.calls.rbegin(); it != th.calls.rend(); ++it) {
            const recording::Call &c = t.calls[*it];
            if ((c.name != "flockfile" && c.name != "funlockfile") || stream_of(c) != stream)
                continue;
            if (c.name == "flockfile" && c.returned)
                return th.name;
            break;
        }
    }
    return "";
}

// A thread inside a print or flockfile while another holds the stream's
// lock waits for that thread.
std::optional<schedule::Wait> stream_wait(const recording::Timeline &t, const recording::Call &c)
{
    const std::string stream = stream_of(c);
    const std::string holder = stream.empty() ? "" : stream_holder(t, stream, c.thread);
    if (holder.empty())
        return std::nullopt;
    // Named as the scheduler names a print's wait for the lock inside it.
    return schedule::Wait{c.thread, "flockfile", holder, stream};
}

// The wait that the thread is in, as the scheduler names a deadlock's.
std::optional<schedule::Wait> wait_of(const recording::Timeline &t, const recording::Thread &th)
{
    if (th.calls.empty())
        return std::nullopt;
    const recording::Call &c = t.calls[th.calls.back()];
    if (c.returned || c.cancelled)
        return std::nullopt;
    if (c.name == "flockfile" || c.name == "puts" || c.name == "printf" || c.name == "perror")
        return stream_wait(t, c);
    if (!waits_for_another(c.name))
        return std::nullopt;
    schedule::Wait wait;
    wait.thread = th.name;
    wait.call = c.name;
    wait.object = c.object;
    if (c.name == "pthread_join") {
        const auto joined = c.args.find("thread");
        if (joined != c.args.end())
            wait.target = joined->second;
    } else if (!c.holders.empty()) {
        wait.target = c.holders.front();
    }
    return wait;
}

} // namespace

std::optional<std::vector<schedule::Wait>> all_waiting(const recording::Timeline &t)
{
    std::vector<schedule::Wait> waits;
    for (const auto &th : t.threads) {
        if (th.ending != recording::Ending::CutShort)
            continue; // it has ended
        const auto wait = wait_of(t, th);
        if (!wait)
            return std::nullopt;
        waits.push_back(*wait);
    }
    if (waits.empty())
        return std::nullopt;
    return waits;
}

Watch::Watch(std::function<long long()> size, std::function<std::string()> read, const runner::Stop *also,
             std::chrono::milliseconds quiet)
    : size_(std::move(size)), read_(std::move(read)), also_(also), quiet_(quiet), thread_([this] { watch(); })
{
}

Watch::~Watch()
{
    done_.request();
    if (thread_.joinable())
        thread_.join();
}

std::optional<std::vector<schedule::Wait>> Watch::finish()
{
    done_.request();
    if (thread_.joinable())
        thread_.join();
    return found_;
}

void Watch::watch()
{
    using Clock = std::chrono::steady_clock;
    long long last = -1;    // the record's length when last seen
    long long checked = -1; // the length at which it was last read through
    auto since = Clock::now();
    const auto step = std::chrono::milliseconds(50);
    for (;;) {
        pollfd fds[2] = {{done_.fd(), POLLIN, 0}, {also_ != nullptr ? also_->fd() : -1, POLLIN, 0}};
        poll(fds, 2, static_cast<int>(step.count()));
        if (done_.requested())
            return;
        if (also_ != nullptr && also_->requested()) {
            stop_.request();
            return;
        }
        const long long size = size_();
        if (size != last) {
            last = size;
            since = Clock::now();
            continue;
        }
        if (size <= 0 || size == checked || Clock::now() - since < quiet_)
            continue;
        checked = size;
        try {
            if (auto waits = all_waiting(recording::build(recording::parse(read_())))) {
                found_ = std::move(waits);
                stop_.request();
                return;
            }
        } catch (const std::runtime_error &) {
            // An empty record: nothing to judge yet.
        }
    }
}

} // namespace stuck
