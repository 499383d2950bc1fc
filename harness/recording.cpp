/*
 * Turns the probe's text record of a run into a Timeline of threads, calls, printed lines, cancel
 * requests and the process's end. parse() makes an Event of each well-formed line, and build()
 * sorts them by time and feeds them to a Builder, which pairs enters with returns and prints with
 * the flushes that let them out. Once finish() has closed what was left open, find_holders() and
 * find_wakers() replay the calls to tell who held up each wait and what ended it. Both work on
 * positions in the sorted events, not on times. What a call's name means comes mostly from the
 * table behind row_of().
 */
#include "harness/recording.h"

#include "harness/probe/calls.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <stdexcept>

namespace recording
{

namespace
{

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // \x41 becomes 4 * 16 + 1 = 65, an A. An escape cut off by the end, or with a bad digit,
        // is copied as it stands, backslash first.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            const int hi = hex_digit(s[i + 2]);
            const int lo = hex_digit(s[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Reads "ns thread event subject key=value ... text=...". The text is cut off first, at the first
// " text=" (6 characters), since it may hold spaces and equals signs that would upset the split
// into words. On false, e may be half filled; parse() throws it away.
bool parse_line(const std::string &line, Event &e)
{
    std::string head = line;
    const auto text_at = line.find(" text=");
    if (text_at != std::string::npos) {
        head = line.substr(0, text_at);
        e.has_text = true;
        e.text = unescape(line.substr(text_at + 6));
    }
    std::istringstream words(head);
    std::string ns;
    if (!(words >> ns >> e.thread >> e.event >> e.subject))
        return false;
    char *end = nullptr;
    e.ns = std::strtoll(ns.c_str(), &end, 10);
    if (end == nullptr || *end != '\0')
        return false;
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        // The first = parts key from value, so a value may hold more of them; a key given twice
        // keeps its last value.
        e.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
}

bool one_of(const std::string &name, std::initializer_list<const char *> names)
{
    return std::any_of(names.begin(), names.end(), [&](const char *n) { return name == n; });
}

// The row of calls.def for a recorded call's name, or null.
const wire::CallInfo *row_of(const std::string &name)
{
    return wire::find_call(name.c_str());
}

bool is_blocking(const std::string &name)
{
    const wire::CallInfo *c = row_of(name);
    return c != nullptr && (c->block == wire::Block::Blocks || c->block == wire::Block::Waits);
}

bool is_lock_wait(const std::string &name)
{
    const wire::CallInfo *c = row_of(name);
    return c != nullptr && c->block == wire::Block::Waits &&
           (c->family == wire::Family::Mutex || c->family == wire::Family::Rwlock);
}

bool is_cond_wait(const std::string &name)
{
    const wire::CallInfo *c = row_of(name);
    return c != nullptr && c->block == wire::Block::Waits && c->family == wire::Family::Cond;
}

// A mutex's lock of any kind (POSIX or C11), the call that takes it.
bool takes_mutex(const std::string &name)
{
    // Anything in the family but a release counts, whether it could wait or not, so find_holders()
    // asks only once rc is 0.
    const wire::CallInfo *c = row_of(name);
    return c != nullptr && c->family == wire::Family::Mutex && c->block != wire::Block::Releases;
}

// The whole text must be a number, or the fallback is returned: "0x1f" gives 31, "12ms" the
// fallback. Hex goes through the unsigned parse because an address with the top bit set would not
// fit the signed one.
long long parse_number(const std::string &text, long long fallback)
{
    if (text.empty())
        return fallback;
    char *end = nullptr;
    long long v = 0;
    if (text.compare(0, 2, "0x") == 0)
        v = static_cast<long long>(std::strtoull(text.c_str() + 2, &end, 16));
    else
        v = std::strtoll(text.c_str(), &end, 10);
    return (end != nullptr && *end == '\0') ? v : fallback;
}

// Finds the thread or adds it, so events may name a thread before its start is seen. The reference
// points into a vector: a later call that adds another thread may leave it dangling.
Thread &thread_named(Timeline &t, const std::string &name)
{
    for (auto &th : t.threads)
        if (th.name == name)
            return th;
    Thread th;
    th.name = name;
    t.threads.push_back(th);
    return t.threads.back();
}

// The lines waiting in stdout's buffer leave the program together.
void write_out(Timeline &t, std::vector<size_t> &waiting, Fate fate, long long at, const std::string &by)
{
    for (size_t i : waiting) {
        t.lines[i].fate = fate;
        t.lines[i].left = at;
        t.lines[i].written_by = by;
    }
    // Emptied so that no later flush, nor finish(), gives these lines a second fate.
    waiting.clear();
}

// Who holds each lock, event by event (see recording.h).
class Holds
{
  public:
    // The other threads that hold object; for a read lock, those that hold
    // it to write.
    std::vector<std::string> others(const std::string &object, const std::string &thread, bool writers) const
    {
        std::vector<std::string> found;
        auto it = held_.find(object);
        if (it == held_.end())
            return found;
        // A hold given back stays in the map with count 0, hence the test. With writers set,
        // readers are passed over, as they do not keep another reader out.
        for (const auto &[name, hold] : it->second)
            if (name != thread && hold.count > 0 && (hold.write || !writers))
                found.push_back(name);
        return found;
    }

    // A mutex, or a read-write lock to write: no other thread holds it now.
    void take(const std::string &object, const std::string &thread, bool exclusive)
    {
        auto &holds = held_[object];
        // That this thread got the lock proves that the others had let go, even if the record
        // shows it late. Say A's unlock returns at event 12 but B's lock already at 11: A's count
        // goes to 0 here, and give_back() then leaves it at 0 rather than -1. A read lock proves
        // it of writers only.
        for (auto &[name, hold] : holds)
            if (name != thread && (exclusive || hold.write))
                hold.count = 0;
        Hold &mine = holds[thread];
        mine.count++;
        mine.write = exclusive;
    }

    void give_back(const std::string &object, const std::string &thread, bool all)
    {
        Hold &mine = held_[object][thread];
        mine.count = all ? 0 : std::max(0, mine.count - 1);
    }

  private:
    // One thread's hold on one object: how many takes are not yet given back, and whether the
    // latest was exclusive.
    struct Hold {
        int count = 0;
        bool write = false;
    };
    std::map<std::string, std::map<std::string, Hold>> held_;
};

// The calls' enter and return events, in the record's order.
struct Step {
    long event;
    size_t call;
    bool enter;
};

// Each event opens or closes one call at most, so no two steps tie and a plain sort will do. Call
// 0 at events 2 and 7 and call 1 at 4 and 5 give steps at 2, 4, 5, 7.
std::vector<Step> steps_of(const Timeline &t)
{
    std::vector<Step> steps;
    for (size_t i = 0; i < t.calls.size(); i++) {
        steps.push_back({static_cast<long>(t.calls[i].enter_event), i, true});
        if (t.calls[i].return_event >= 0)
            steps.push_back({t.calls[i].return_event, i, false});
    }
    std::sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.event < b.event; });
    return steps;
}

// The last event of the calls that c's thread made inside c, or -1.
long last_inner_event(const Timeline &t, const Call &c)
{
    long last = -1;
    const Thread *th = t.thread(c.thread);
    if (th == nullptr)
        return last;
    for (size_t j : th->calls) {
        const Call &d = t.calls[j];
        // Inside means entered after c and, if c returned, before that return; for a c that never
        // returned, all the thread's later calls count. The -1 of an inner call without a return
        // drops out in the max below.
        if (d.enter_event <= c.enter_event ||
            (c.return_event >= 0 && static_cast<long>(d.enter_event) > c.return_event))
            continue;
        last = std::max({last, static_cast<long>(d.enter_event), d.return_event});
    }
    return last;
}

// The pthread_once call that ran each once control's routine (see
// recording.h), and the thread that each other call found running it.
void find_runners(Timeline &t)
{
    std::map<std::string, size_t> runner;
    std::set<std::string> sure; // its runner made calls inside it
    for (size_t i = 0; i < t.calls.size(); i++) {
        const Call &c = t.calls[i];
        if (posix_role(c.name) != "pthread_once" || sure.count(c.object) != 0)
            continue;
        // Calls made inside it show that its thread ran the routine, so this settles the runner
        // for good.
        if (last_inner_event(t, c) >= 0) {
            runner[c.object] = i;
            sure.insert(c.object);
            continue;
        }
        auto it = runner.find(c.object);
        if (it == runner.end()) {
            runner[c.object] = i;
            continue;
        }
        const Call &other = t.calls[it->second];
        // No waiting call can return before the routine is over, so under virtual time the
        // earliest return is the better guess: entries at 3 and 5 with returns at 9 and 7 make the
        // second the runner. In real time the first entry stands.
        if (t.virtual_time && c.returned && (!other.returned || c.return_event < other.return_event))
            it->second = i;
    }
    for (const auto &[object, i] : runner)
        t.calls[i].runs_routine = true;
    for (auto &c : t.calls) {
        if (posix_role(c.name) != "pthread_once" || c.runs_routine || runner.count(c.object) == 0)
            continue;
        const Call &r = t.calls[runner.at(c.object)];
        // The call waited only if it entered while the runner was under way. With a runner at
        // events 3 to 9, one entering at 5 gets it as holder and one entering at 12 gets none.
        if (r.thread != c.thread && r.enter_event < c.enter_event &&
            (r.return_event < 0 || r.return_event > static_cast<long>(c.enter_event)))
            c.holders = {r.thread};
    }
}

// Replays the calls in record order and keeps track of who holds what. A lock wait gets as holders
// the threads that had the lock when it entered or, if it was free then, the first other thread to
// take it before the wait returned.
void find_holders(Timeline &t)
{
    find_runners(t);
    Holds holds;
    std::vector<size_t> came_first; // lock waits that found the lock free, until another takes it
    auto take = [&](const std::string &object, const std::string &thread, bool exclusive) {
        holds.take(object, thread, exclusive);
        // Say A enters a lock at event 4 with nobody holding it, B enters at 5 and returns with it
        // at 6: A has been overtaken, so B becomes its holder and A leaves the list.
        came_first.erase(std::remove_if(came_first.begin(), came_first.end(),
                                        [&](size_t w) {
                                            // A reader that takes the lock holds up a waiting
                                            // writer but not another waiting reader.
                                            Call &wait = t.calls[w];
                                            const bool held =
                                                exclusive || wait.name != "pthread_rwlock_rdlock";
                                            if (wait.object != object || wait.thread == thread || !held)
                                                return false;
                                            wait.holders = {thread};
                                            return true;
                                        }),
                         came_first.end());
    };
    for (const Step &s : steps_of(t)) {
        Call &c = t.calls[s.call];
        const std::string &n = c.name;
        if (s.enter) {
            if (is_lock_wait(n))
                c.holders = holds.others(c.object, c.thread, n == "pthread_rwlock_rdlock");
            // Only a wait that found the lock free can be overtaken in this sense. A condition
            // wait lets go of its mutex as it enters, whatever its count, and takes it again on
            // return.
            if (is_lock_wait(n) && c.holders.empty())
                came_first.push_back(s.call);
            else if (is_cond_wait(n))
                holds.give_back(c.mutex, c.thread, true);
            continue;
        }
        // Comes before the checks of rc because a wait that failed or timed out is over too, and a
        // later taker must not be named as its holder.
        came_first.erase(std::remove(came_first.begin(), came_first.end(), s.call), came_first.end());
        const long long rc = c.rc();
        // A condition wait that timed out has its mutex back as well, so this stands ahead of the
        // early exit for a non-zero rc.
        if (is_cond_wait(n) && (rc == 0 || c.timed_out()))
            take(c.mutex, c.thread, true);
        if (rc != 0)
            continue;
        if (takes_mutex(n) || n == "pthread_rwlock_wrlock" || n == "pthread_rwlock_trywrlock")
            take(c.object, c.thread, true);
        else if (n == "pthread_rwlock_rdlock" || n == "pthread_rwlock_tryrdlock")
            take(c.object, c.thread, false);
        else if (posix_role(n) == "pthread_mutex_unlock" || n == "pthread_rwlock_unlock")
            holds.give_back(c.object, c.thread, false);
    }
}

// A release of an object, which may end another thread's wait on it,
// between two events: from the one to the other.
struct Release {
    size_t call;
    std::string object;
    // Event positions; the two are equal for a release that takes effect at once, as a barrier's
    // arrival does here.
    long from, until;
    bool to_one; // it ends one wait at most
};

std::vector<Release> releases_of(const Timeline &t)
{
    std::vector<Release> found;
    for (size_t i = 0; i < t.calls.size(); i++) {
        const Call &c = t.calls[i];
        // C11 calls go by their POSIX names below, so each case is written once.
        const std::string n = posix_role(c.name);
        const auto enter = static_cast<long>(c.enter_event);
        // Entering a condition wait releases the mutex, whether or not the wait ever returns, so
        // this and the barrier are handled before the test for calls that failed or never
        // returned.
        if (is_cond_wait(n)) {
            found.push_back({i, c.mutex, enter, enter, true});
        } else if (n == "pthread_barrier_wait") {
            found.push_back({i, c.object, enter, enter, false});
        } else if (c.failed() || !c.returned) {
            continue;
        } else if (n == "pthread_once" && c.runs_routine) {
            // The routine ends after the last call it made, and before
            // the return.
            const long last = last_inner_event(t, c);
            // With no call inside, the one point known is the return, and the span shrinks to it.
            found.push_back({i, c.object, last >= 0 ? last : c.return_event, c.return_event, false});
        } else if (one_of(n, {"pthread_mutex_unlock", "pthread_cond_signal", "sem_post"})) {
            // The wake falls somewhere between entry and return, so a waiter may be back first: an
            // unlock at events 10 to 14 can end a wait that returns at 12.
            found.push_back({i, c.object, enter, c.return_event, true});
        } else if (n == "pthread_rwlock_unlock" || n == "pthread_cond_broadcast") {
            found.push_back({i, c.object, enter, c.return_event, false});
        }
    }
    return found;
}

// The waits that ended, in the order they returned.
std::vector<size_t> ended_waits(const Timeline &t)
{
    std::vector<size_t> waits;
    for (size_t i = 0; i < t.calls.size(); i++) {
        const Call &c = t.calls[i];
        if (is_wait(c.name) && c.returned && !c.failed() && !c.runs_routine)
            waits.push_back(i);
    }
    // find_wakers() spends the releases in this order, so the earliest wait to return gets first
    // pick.
    std::sort(waits.begin(), waits.end(),
              [&](size_t a, size_t b) { return t.calls[a].return_event < t.calls[b].return_event; });
    return waits;
}

// The releases of each object, in order of their first event, and the
// longest span of one of them: a release that overlaps a wait's entry
// began at most that many events before it.
struct Releases {
    std::vector<size_t> order; // indexes into the releases
    long span = 0;
};

std::map<std::string, Releases> by_object(const std::vector<Release> &releases)
{
    std::map<std::string, Releases> found;
    for (size_t r = 0; r < releases.size(); r++) {
        Releases &of = found[releases[r].object];
        of.order.push_back(r);
        // Spans of 2 (events 3 to 5) and 7 (8 to 15) leave 7 here, which bounds the search in
        // waker_of().
        of.span = std::max(of.span, releases[r].until - releases[r].from);
    }
    // Stable, so that releases beginning at one event keep the record's order, on which waker_of()
    // settles ties.
    for (auto &[object, of] : found)
        std::stable_sort(of.order.begin(), of.order.end(),
                         [&](size_t a, size_t b) { return releases[a].from < releases[b].from; });
    return found;
}

// Whether the release may have ended the wait, by its thread, its span
// and whether it was already spent (see recording.h).
bool may_end(const Timeline &t, const Call &wait, const Release &release, bool used)
{
    const Call &by = t.calls[release.call];
    // A thread does not wake itself, and a release over by the time the wait entered came too
    // early to end it.
    if (by.thread == wait.thread || release.until <= static_cast<long>(wait.enter_event))
        return false;
    // Under virtual time the record names the waking thread and only its release is sought;
    // otherwise a release that ends one wait is out once another wait has been given it.
    return t.virtual_time ? by.thread == wait.woken_by : !(release.to_one && used);
}

// The latest release that may have ended the wait, the first of them in
// the record's order should several begin together, or -1.
long waker_of(const Timeline &t, const Call &wait, const std::vector<Release> &releases, const Releases &of,
              const std::vector<bool> &used)
{
    const auto enter = static_cast<long>(wait.enter_event);
    // The releases that began before the wait returned, latest first.
    auto end = std::lower_bound(of.order.begin(), of.order.end(), wait.return_event,
                                [&](size_t r, long at) { return releases[r].from < at; });
    long best = -1;
    for (auto it = end; it != of.order.begin();) {
        const size_t r = *--it;
        const Release &release = releases[r];
        // No release outlasts span. With a span of 7 and an entry at event 20, one that began at
        // 13 is over by 20 at the latest, and so are all before it.
        if (release.from + of.span <= enter)
            break; // neither this one nor any before it lasts into the wait
        // After a match the walk goes on only among releases that began at the same event, so the
        // first of them in the record wins.
        if (best >= 0 && release.from < releases[static_cast<size_t>(best)].from)
            break;
        if (may_end(t, wait, release, used[r]))
            best = static_cast<long>(r);
    }
    return best;
}

// Names the call that ended each finished wait. Under virtual time the thread is already in the
// record and stays untouched; in real time thread and call are both inferred, and marked so.
void find_wakers(Timeline &t)
{
    const std::vector<Release> releases = releases_of(t);
    const std::map<std::string, Releases> objects = by_object(releases);
    std::vector<bool> used(releases.size(), false);
    for (size_t w : ended_waits(t)) {
        Call &wait = t.calls[w];
        const bool recorded = t.virtual_time;
        if (recorded && wait.woken_by.empty())
            continue;
        const auto of = objects.find(wait.object);
        if (of == objects.end())
            continue;
        const long best = waker_of(t, wait, releases, of->second, used);
        if (best < 0)
            continue;
        const Release &release = releases[static_cast<size_t>(best)];
        wait.waker = static_cast<long>(release.call);
        if (!recorded) {
            wait.woken_by = t.calls[release.call].thread;
            wait.inferred = true;
            // Spent: a signal or mutex unlock accounts for one wait, while a broadcast or barrier
            // may be named by many.
            used[static_cast<size_t>(best)] = release.to_one;
        }
    }
}

} // namespace

std::string Event::field(const std::string &key, const std::string &fallback) const
{
    auto it = fields.find(key);
    return it == fields.end() ? fallback : it->second;
}

long long Event::number(const std::string &key, long long fallback) const
{
    return parse_number(field(key), fallback);
}

std::vector<Event> parse(const std::string &contents)
{
    std::vector<Event> events;
    events.reserve(static_cast<size_t>(std::count(contents.begin(), contents.end(), '\n')) + 1);
    std::istringstream in(contents);
    std::string line;
    while (std::getline(in, line)) {
        Event e;
        if (parse_line(line, e))
            events.push_back(std::move(e));
    }
    return events;
}

// A file that cannot be opened reads as empty and gives no events, which build() then refuses.
std::vector<Event> read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return parse(contents.str());
}

const char *to_string(Ending ending)
{
    switch (ending) {
    case Ending::Returned:
        return "returned";
    case Ending::Exited:
        return "pthread_exit";
    case Ending::Cancelled:
        return "cancelled";
    case Ending::EndedProcess:
        return "ended the process";
    case Ending::CutShort:
        return "cut short by the end of the process";
    }
    return "?";
}

const char *to_string(Fate fate)
{
    switch (fate) {
    case Fate::WrittenInCall:
        return "written inside the call";
    case Fate::Flushed:
        return "written when the buffer was flushed";
    case Fate::FlushedAtExit:
        return "written by the exit-time flush";
    case Fate::Lost:
        return "never written: still in the buffer when the process ended";
    case Fate::NeverWritten:
        return "never written: the call did not return";
    }
    return "?";
}

bool is_print(const std::string &name)
{
    const wire::CallInfo *c = row_of(name);
    return c != nullptr && c->family == wire::Family::Print;
}

// Told apart from the other prints because a flush has no line of its own: enter() makes none, and
// printed() then moves only what was waiting.
bool is_flush(const std::string &name)
{
    return name == "fflush" || name == "fflush_unlocked";
}

bool is_sync(const std::string &name)
{
    const wire::CallInfo *c = row_of(name);
    return c != nullptr && wire::synchronises(c->family);
}

bool is_wait(const std::string &name)
{
    const wire::CallInfo *c = row_of(name);
    return c != nullptr && c->block == wire::Block::Waits;
}

bool Call::blocking() const
{
    return is_blocking(name);
}

// What counts as failure depends on the call's row, and a name without one is read as an error
// number. A return without a readable rc gives -1: a failure for a MinusOne call, but not for one
// judged by rc above 0.
bool Call::failed() const
{
    if (!returned)
        return false;
    const wire::CallInfo *c = row_of(name);
    switch (c == nullptr ? wire::Fails::Number : c->fails) {
    case wire::Fails::MinusOne:
        return rc() == -1;
    case wire::Fails::Never:
        return false;
    case wire::Fails::Number:
    case wire::Fails::Code:
        break;
    }
    return rc() > 0;
}

bool Call::timed_out() const
{
    const wire::CallInfo *c = row_of(name);
    return returned &&
           rc() == (c != nullptr && c->fails == wire::Fails::Code ? wire::thrd_timedout_code : ETIMEDOUT);
}

std::string Call::failure_name() const
{
    const wire::CallInfo *c = row_of(name);
    const long long code = rc();
    // The range check keeps a stray code from indexing past the table of names; such a code goes
    // to error_name() instead.
    if (c != nullptr && c->fails == wire::Fails::Code && code >= 0 && code <= wire::thrd_timedout_code)
        return wire::thrd_code_names[code];
    return error_name(code);
}

bool Call::injected() const
{
    return name == "probe-delay" || result.count("injected") != 0;
}

long long Call::rc() const
{
    auto it = result.find("rc");
    return it == result.end() ? -1 : parse_number(it->second, -1);
}

const Thread *Timeline::thread(const std::string &name) const
{
    for (const auto &th : threads)
        if (th.name == name)
            return &th;
    return nullptr;
}

int Timeline::index_of(const std::string &name) const
{
    for (size_t i = 0; i < threads.size(); i++)
        if (threads[i].name == name)
            return static_cast<int>(i);
    return -1;
}

std::vector<const Call *> Timeline::calls_of(const std::string &thread, const std::string &name) const
{
    std::vector<const Call *> found;
    for (const auto &c : calls)
        if (c.thread == thread && c.name == name)
            found.push_back(&c);
    return found;
}

namespace
{

// Builds a timeline from a record, one handler per kind of event.
class Builder
{
  public:
    Builder(Timeline &t, size_t events) : t_(t)
    {
        // Main has no creation to wait for, so it is put in first, at index 0, and starts at the
        // origin.
        thread_named(t_, "main").start = 0;
        t_.calls.reserve(events / 2 + 1); // at most one call for each two events, bar a few
    }

    // Adds the event at index at of the record, which is in order of time,
    // with times relative to the start. The begin line is read before
    // (read_begin), and the scheduler's events are left to schedule.h.
    void add(const Event &e, size_t at)
    {
        struct Handler {
            const char *event;
            const char *subject; // null: any
            void (Builder::*handle)(const Event &, size_t);
        };
        static const Handler handlers[] = {
            {"start", "thread", &Builder::start},        // a worker's first moment
            {"enter", nullptr, &Builder::enter},         // a call begins
            {"return", nullptr, &Builder::leave},        // and returns
            {"end", "thread", &Builder::end},            // a thread ends
            {"exit", "process", &Builder::exit_process}, // the process ends, before the exit-time flush
        };
        for (const Handler &h : handlers)
            if (e.event == h.event && (h.subject == nullptr || e.subject == h.subject)) {
                (this->*h.handle)(e, at);
                return;
            }
    }

    // After the last event, at its time.
    void finish(long long last);

  private:
    void start(const Event &e, size_t at);
    void enter(const Event &e, size_t at);
    void leave(const Event &e, size_t at);
    void end(const Event &e, size_t at);
    void exit_process(const Event &e, size_t at);

    void created(const Call &c);
    void joined(const Call &c);
    void detached(const Call &c);
    void cancel_sent(const Call &c);
    void printed(const Call &c, size_t index);
    void ended_in_exit(const Event &e);
    void cancelled(const Event &e, const Thread &th);
    void cut_short(Thread &th);

    Timeline &t_;
    // Indexes in order of entry, so the innermost call is last.
    std::map<std::string, std::vector<size_t>> open_; // per thread: calls under way
    // Per process (0: the program's, else a forked child's pid): the
    // stdout lines kept in its buffer.
    std::map<long long, std::vector<size_t>> waiting_;
    std::vector<size_t> &waiting(const std::string &thread)
    {
        return waiting_[thread_named(t_, thread).forked];
    }
    std::map<size_t, size_t> line_of_; // a print's call: its line
};

void Builder::start(const Event &e, size_t /*at*/)
{
    Thread &th = thread_named(t_, e.thread);
    th.start = e.ns;
    th.creator = e.field("creator");
    th.forked = e.number("forked");
}

void Builder::enter(const Event &e, size_t at)
{
    Call c;
    c.name = e.subject;
    c.thread = e.thread;
    c.begin = e.ns;
    c.args = e.fields;
    c.has_text = e.has_text;
    c.text = e.text;
    c.enter_event = at;
    c.object = e.field("object");
    c.mutex = e.field("mutex");
    t_.calls.push_back(c);
    // Other lists keep this index, not a reference, because calls may move as it grows.
    const size_t index = t_.calls.size() - 1;
    thread_named(t_, e.thread).calls.push_back(index);
    open_[e.thread].push_back(index);
    if (is_print(c.name) && !is_flush(c.name)) {
        // Made at entry, so that a print that never returns still has its line.
        Line line;
        line.call = index;
        line.thread = c.thread;
        line.stream = c.args.count("stream") != 0 ? c.args.at("stream") : "stdout";
        line.text = c.text;
        line.handed = c.begin;
        line_of_[index] = t_.lines.size();
        t_.lines.push_back(line);
    }
    if (c.name == "pthread_cancel") {
        // Noted at entry, so that cancelled() finds the request even if the target ends before the
        // canceller's return.
        Cancel k;
        k.by = c.thread;
        k.target = e.field("thread");
        k.requested = c.begin;
        t_.cancels.push_back(k);
    }
}

// A return: of the thread's latest call of that name under way.
void Builder::leave(const Event &e, size_t at)
{
    auto &mine = open_[e.thread];
    auto it =
        std::find_if(mine.rbegin(), mine.rend(), [&](size_t i) { return t_.calls[i].name == e.subject; });
    if (it == mine.rend())
        return;
    Call &c = t_.calls[*it];
    // A reverse iterator's base() is the element after it. In {4, 7, 9} with it on 7, it.base() is
    // 9 and next(it).base() is 7, the one to erase.
    mine.erase(std::next(it).base());
    c.end = e.ns;
    c.returned = true;
    c.result = e.fields;
    c.return_event = static_cast<long>(at);
    c.woken_by = e.field("woken-by");
    c.spurious = e.field("spurious") == "yes";
    // Worked out from the address, as the erase above has spoiled the iterator.
    const size_t index = static_cast<size_t>(&c - t_.calls.data());
    if (is_thread_call(c.name, "create") && c.rc() == 0 && c.result.count("thread") != 0)
        created(c);
    else if (is_thread_call(c.name, "join") && c.rc() == 0 && c.args.count("thread") != 0)
        joined(c);
    else if (is_thread_call(c.name, "detach") && c.rc() == 0 && c.args.count("thread") != 0)
        detached(c);
    else if (c.name == "pthread_cancel")
        cancel_sent(c);
    else if (is_print(c.name))
        printed(c, index);
}

void Builder::created(const Call &c)
{
    // The worker's start may be recorded before its creator's return or after it; whichever comes
    // first adds the thread.
    Thread &made = thread_named(t_, c.result.at("thread"));
    made.created = c.end;
    made.detached = c.args.count("detached") != 0 && c.args.at("detached") == "1";
    if (made.creator.empty())
        made.creator = c.thread;
}

void Builder::joined(const Call &c)
{
    Thread &joined = thread_named(t_, c.args.at("thread"));
    joined.joined_by = c.thread;
    joined.joined_at = c.end;
}

void Builder::detached(const Call &c)
{
    thread_named(t_, c.args.at("thread")).detached_later = true;
}

void Builder::cancel_sent(const Call &c)
{
    for (auto &k : t_.cancels)
        if (k.by == c.thread && k.requested == c.begin) {
            k.rc = c.rc();
            k.sent = c.end;
        }
}

// Where a printed line's bytes went: standard error's out at once;
// standard output's out with what the call flushed, or kept in the buffer.
void Builder::printed(const Call &c, size_t index)
{
    auto number = [&](const char *key) {
        const auto it = c.result.find(key);
        return it == c.result.end() ? 0 : parse_number(it->second, 0);
    };
    const long long flushed = number("flushed");
    const long long pending = number("pending");
    const auto found = line_of_.find(index);
    if (found == line_of_.end()) {
        // A flush, which has no line of its own: what waited goes out.
        const auto stream = c.args.find("stream");
        if (flushed > 0 && (stream == c.args.end() || stream->second == "stdout"))
            write_out(t_, waiting(c.thread), Fate::Flushed, c.end, c.thread);
        return;
    }
    const size_t li = found->second;
    Line *line = &t_.lines[li];
    if (line->stream != "stdout") {
        line->fate = Fate::WrittenInCall;
        line->left = c.end;
        line->written_by = c.thread;
        return;
    }
    // Earlier lines go first, before this one may join the list, or it would be marked as flushed
    // along with them.
    if (flushed > 0)
        write_out(t_, waiting(c.thread), Fate::Flushed, c.end, c.thread);
    // With flushed 30 and pending 0 the whole line left in this call. With pending 5 some bytes
    // stayed behind, so the line waits for a later flush, as it does when nothing was flushed.
    if (flushed > 0 && pending == 0) {
        line->fate = Fate::WrittenInCall;
        line->left = c.end;
        line->written_by = c.thread;
    } else {
        waiting(c.thread).push_back(li);
    }
}

void Builder::end(const Event &e, size_t /*at*/)
{
    Thread &th = thread_named(t_, e.thread);
    th.end = e.ns;
    const std::string how = e.field("how");
    th.result = e.field("result");
    if (how == "returned") {
        th.ending = Ending::Returned;
    } else if (how == "exit") {
        th.ending = Ending::Exited;
        ended_in_exit(e);
    } else if (how == "cancelled") {
        th.ending = Ending::Cancelled;
        // Set before cancelled(), which copies it into struck_in.
        th.ended_in = e.field("in");
        cancelled(e, th);
    }
}

// The thread's pthread_exit ends with it.
void Builder::ended_in_exit(const Event &e)
{
    // pthread_exit does not return, so no return event closes the call; its end is set here and
    // returned stays false.
    auto &mine = open_[e.thread];
    for (size_t i : mine)
        if (is_thread_call(t_.calls[i].name, "exit"))
            t_.calls[i].end = e.ns;
    mine.erase(std::remove_if(mine.begin(), mine.end(),
                              [&](size_t i) { return is_thread_call(t_.calls[i].name, "exit"); }),
               mine.end());
}

// Every call under way ends cancelled, and the cancel requests on the
// thread have struck.
void Builder::cancelled(const Event &e, const Thread &th)
{
    auto &mine = open_[e.thread];
    for (size_t i : mine) {
        t_.calls[i].end = e.ns;
        t_.calls[i].cancelled = true;
    }
    mine.clear();
    // The target may end before its canceller's pthread_cancel has
    // returned (rc still -1): the request acts inside it.
    for (auto &k : t_.cancels)
        if (k.target == e.thread && k.rc <= 0 && k.struck < 0) {
            // A request counts as struck once. One refused with a positive rc is passed over, and
            // several accepted ones on this thread all strike at the same moment.
            k.struck = e.ns;
            k.struck_in = th.ended_in;
        }
}

void Builder::exit_process(const Event &e, size_t /*at*/)
{
    Thread &th = thread_named(t_, e.thread);
    if (th.forked != 0) {
        // A forked child ends, with whatever it had under way, and
        // flushes its own copy of the buffer.
        th.end = e.ns;
        th.ending = Ending::EndedProcess;
        write_out(t_, waiting(e.thread), Fate::FlushedAtExit, e.ns, e.thread);
        return;
    }
    t_.end.recorded = true;
    t_.end.thread = e.thread;
    const std::string call = e.field("call");
    t_.end.how = call == "none" ? "last thread" : call;
    t_.end.status = e.number("status", -1);
    t_.end.pending = static_cast<long>(e.number("pending"));
    t_.end.at = e.ns;
    // Bytes still pending mean that the exit-time flush writes the waiting lines. With none
    // pending they had left already, by a flush that no recorded return told of, and the exit is
    // the latest it can have been.
    if (t_.end.pending > 0)
        write_out(t_, waiting_[0], Fate::FlushedAtExit, e.ns, e.thread);
    else
        write_out(t_, waiting_[0], Fate::Flushed, e.ns, e.thread);
}

void Builder::finish(long long last)
{
    // The process ends at its last recorded moment: threads still running
    // may record events after the exit-time handler.
    t_.end.at = std::max(t_.end.at, last);
    // What exit_process() did not take out: lines printed after it, or of a process whose exit was
    // not recorded.
    for (const auto &[process, lines] : waiting_)
        for (size_t i : lines) {
            t_.lines[i].fate = Fate::Lost;
            t_.lines[i].left = -1;
        }
    if (t_.end.recorded) {
        Thread &ender = thread_named(t_, t_.end.thread);
        // An exit overrides whatever ending the thread had, while a return fills one in only if
        // the thread has no end event.
        if (t_.end.how == "exit") {
            ender.ending = Ending::EndedProcess;
            ender.end = t_.end.at;
        } else if (t_.end.how == "return" && ender.end < 0) {
            ender.ending = Ending::Returned;
            ender.end = t_.end.at;
        }
    }
    // Comes last, since a thread without an end by now is taken as cut short.
    for (auto &th : t_.threads)
        cut_short(th);
}

// What a thread still had under way when the process ended was cut short,
// and so was the thread, if it had not ended.
void Builder::cut_short(Thread &th)
{
    const auto &mine = open_[th.name];
    for (size_t i : mine) {
        Call &c = t_.calls[i];
        if (c.end < 0) {
            c.end = t_.end.at;
            // The exit call of the thread that ended the process did its work; other open calls,
            // including another thread's exit, were cut off.
            c.cut_short = !(th.ending == Ending::EndedProcess && c.name == "exit");
        }
    }
    if (th.end < 0) {
        th.ending = Ending::CutShort;
        th.end = t_.end.at;
        if (!mine.empty())
            th.ended_in = t_.calls[mine.back()].name;
    }
    // No start event: the creator's return is the nearest time known, or else the origin.
    if (th.start < 0)
        th.start = th.created >= 0 ? th.created : 0;
}

// The run's settings, from the begin line (the last, should there be more),
// and its origin: that line's time, or else the first event's.
void read_begin(Timeline &t, const std::vector<Event> &events)
{
    t.origin = events.front().ns;
    for (const auto &e : events)
        if (e.event == "begin" && e.subject == "process") {
            t.origin = e.ns;
            t.pid = e.number("pid");
            t.seed = e.field("seed");
            t.delay = e.field("delay");
            t.max_delay_us = e.number("max-delay-us");
            t.virtual_time = e.field("clock") == "virtual";
            t.timing = e.field("timing");
            t.then = e.field("then");
        }
}

} // namespace

// The order of steps matters: the settings and origin are read from absolute times, then the times
// are shifted, then the builder numbers the calls by event position, and the searches for holders
// and wakers run on those positions.
Timeline build(std::vector<Event> events, const std::optional<Exit> &reaped)
{
    if (events.empty())
        throw std::runtime_error("the record holds no event");
    // Stable, so that events with the same time keep the record's order; every event position used
    // later refers to this order.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.ns < b.ns; });
    Timeline t;
    read_begin(t, events);
    for (auto &e : events)
        e.ns -= t.origin;
    Builder builder(t, events.size());
    for (size_t at = 0; at < events.size(); at++)
        builder.add(events[at], at);
    builder.finish(events.back().ns);
    find_holders(t);
    // Reads the runs_routine marks that find_holders() has set, so it cannot go first.
    find_wakers(t);
    if (reaped) {
        t.end.exited = reaped->exited;
        t.end.code = reaped->code;
        t.end.signaled = reaped->signaled;
        t.end.signal = reaped->signal;
    }
    // Moved only now that nothing reads events any more; the positions stored in the calls index
    // this vector.
    t.events = std::move(events);
    return t;
}

Exit exit_of(const runner::Outcome &outcome)
{
    return {outcome.exited, outcome.code, outcome.signaled, outcome.signal};
}

std::string cancel_state_name(long long value)
{
    if (value == PTHREAD_CANCEL_ENABLE)
        return "PTHREAD_CANCEL_ENABLE";
    if (value == PTHREAD_CANCEL_DISABLE)
        return "PTHREAD_CANCEL_DISABLE";
    return std::to_string(value);
}

std::string cancel_type_name(long long value)
{
    if (value == PTHREAD_CANCEL_DEFERRED)
        return "PTHREAD_CANCEL_DEFERRED";
    if (value == PTHREAD_CANCEL_ASYNCHRONOUS)
        return "PTHREAD_CANCEL_ASYNCHRONOUS";
    return std::to_string(value);
}

std::string detach_state_name(long long value)
{
    if (value == PTHREAD_CREATE_JOINABLE)
        return "PTHREAD_CREATE_JOINABLE";
    if (value == PTHREAD_CREATE_DETACHED)
        return "PTHREAD_CREATE_DETACHED";
    return std::to_string(value);
}

std::string result_name(const std::string &pointer)
{
    if (pointer.empty())
        return "?";
    char *end = nullptr;
    const unsigned long long v = std::strtoull(pointer.c_str(), &end, 16);
    if (end == nullptr || *end != '\0')
        return pointer;
    if (reinterpret_cast<void *>(static_cast<uintptr_t>(v)) == PTHREAD_CANCELED)
        return "PTHREAD_CANCELED";
    if (v == 0)
        return "NULL";
    // Small values are likely integers passed as pointers: 0x2a gives "42 (0x2a)", while 0x10000
    // and above stay as addresses.
    if (v < 0x10000)
        return std::to_string(v) + " (" + pointer + ")";
    return pointer;
}

// A name that has no entry comes back unchanged, so callers can compare with the POSIX name for
// both families: mtx_unlock and pthread_mutex_unlock give the same.
std::string posix_role(const std::string &name)
{
    static const std::map<std::string, std::string> roles = {{"thrd_create", "pthread_create"},
                                                             {"thrd_join", "pthread_join"},
                                                             {"thrd_detach", "pthread_detach"},
                                                             {"thrd_exit", "pthread_exit"},
                                                             {"thrd_sleep", "nanosleep"},
                                                             {"mtx_lock", "pthread_mutex_lock"},
                                                             {"mtx_trylock", "pthread_mutex_trylock"},
                                                             {"mtx_timedlock", "pthread_mutex_timedlock"},
                                                             {"mtx_unlock", "pthread_mutex_unlock"},
                                                             {"cnd_wait", "pthread_cond_wait"},
                                                             {"cnd_timedwait", "pthread_cond_timedwait"},
                                                             {"cnd_signal", "pthread_cond_signal"},
                                                             {"cnd_broadcast", "pthread_cond_broadcast"},
                                                             {"call_once", "pthread_once"}};
    const auto it = roles.find(name);
    return it == roles.end() ? name : it->second;
}

bool is_thread_call(const std::string &name, const std::string &what)
{
    return name == "pthread_" + what || name == "thrd_" + what;
}

std::string error_name(long long error)
{
    if (error == 0)
        return "0";
    // strerrorname_np() is a glibc function and gives null for a number it does not know, which is
    // then shown as digits.
    const char *name = strerrorname_np(static_cast<int>(error));
    return name != nullptr ? name : std::to_string(error);
}

} // namespace recording
