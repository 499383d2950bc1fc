#include "harness/dpor.h"

#include "harness/probe/calls.h"
#include "harness/probe/wire.h"
#include "harness/schedule.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>

namespace dpor
{

namespace
{

const std::string output_object = "output";
const std::string numbering_object = "creation";

std::string thread_object(const std::string &name)
{
    return "thread " + name;
}

template <typename T> void add(std::vector<T> &sorted, const T &item)
{
    auto at = std::lower_bound(sorted.begin(), sorted.end(), item);
    if (at == sorted.end() || *at != item)
        sorted.insert(at, item);
}

void touch(Step &step, const std::string &object)
{
    add(step.objects, object);
}

void merge(Step &into, const Step &from)
{
    into.everything = into.everything || from.everything;
    for (const auto &o : from.objects)
        touch(into, o);
    for (auto w : from.reads)
        add(into.reads, w);
    for (auto w : from.writes)
        add(into.writes, w);
    for (int q : from.stacks)
        add(into.stacks, q);
}

template <typename T> bool meet(const std::vector<T> &a, const std::vector<T> &b)
{
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i == *j)
            return true;
        if (*i < *j)
            i++;
        else
            j++;
    }
    return false;
}

// Accesses are compared by 8-byte word; one longer than this counts as
// touching everything.
constexpr unsigned long word_shift = 3;
constexpr unsigned long longest_access = 4096;

bool hex_of(const std::string &text, unsigned long &value)
{
    if (text.size() < 3 || text.compare(0, 2, "0x") != 0)
        return false;
    char *end = nullptr;
    value = std::strtoul(text.c_str() + 2, &end, 16);
    return end != nullptr && *end == '\0';
}

bool is_read(const std::string &kind)
{
    namespace k = wire::event::access_kind;
    return kind == k::read || kind == k::atomic_load;
}

bool is_write(const std::string &kind)
{
    namespace k = wire::event::access_kind;
    return kind == k::write || kind == k::atomic_store || kind == k::atomic_update;
}

// What an entered call touches, as a step of its thread.
Step call_step(const recording::Event &e)
{
    Step s;
    const wire::CallInfo *row = wire::find_call(e.subject.c_str());
    if (row == nullptr || e.fields.count("ns") != 0) {
        s.everything = true; // an unknown call, or one that waits for the clock
        return s;
    }
    switch (wire::touches(*row)) {
    case wire::Touches::Nothing:
        break;
    case wire::Touches::Output:
        touch(s, output_object);
        break;
    case wire::Touches::Thread:
        if (recording::is_thread_call(e.subject, "create")) {
            touch(s, numbering_object);
        } else if (recording::is_thread_call(e.subject, "exit")) {
            touch(s, thread_object(e.thread));
        } else {
            const std::string target = e.field("thread");
            if (target.empty() || target == wire::unknown)
                s.everything = true;
            else
                touch(s, thread_object(target));
        }
        break;
    case wire::Touches::Object: {
        const std::string object = e.field("object");
        if (object.empty() || object == wire::unknown) {
            s.everything = true;
            break;
        }
        touch(s, object);
        const std::string mutex = e.field("mutex");
        if (!mutex.empty())
            touch(s, mutex == wire::unknown ? std::string("mutex ?") : mutex);
        if (mutex == wire::unknown)
            s.everything = true;
        break;
    }
    case wire::Touches::Everything:
        s.everything = true;
        break;
    }
    return s;
}

// Walks a record, thread by thread: the step under way, and each thread's
// call entered and not yet returned (which its next step completes).
class Walker
{
  public:
    void feed(const recording::Event &e)
    {
        if (e.event == wire::event::choose) {
            chosen(e);
            return;
        }
        const int t = schedule::thread_number(e.thread);
        if (t < 0) {
            if (!steps.empty())
                steps.back().everything = true; // a forked child's, or an unknown thread's
            return;
        }
        if (e.event == wire::event::begin)
            layout(e);
        if (e.event == wire::event::begin || e.event == wire::event::deadlock ||
            e.event == wire::event::waits || e.event == wire::event::mismatch)
            return;
        if (steps.empty() || steps.back().thread != t)
            begin(t, -1);
        const long arrival = arrival_;
        arrival_ = -1;
        at_call_.erase(t);
        Step &s = steps.back();
        if (e.event == wire::event::access) {
            accessed(s, e, arrival);
        } else if (e.event == wire::event::enter) {
            const wire::CallInfo *row = wire::find_call(e.subject.c_str());
            if (row != nullptr && row->family == wire::Family::Futex)
                futex = true;
            at_call_.insert(t);
            Step call = call_step(e);
            // Under the memory runtime an output call may read the
            // program's memory (a string to print), unseen by its hooks.
            if (points_ && row != nullptr && wire::touches(*row) == wire::Touches::Output)
                call.everything = true;
            merge(s, call);
            open[t] = call;
        } else if (e.event == wire::event::ret) {
            open.erase(t);
            const std::string made = e.field("thread");
            if (recording::is_thread_call(e.subject, "create") && !made.empty()) {
                touch(s, thread_object(made));
                created.insert(schedule::thread_number(made));
            }
        } else if (e.event == wire::event::start) {
            touch(s, thread_object(e.thread));
            started.insert(t);
        } else if (e.event == wire::event::end) {
            touch(s, thread_object(e.thread));
            ended.insert(t);
            open.erase(t);
        } else {
            s.everything = true; // the process's exit, an unseen thread, any other event
        }
    }

    // What each thread that had not ended would do next.
    std::vector<Step> pending() const
    {
        std::set<int> threads = created;
        threads.insert(0);
        std::vector<Step> out;
        for (int t : threads) {
            if (ended.count(t) != 0 || t < 0)
                continue;
            Step s;
            s.thread = t;
            if (started.count(t) == 0 && t != 0) {
                touch(s, thread_object(schedule::thread_name(t)));
            } else {
                // At a call's point, its step goes on with the call; at an
                // access's point (which the record shows only once the
                // access is made), in a spin, or anywhere else, it may be
                // anything.
                auto it = open.find(t);
                if (it == open.end() || at_call_.count(t) == 0)
                    s.everything = true;
                else
                    merge(s, it->second);
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    // Finishes the steps: a futex's word is the program's own memory, which
    // it reads and writes outside any call (and, unless it was built with
    // the memory runtime, outside any point), and a library function such
    // as memcpy reads or writes the memory that it is handed unseen; in
    // such a run no step is known to leave another's alone.
    void finish(std::vector<Step> &out) const
    {
        if (futex || unseen_memory_)
            for (auto &s : out)
                s.everything = true;
    }

    std::vector<Step> take_steps()
    {
        finish(steps);
        return std::move(steps);
    }

  private:
    std::vector<Step> steps;

    void chosen(const recording::Event &e)
    {
        const long at = e.number(wire::field::at, -1);
        if (e.field(wire::field::kind) == "signal") {
            if (steps.empty())
                begin(schedule::thread_number(e.thread), -1);
            steps.back().signals.push_back(at);
            return;
        }
        begin(schedule::thread_number(e.subject), at);
    }

    void begin(int thread, long choice)
    {
        auto last = last_.find(thread);
        arrival_ = last != last_.end() ? static_cast<long>(last->second) : -1;
        last_[thread] = steps.size();
        Step s;
        s.thread = thread;
        s.choice = choice;
        auto it = open.find(thread);
        if (it != open.end())
            merge(s, it->second);
        steps.push_back(std::move(s));
    }

    // An access that was a point: what it read or wrote, and into whose
    // stack it reached. The probe looks at a read's place when its thread
    // comes to the read's point, to tell a spin, so that a read that
    // begins a step was looked at already at the end of the thread's step
    // before (arrival).
    void accessed(Step &s, const recording::Event &e, long arrival)
    {
        unsigned long first = 0;
        unsigned long last = 0;
        const bool reads = is_read(e.subject);
        if ((!reads && !is_write(e.subject)) || !place_of(e, first, last)) {
            s.everything = true;
            return;
        }
        if (e.field(wire::field::spun) == wire::field::yes)
            s.everything = true; // it waited for any write or call of another thread
        const int owner = schedule::thread_number(e.field(wire::field::stack));
        if (owner >= 0 && owner != s.thread)
            add(s.stacks, owner);
        for (unsigned long w = first; w <= last; w++) {
            add(reads ? s.reads : s.writes, w);
            if (reads && arrival >= 0)
                add(steps[static_cast<size_t>(arrival)].reads, w);
        }
    }

    // Where the program and its heap begin in this run.
    void layout(const recording::Event &e)
    {
        points_ = e.field(wire::field::memory) == wire::field::points;
        unseen_memory_ = !e.field(wire::field::unseen_memory).empty();
        if (!hex_of(e.field(wire::field::base), base_) || !hex_of(e.field(wire::field::heap), heap_) ||
            heap_ <= base_)
            base_ = heap_ = 0;
    }

    // An access's place, as the words it covers, named alike in every run
    // (where the addresses of the stacks, the program and its heap may
    // differ): by its depth in a thread's stack, or its offset in the
    // program's data or its heap. False for a place outside them, or an
    // access that the record does not place.
    bool place_of(const recording::Event &e, unsigned long &first, unsigned long &last) const
    {
        unsigned long at = 0;
        const long long size = e.number(wire::field::size, 0);
        if (!hex_of(e.field(wire::field::address), at) || size <= 0 ||
            static_cast<unsigned long>(size) > longest_access)
            return false;
        constexpr unsigned long region = 1UL << 60;
        constexpr unsigned long deepest = 1UL << 39;
        constexpr unsigned long widest = 1UL << 36;
        unsigned long place = 0;
        const std::string stack = e.field(wire::field::stack);
        if (!stack.empty()) {
            const int owner = schedule::thread_number(stack);
            const long long depth = e.number(wire::field::depth, 0);
            if (owner < 0 || depth <= 0 || static_cast<unsigned long>(depth) >= deepest)
                return false;
            place = 3 * region + (static_cast<unsigned long>(owner) << 40) + deepest -
                    static_cast<unsigned long>(depth);
        } else if (base_ != 0 && at >= base_ && at < heap_) {
            place = region + (at - base_);
        } else if (heap_ != 0 && at >= heap_ && at - heap_ < widest) {
            place = 2 * region + (at - heap_);
        } else {
            return false;
        }
        first = place >> word_shift;
        last = (place + static_cast<unsigned long>(size) - 1) >> word_shift;
        return true;
    }

    unsigned long base_ = 0;
    unsigned long heap_ = 0;
    std::map<int, Step> open;
    std::map<int, size_t> last_; // each thread's latest step
    long arrival_ = -1;          // the step before the current one of its thread, until its first event
    std::set<int> at_call_;      // the threads whose latest event entered a call
    std::set<int> created, started, ended;
    bool futex = false;
    // Accesses are points, and the program calls library functions that
    // read or write its memory without the runtime's hooks, so that no
    // step of it is known to leave another's alone.
    bool points_ = false;
    bool unseen_memory_ = false;
};

} // namespace

bool dependent(const Step &a, const Step &b)
{
    if (a.everything || b.everything)
        return true;
    if (std::binary_search(a.stacks.begin(), a.stacks.end(), b.thread) ||
        std::binary_search(b.stacks.begin(), b.stacks.end(), a.thread))
        return true;
    return meet(a.objects, b.objects) || meet(a.writes, b.writes) || meet(a.writes, b.reads) ||
           meet(a.reads, b.writes);
}

std::vector<Step> steps_of(const std::vector<recording::Event> &events)
{
    Walker w;
    for (const auto &e : events)
        w.feed(e);
    return w.take_steps();
}

std::vector<Step> pending_of(const std::vector<recording::Event> &events)
{
    Walker w;
    for (const auto &e : events)
        w.feed(e);
    std::vector<Step> out = w.pending();
    w.finish(out);
    return out;
}

namespace
{

// The races of a run, found step by step with vector clocks: step i
// happens before step j when a chain of dependent steps, or of one
// thread's steps, leads from i to j.
class Races
{
  public:
    // Told of each race: a step (by index) and the thread whose later
    // step, or pending step, depends on it and could have come first.
    using Found = std::function<void(size_t earlier, int thread)>;

    Races(const std::vector<Step> &steps, size_t count, int width, Found found)
        : steps_(steps), width_(width), found_(std::move(found)), global_(zero()), all_(zero())
    {
        for (size_t j = 0; j < count; j++) {
            look(steps_[j]);
            add(j);
        }
    }

    // A thread's next step, which the run did not make.
    void look(const Step &t)
    {
        const int p = t.thread;
        auto last = last_.find(p);
        const bool before = last != last_.end();
        const size_t from = before ? last->second : 0;
        const std::vector<int> &known = before ? clocks_[from] : zeros_;
        std::vector<const Index *> lists;
        if (t.everything) {
            lists.push_back(&every_);
        } else {
            lists.push_back(&globals_);
            for (const auto &o : t.objects)
                listed(objects_, o, lists);
            for (auto w : t.reads)
                listed(writers_, w, lists);
            for (auto w : t.writes)
                listed(accessors_, w, lists);
            for (int q : t.stacks)
                listed(owned_, q, lists);
            listed(reached_, p, lists);
        }
        long latest = -1; // the latest race before the thread's own last step
        for (const Index *list : lists) {
            for (auto i = list->all.rbegin(); i != list->all.rend(); ++i) {
                if (before && *i < from)
                    break;
                if (steps_[*i].thread != p)
                    found_(*i, p);
            }
            if (!before)
                continue;
            for (const auto &[q, mine] : list->by_thread) {
                if (q == p)
                    continue;
                auto at = std::lower_bound(mine.begin(), mine.end(), from);
                if (at == mine.begin())
                    continue;
                const size_t i = *(at - 1);
                if (known[static_cast<size_t>(q)] < sequence_[i])
                    latest = std::max(latest, static_cast<long>(i));
            }
        }
        if (latest >= 0)
            found_(static_cast<size_t>(latest), p);
    }

  private:
    struct Index {
        std::vector<size_t> all;
        std::map<int, std::vector<size_t>> by_thread;
        void add(size_t j, int thread)
        {
            all.push_back(j);
            by_thread[thread].push_back(j);
        }
    };

    std::vector<int> zero() const { return std::vector<int>(static_cast<size_t>(width_), 0); }

    template <typename K>
    static void listed(const std::map<K, Index> &index, const K &key, std::vector<const Index *> &lists)
    {
        auto it = index.find(key);
        if (it != index.end())
            lists.push_back(&it->second);
    }

    template <typename K>
    static void joined(const std::map<K, std::vector<int>> &clocks, const K &key, std::vector<int> &clock)
    {
        auto it = clocks.find(key);
        if (it != clocks.end())
            join(clock, it->second);
    }

    // What a step's clock takes from the steps before it that it depends on.
    void gather(const Step &s, std::vector<int> &clock) const
    {
        join(clock, global_);
        if (s.everything)
            join(clock, all_);
        for (const auto &o : s.objects)
            joined(latest_, o, clock);
        for (auto w : s.reads)
            joined(written_, w, clock);
        for (auto w : s.writes) {
            joined(written_, w, clock);
            joined(read_, w, clock);
        }
        for (int q : s.stacks) {
            auto last = last_.find(q);
            if (last != last_.end())
                join(clock, clocks_[last->second]);
        }
        joined(reaching_, s.thread, clock);
    }

    // And what the steps after it take from it.
    void spread(const Step &s, size_t j, const std::vector<int> &clock)
    {
        for (const auto &o : s.objects) {
            latest_[o] = clock;
            objects_[o].add(j, s.thread);
        }
        for (auto w : s.reads) {
            auto &r = read_.emplace(w, zero()).first->second;
            join(r, clock);
            accessors_[w].add(j, s.thread);
        }
        for (auto w : s.writes) {
            written_[w] = clock;
            writers_[w].add(j, s.thread);
            accessors_[w].add(j, s.thread);
        }
        for (int q : s.stacks) {
            auto &r = reaching_.emplace(q, zero()).first->second;
            join(r, clock);
            reached_[q].add(j, s.thread);
        }
        owned_[s.thread].add(j, s.thread);
    }

    static void join(std::vector<int> &into, const std::vector<int> &from)
    {
        for (size_t k = 0; k < into.size(); k++)
            into[k] = std::max(into[k], from[k]);
    }

    void add(size_t j)
    {
        const Step &s = steps_[j];
        auto last = last_.find(s.thread);
        std::vector<int> clock = last != last_.end() ? clocks_[last->second] : zero();
        gather(s, clock);
        const int count = ++counts_[s.thread];
        clock[static_cast<size_t>(s.thread)] = count;
        sequence_.push_back(count);
        spread(s, j, clock);
        if (s.everything) {
            global_ = clock;
            globals_.add(j, s.thread);
        }
        every_.add(j, s.thread);
        join(all_, clock);
        clocks_.push_back(std::move(clock));
        last_[s.thread] = j;
    }

    const std::vector<Step> &steps_;
    int width_;
    Found found_;
    std::vector<int> zeros_ = zero();
    std::vector<std::vector<int>> clocks_;
    std::vector<int> sequence_; // each step's number among its thread's steps, from 1
    std::map<int, int> counts_;
    std::map<int, size_t> last_;
    std::map<std::string, std::vector<int>> latest_;
    std::map<std::string, Index> objects_;
    // Shared memory, by 8-byte word: the clock of its latest write and the
    // join of its reads' clocks, and the steps that wrote it and those
    // that read or wrote it.
    std::map<unsigned long, std::vector<int>> written_, read_;
    std::map<unsigned long, Index> writers_, accessors_;
    // Stacks, by their thread: each thread's steps, and the steps of others
    // that reached into its stack (with the join of their clocks).
    std::map<int, Index> owned_, reached_;
    std::map<int, std::vector<int>> reaching_;
    Index globals_, every_;
    std::vector<int> global_, all_;
};

// A field of the record's first line, or empty.
std::string first_line_field(const std::vector<recording::Event> &events, const char *key)
{
    for (const auto &e : events)
        if (e.event == wire::event::begin)
            return e.field(key);
    return "";
}

struct Sleeper {
    int thread = 0;
    Step step;
};

bool asleep(const std::vector<Sleeper> &sleep, int thread)
{
    return std::any_of(sleep.begin(), sleep.end(), [&](const Sleeper &s) { return s.thread == thread; });
}

// The sleepers that stay asleep once step has been made.
std::vector<Sleeper> after(const std::vector<Sleeper> &sleep, const Step &step)
{
    std::vector<Sleeper> out;
    for (const auto &s : sleep)
        if (s.thread != step.thread && !dependent(s.step, step))
            out.push_back(s);
    return out;
}

// A choice on the path of the search.
struct Node {
    schedule::Choice choice;
    std::set<int> todo; // the alternatives to try
    std::set<int> done; // and those tried
    std::map<int, Step> tried;
    std::vector<Sleeper> sleep; // as the search reached it
};

class Search
{
  public:
    // With bound >= 0, only the schedules with at most that many
    // preemptions, and no sleep sets.
    Search(const explorer::Runner &run, const explorer::Visit &visit, const explorer::Control &control,
           int bound)
        : run_(run), visit_(visit), control_(control), bound_(bound)
    {
    }

    explorer::Result go()
    {
        schedule::Plan plan;
        plan.timing = control_.timing;
        for (;;) {
            if (control_.stop != nullptr && control_.stop->requested()) {
                cuts_.insert(explorer::Cut::Stopped);
                break;
            }
            if (control_.max_schedules > 0 && result_.schedules >= control_.max_schedules) {
                cuts_.insert(explorer::Cut::MaxSchedules);
                break;
            }
            ahead(plan);
            schedule::Run r = fetch(plan);
            explorer::check(r);
            if (!r.events.empty())
                latest_events_ = r.events.size();
            if (r.outcome.interrupted) {
                cuts_.insert(explorer::Cut::Stopped);
                break;
            }
            memory_ = memory_ || first_line_field(r.events, wire::field::memory) == wire::field::points;
            if (unseen_memory_.empty())
                unseen_memory_ = first_line_field(r.events, wire::field::unseen_memory);
            const bool repeat =
                explorer::note_run(r, cuts_) ? walk(plan, r) : (path_.resize(plan.prefix.size()), false);
            if (repeat) {
                result_.sleep_cut++;
            } else {
                result_.schedules++;
                if (!visit_(plan, r)) {
                    cuts_.insert(explorer::Cut::Found);
                    break;
                }
            }
            if (!next(plan))
                break;
        }
        result_.left_out = left_out_;
        result_.cuts.assign(cuts_.begin(), cuts_.end());
        result_.complete = result_.cuts.empty();
        return result_;
    }

    // Whether a run was of a program whose accesses to shared memory are points.
    bool memory() const { return memory_; }
    // The library functions that touch its memory unseen, as the probe
    // listed them, or empty.
    const std::string &unseen_memory() const { return unseen_memory_; }

  private:
    // The alternatives left on the path, each as a plan, deepest first:
    // each of them is run in its turn with this prefix, whatever the runs
    // before it add, since a choice leaves the path only when it has none
    // left.
    std::vector<schedule::Plan> waiting(size_t limit) const
    {
        std::vector<schedule::Plan> plans;
        const std::vector<int> before = spent();
        for (size_t k = path_.size(); k-- > 0 && plans.size() < limit;) {
            const Node &n = path_[k];
            for (int a : n.todo) {
                if (plans.size() >= limit)
                    break;
                if (n.done.count(a) != 0 || (!n.choice.signal && asleep(n.sleep, a)) ||
                    !within(n, a, before[k]))
                    continue;
                schedule::Plan p;
                p.timing = control_.timing;
                for (size_t i = 0; i < k; i++)
                    p.prefix.push_back(path_[i].choice.step());
                p.prefix.push_back(n.choice.instead(a));
                plans.push_back(std::move(p));
            }
        }
        return plans;
    }

    // Starts runs of the plans that come later, on the other workers;
    // their results wait for their turn, as many as the search may hold
    // for runs as long as the latest.
    void ahead(const schedule::Plan &now)
    {
        const size_t workers = static_cast<size_t>(explorer::held_at_once(control_.jobs, latest_events_));
        if (workers < 2)
            return;
        for (auto &p : waiting(2 * workers)) {
            if (made_.size() + 1 >= workers)
                break;
            const std::string key = schedule::format(p.prefix);
            if (made_.count(key) != 0 || p.prefix == now.prefix)
                continue;
            made_.emplace(key, std::async(std::launch::async, [this, p] { return run_(p); }));
        }
    }

    schedule::Run fetch(const schedule::Plan &plan)
    {
        auto it = made_.find(schedule::format(plan.prefix));
        if (it == made_.end())
            return run_(plan);
        schedule::Run r = it->second.get();
        made_.erase(it);
        return r;
    }

    Node &node(size_t k, const std::vector<schedule::Choice> &choices)
    {
        while (path_.size() <= k) {
            Node n;
            n.choice = choices[path_.size()];
            path_.push_back(std::move(n));
        }
        return path_[k];
    }

    // Follows the run along the path, making its new choices nodes; true
    // when it chose a sleeping thread (a repeat from there on).
    bool walk(const schedule::Plan &plan, const schedule::Run &r)
    {
        const size_t prefix = plan.prefix.size();
        path_.resize(std::min(path_.size(), prefix));
        const std::vector<Step> steps = steps_of(r.events);
        std::vector<Sleeper> sleep;
        size_t cut = steps.size();
        for (size_t si = 0; si < steps.size() && cut == steps.size(); si++) {
            const Step &s = steps[si];
            if (s.choice >= 0 && static_cast<size_t>(s.choice) < r.choices.size()) {
                const size_t k = static_cast<size_t>(s.choice);
                Node &n = node(k, r.choices);
                n.sleep = sleep;
                const int c = r.choices[k].chosen;
                if (k + 1 >= prefix)
                    n.choice = r.choices[k];
                if (k >= prefix) {
                    if (asleep(sleep, c)) {
                        cut = si;
                        for (int a : n.choice.among)
                            if (!asleep(sleep, a)) {
                                n.todo.insert(a);
                                break;
                            }
                        break;
                    }
                    n.todo.insert(c);
                    n.done.insert(c);
                }
                n.tried[c] = s;
                std::vector<Sleeper> child = n.sleep;
                if (bound_ < 0)
                    for (int d : n.done)
                        if (d != c)
                            child.push_back({d, n.tried[d]});
                sleep = after(child, s);
            } else {
                sleep = after(sleep, s);
            }
            for (long k : s.signals) {
                if (k < 0 || static_cast<size_t>(k) >= r.choices.size())
                    continue;
                Node &n = node(static_cast<size_t>(k), r.choices);
                if (static_cast<size_t>(k) + 1 >= prefix)
                    n.choice = r.choices[static_cast<size_t>(k)];
                if (static_cast<size_t>(k) >= prefix) {
                    n.todo.insert(n.choice.among.begin(), n.choice.among.end());
                    n.done.insert(n.choice.chosen);
                }
            }
        }
        backtrack(steps, cut, r.events);
        return cut < steps.size();
    }

    void backtrack(const std::vector<Step> &steps, size_t cut, const std::vector<recording::Event> &events)
    {
        std::vector<Step> pending;
        std::set<int> seen;
        for (size_t j = cut; j < steps.size(); j++)
            if (seen.insert(steps[j].thread).second)
                pending.push_back(steps[j]);
        for (auto &p : pending_of(events))
            if (seen.count(p.thread) == 0)
                pending.push_back(std::move(p));
        int width = 1;
        for (const auto &s : steps)
            width = std::max(width, s.thread + 1);
        for (const auto &s : pending)
            width = std::max(width, s.thread + 1);
        Races races(steps, cut, width, [&](size_t i, int thread) { race(steps[i], thread); });
        for (const auto &p : pending)
            races.look(p);
    }

    // Another order may let thread go before the step: try it at the
    // choice before the step, or every thread there when it could not go.
    // A bounded search also tries it at the latest earlier choice that
    // switched threads (Coons, Musuvathi and McKinley, "Bounded
    // partial-order reduction", OOPSLA 2013): going there costs no more
    // preemptions than the switch made, where the choice before the step
    // may cost one more than the bound allows, and the reordering is then
    // reached through it.
    void race(const Step &earlier, int thread)
    {
        if (earlier.choice < 0 || static_cast<size_t>(earlier.choice) >= path_.size())
            return;
        const size_t k = static_cast<size_t>(earlier.choice);
        if (path_[k].choice.signal)
            return;
        offer(path_[k], thread);
        if (bound_ < 0)
            return;
        for (size_t j = k; j-- > 0;) {
            const schedule::Choice &c = path_[j].choice;
            if (!c.signal && c.chosen != c.from) {
                offer(path_[j], thread);
                break;
            }
        }
    }

    static void offer(Node &n, int thread)
    {
        const auto &among = n.choice.among;
        if (std::find(among.begin(), among.end(), thread) != among.end())
            n.todo.insert(thread);
        else
            n.todo.insert(among.begin(), among.end());
    }

    // The preemptions that the path makes before each of its choices.
    std::vector<int> spent() const
    {
        std::vector<int> before(path_.size() + 1, 0);
        for (size_t k = 0; k < path_.size(); k++)
            before[k + 1] = before[k] + (path_[k].choice.preempts() ? 1 : 0);
        return before;
    }

    // Whether choosing thread at n keeps a run within the bound; beyond
    // its prefix a run follows the first rule, which never preempts.
    bool within(const Node &n, int thread, int before) const
    {
        if (bound_ < 0 || n.choice.signal)
            return true;
        return before + (n.choice.would_preempt(thread) ? 1 : 0) <= bound_;
    }

    // The deepest choice with an alternative left to try, as the next plan.
    bool next(schedule::Plan &plan)
    {
        const std::vector<int> before = spent();
        while (!path_.empty()) {
            Node &n = path_.back();
            for (int a : n.todo) {
                if (n.done.count(a) != 0 || (!n.choice.signal && asleep(n.sleep, a)))
                    continue;
                n.done.insert(a);
                if (!within(n, a, before[path_.size() - 1])) {
                    // Beyond the bound: left out, once.
                    cuts_.insert(explorer::Cut::Preemptions);
                    left_out_++;
                    continue;
                }
                plan.prefix.clear();
                for (size_t k = 0; k + 1 < path_.size(); k++)
                    plan.prefix.push_back(path_[k].choice.step());
                plan.prefix.push_back(n.choice.instead(a));
                return true;
            }
            path_.pop_back();
        }
        return false;
    }

    const explorer::Runner &run_;
    const explorer::Visit &visit_;
    const explorer::Control &control_;
    std::vector<Node> path_;
    std::set<explorer::Cut> cuts_;
    explorer::Result result_;
    std::map<std::string, std::future<schedule::Run>> made_; // runs made ahead of their turn
    size_t latest_events_ = 0;                               // of the run taken in last
    bool memory_ = false;
    std::string unseen_memory_;
    int bound_;
    long left_out_ = 0; // alternatives not tried because of the bound
};

class Reduced : public explorer::Strategy
{
  public:
    explicit Reduced(int bound) : bound_(bound) {}

    std::string describe() const override
    {
        if (bound_ < 0)
            return "exhaustive, reduced by partial order";
        return "exhaustive, at most " + std::to_string(bound_) +
               (bound_ == 1 ? " preemption" : " preemptions") + ", reduced by partial order";
    }

    explorer::Result search(const explorer::Runner &run, const explorer::Visit &visit,
                            const explorer::Control &control) const override
    {
        if (control.timing == schedule::Timing::Free || control.spurious > 0) {
            explorer::Result r = explorer::exhaustive(bound_)->search(run, visit, control);
            r.note = std::string("no reduction by partial order ") +
                     (control.spurious > 0 ? "with spurious wake-ups" : "without timing") +
                     ": every schedule" + (bound_ < 0 ? "" : " within the bound") + " was tried";
            return r;
        }
        Search walk(run, visit, control, bound_);
        explorer::Result r = walk.go();
        std::vector<std::string> notes;
        if (!walk.unseen_memory().empty())
            notes.push_back("no reduction by partial order of accesses to shared memory: the program calls " +
                            walk.unseen_memory() +
                            ": library code that reads or writes its memory unseen by the memory runtime, "
                            "so every step counted as dependent on every other");
        else if (walk.memory())
            notes.emplace_back("two accesses to shared memory counted as dependent when one writes an "
                               "8-byte word that the other reads or writes");
        if (r.sleep_cut > 0)
            notes.push_back(std::to_string(r.sleep_cut) + (r.sleep_cut == 1 ? " run" : " runs") +
                            " cut short by a sleep set (a repeat of a schedule tried), not counted");
        for (const auto &n : notes)
            r.note += (r.note.empty() ? "" : "; ") + n;
        return r;
    }

  private:
    int bound_;
};

} // namespace

std::unique_ptr<explorer::Strategy> reduced(int max_preemptions)
{
    return std::make_unique<Reduced>(max_preemptions);
}

} // namespace dpor
