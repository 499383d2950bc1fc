#include "harness/schedule.h"

#include "harness/probe/schedule_text.h"
#include "harness/probe/wire.h"
#include "harness/probe_client.h"
#include "harness/repeats.h"
#include "harness/unseen.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace schedule
{

std::string thread_name(int thread)
{
    return thread == 0 ? "main" : "w" + std::to_string(thread);
}

int thread_number(const std::string &name)
{
    return schedule_text::thread_number(name.data(), name.data() + name.size());
}

namespace
{

std::string step_text(const Step &step)
{
    return (step.signal ? ">" : "") + thread_name(step.thread) + (step.spurious ? "~" : "");
}

std::vector<std::string> name_list(const std::string &text)
{
    std::vector<std::string> names;
    size_t start = 0;
    while (!text.empty()) {
        const size_t comma = text.find(',', start);
        names.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return names;
}

std::vector<int> thread_list(const std::string &text)
{
    std::vector<int> threads;
    for (const auto &name : name_list(text))
        threads.push_back(thread_number(name));
    return threads;
}

} // namespace

Schedule parse(const std::string &text)
{
    Schedule out;
    const char *begin = nullptr;
    const char *end = nullptr;
    const auto error = schedule_text::parse(
        text.c_str(),
        [&](const schedule_text::Word &w) {
            out.insert(out.end(), static_cast<size_t>(w.repeat), Step{w.thread, w.signal, w.spurious});
            return true;
        },
        &begin, &end);
    const std::string word = begin == nullptr ? std::string() : std::string(begin, end);
    switch (error) {
    case schedule_text::Error::None:
        break;
    case schedule_text::Error::NotAThread:
        throw BadSchedule("'" + word +
                          "' is not a thread: a schedule names main, w1, w2, ... (>w1 for the "
                          "waiter that a signal wakes)");
    case schedule_text::Error::BadRepeat:
        throw BadSchedule("'" + word + "': a repeat is a star and a positive count, as in w2*3");
    }
    return out;
}

std::string format(const Schedule &schedule)
{
    std::string text;
    for (size_t i = 0; i < schedule.size();) {
        const Step &step = schedule[i];
        const bool plain = !step.signal && !step.spurious;
        size_t repeat = 1;
        while (plain && i + repeat < schedule.size() && schedule[i + repeat] == step &&
               !schedule[i + repeat].spurious)
            repeat++;
        if (!text.empty())
            text += ' ';
        text += step_text(step);
        if (repeat > 1)
            text += "*" + std::to_string(repeat);
        i += repeat;
    }
    return text;
}

bool Choice::would_preempt(int thread) const
{
    return thread != from && std::find(among.begin(), among.end(), from) != among.end();
}

bool Choice::preempts() const
{
    return would_preempt(chosen);
}

std::vector<Choice> choices_of(const std::vector<recording::Event> &events)
{
    std::vector<Choice> choices;
    for (const auto &e : events) {
        if (e.event != "choose")
            continue;
        Choice c;
        c.from = thread_number(e.thread);
        c.chosen = thread_number(e.subject);
        c.at = static_cast<int>(e.number("at", -1));
        c.among = thread_list(e.field("among"));
        c.signal = e.field("kind") == "signal";
        c.spurious = e.field("spurious") == "yes";
        choices.push_back(std::move(c));
    }
    return choices;
}

Schedule taken(const std::vector<Choice> &choices)
{
    Schedule s;
    s.reserve(choices.size());
    for (const auto &c : choices)
        s.push_back(c.step());
    return s;
}

int preemptions(const std::vector<Choice> &choices)
{
    return static_cast<int>(
        std::count_if(choices.begin(), choices.end(), [](const Choice &c) { return c.preempts(); }));
}

Schedule shortest(const std::vector<Choice> &choices)
{
    size_t length = choices.size();
    while (length > 0 && !choices[length - 1].among.empty() &&
           choices[length - 1].chosen == choices[length - 1].among.front())
        length--;
    Schedule s;
    for (size_t i = 0; i < length; i++)
        s.push_back(choices[i].step());
    return s;
}

std::optional<Deadlock> deadlock_of(const std::vector<recording::Event> &events)
{
    std::optional<Deadlock> found;
    for (const auto &e : events) {
        if (e.event == "deadlock" && e.subject == "process") {
            found.emplace();
            found->thread = e.thread;
            found->at = e.ns;
        } else if (found && e.event == "waits") {
            found->waits.push_back({e.thread, e.subject, e.field("for"), e.field("object")});
        }
    }
    return found;
}

std::string describe(const Wait &wait)
{
    std::string text = wait.thread + " waits in " + wait.call;
    if (wait.object == "stdout" || wait.object == "stderr")
        text += " on " + wait.object + "'s lock";
    else if (!wait.object.empty())
        text += " on " + wait.object;
    if (!wait.target.empty())
        text += wait.object.empty() ? " for " + wait.target : ", held by " + wait.target;
    return text;
}

std::optional<Mismatch> mismatch_of(const std::vector<recording::Event> &events)
{
    for (const auto &e : events)
        if (e.event == "mismatch" && e.subject == "schedule")
            return Mismatch{static_cast<int>(e.number("at", -1)), e.field("wanted"),
                            name_list(e.field("among"))};
    return std::nullopt;
}

const char *to_string(Timing timing)
{
    return timing == Timing::Free ? "free" : "timed";
}

void set_up(runner::Options &options, const Plan &plan, const std::string &record)
{
    probe::Settings settings;
    settings.record = record;
    probe::apply(options, settings);
    options.env[wire::env::scheduler] = to_string(plan.timing);
    options.env[wire::env::schedule] = format(plan.prefix);
    options.env[wire::env::then] = plan.then;
    options.env[wire::env::spurious] = std::to_string(plan.spurious);
    // What the caller's environment may hold for other modes of the probe:
    // a seed is refused beside the scheduler, and a fault or a trace would
    // change the run.
    for (const char *name : {wire::env::seed, wire::env::delay, wire::env::max_delay_us, wire::env::fail,
                             wire::env::malloc_size, wire::env::trace})
        if (options.env.count(name) == 0)
            options.unset_env.emplace_back(name);
}

namespace
{

// Watches the records of the runs under way: a run whose record outgrows
// endless_record_bytes is stopped, so is a run that stands still with a
// thread blocked outside the modelled calls (watch_stall), and a stop
// request made for the runs is passed on to each of them. One thread
// serves every run.
class Watcher
{
  public:
    struct Entry {
        std::string record;
        runner::Stop own;
        const runner::Stop *outer = nullptr;
        bool endless = false;
        std::string blocked; // the sentence that names a thread blocked outside the model
        // Since when the record has not grown, and the last look at the
        // process's threads in that time.
        long long size = -1;
        std::chrono::steady_clock::time_point still_since;
        std::chrono::steady_clock::time_point looked;
        std::string last_look;
    };

    Watcher() : thread_([this] { loop(); }) {}
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;
    ~Watcher()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    void add(Entry &entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(&entry);
    }

    // After it, the entry's endless and blocked say what was found.
    void remove(Entry &entry)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.remove(&entry);
    }

  private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!quit_) {
            changed_.wait_for(lock, std::chrono::milliseconds(20));
            for (Entry *e : entries_) {
                if (e->own.requested())
                    continue;
                struct stat st {
                };
                const bool found = stat(e->record.c_str(), &st) == 0;
                if (found && st.st_size > endless_record_bytes) {
                    e->endless = true;
                    e->own.request();
                } else if (e->outer != nullptr && e->outer->requested()) {
                    e->own.request();
                } else if (found) {
                    watch_stall(*e, st.st_size);
                }
            }
        }
    }

    // A run whose record has not grown for stall_look is looked at: a
    // thread that holds the turn in a system call other than its wait for
    // the turn, the same call with the same arguments at two looks
    // stall_look apart while the record still stands, stops the run.
    static void watch_stall(Entry &e, long long size)
    {
        const auto now = std::chrono::steady_clock::now();
        if (size != e.size) {
            e.size = size;
            e.still_since = now;
            e.last_look.clear();
            return;
        }
        if (now - e.still_since < stall_look || now - e.looked < stall_look)
            return;
        e.looked = now;
        std::optional<unseen::Look> seen;
        try {
            seen = unseen::look(unseen::threads_of(recording::read(e.record)));
        } catch (const std::exception &) {
            // A thread gone between the reads, or a line cut short: look
            // again next time.
        }
        if (!seen) {
            e.last_look.clear();
        } else if (seen->key == e.last_look) {
            e.blocked = seen->text;
            e.own.request();
        } else {
            e.last_look = seen->key;
        }
    }

    static constexpr std::chrono::milliseconds stall_look{250};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<Entry *> entries_;
    bool quit_ = false;
    std::thread thread_;
};

Watcher &watcher()
{
    static Watcher w;
    return w;
}

// Reading a long run's record takes several times its size in memory, and
// a good part of its time: with many runs at a time, only a few are read
// at once (reading is quick beside a run, whose threads wait for their
// turns), so that the memory of a search does not grow with the number of
// its jobs.
class Readers
{
  public:
    std::vector<recording::Event> read(const std::string &path)
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            free_.wait(lock, [this] { return busy_ < most_; });
            busy_++;
        }
        struct Done {
            Readers &r;
            ~Done()
            {
                std::lock_guard<std::mutex> lock(r.mutex_);
                r.busy_--;
                r.free_.notify_one();
            }
        } done{*this};
        return recording::read(path);
    }

  private:
    std::mutex mutex_;
    std::condition_variable free_;
    unsigned busy_ = 0;
    const unsigned most_ = std::clamp(std::thread::hardware_concurrency(), 1U, 4U);
};

Readers &readers()
{
    static Readers r;
    return r;
}

} // namespace

Run run(const std::string &program, const runner::Options &options, const Plan &plan,
        runner::ForkServers *servers)
{
    const probe::Scratch record(".record");
    runner::Options o = options;
    set_up(o, plan, record.path());
    Watcher::Entry entry;
    entry.record = record.path();
    entry.outer = options.stop;
    o.stop = &entry.own;
    watcher().add(entry);
    Run r;
    try {
        r.outcome = servers != nullptr ? servers->run(program, o) : runner::run(program, o);
    } catch (...) {
        watcher().remove(entry);
        throw;
    }
    watcher().remove(entry);
    r.endless = entry.endless;
    r.blocked = entry.blocked;
    if (r.endless || !r.blocked.empty())
        r.outcome.interrupted = false;
    r.events = readers().read(record.path());
    r.unseen = unseen::started_threads(r.events);
    for (auto &sentence : unseen::signals(r.events))
        r.unseen.push_back(std::move(sentence));
    if (!r.blocked.empty())
        r.unseen.push_back(r.blocked);
    r.choices = choices_of(r.events);
    if (r.endless)
        r.repeats = repeats::repeated_calls(r.events);
    for (const auto &e : r.events)
        r.end_ns = std::max(r.end_ns, e.ns);
    r.deadlock = deadlock_of(r.events);
    r.mismatch = mismatch_of(r.events);
    r.refused = !r.mismatch && probe::refusal(r.outcome).has_value();
    r.outcome.virtual_duration = std::chrono::nanoseconds(r.end_ns);
    return r;
}

} // namespace schedule
