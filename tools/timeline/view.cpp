/*
 * Turns a recorded timeline into rows of text, one lane per thread, and supplies the measuring and
 * wrapping helpers for showing them. lay_out() runs a Builder over the events in recorded order;
 * the k-th enter event is paired with the k-th call, so the two lists have to stay in step. Rows
 * are appended through add(), which also moves the lane's state on, and woke() then hangs wake-up
 * arrows on the row added last. A blocking call gets one row if it is short and nothing comes
 * between, else a begin row and an end row, remembered in begun_ until the return event. Threads
 * cut short, the process's end and quiet stretches come after the walk, and folding of repeats
 * last, as it needs the finished rows.
 */
#include "view.h"

#include "places.h"

#include "harness/probe/calls.h"
#include "harness/schedule.h"
#include "harness/unseen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>

namespace view
{

namespace
{

using recording::Call;
using recording::Event;
using recording::Timeline;

// Windows-1252's characters for 0x80 to 0x9F; the rest of the upper half is
// Latin-1.
const char32_t cp1252_high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                  0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

// Encodes one code point of up to 0xFFFF, so at most three bytes. That is enough for readable(),
// which passes table entries and the values 0xA0 to 0xFF. The euro sign, 0x20AC, becomes E2 82 AC.
void append_utf8(std::string &out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        // Two bytes: the top bits go in the lead byte, the low six in the second. 0xE9 gives C3
        // A9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Carries the choice of character set through the text functions: it picks the arrow here, and
// call_text() hands the flag on to quoted().
struct Words {
    bool ascii;
    std::string to() const { return ascii ? "->" : "\u2192"; }
};

std::string quoted(const std::string &bytes, bool ascii)
{
    // A line's end goes unsaid, except where it is all that was written
    // (one putc of a newline).
    if (bytes == "\n")
        return "\"\\n\"";
    // One newline is taken off, not more: after "a\n\n" the remaining newline is still shown, as
    // the escape that readable() writes for it.
    std::string text = bytes;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return "\"" + readable(text, ascii) + "\"";
}

// A key that was not recorded gives "?", which is fit to print and which number() reads as 0. A
// key recorded with an empty value gives an empty string, so a caller's test with empty() does not
// catch a missing key.
std::string arg(const Call &c, const std::string &key)
{
    auto it = c.args.find(key);
    return it == c.args.end() ? "?" : it->second;
}

// Unlike arg(), a missing key gives an empty string here, so a result that is not there adds
// nothing to the text.
std::string res(const Call &c, const std::string &key)
{
    auto it = c.result.find(key);
    return it == c.result.end() ? "" : it->second;
}

// Base 0 lets the record hold decimal or 0x-prefixed numbers: "0x10" gives 16. Text that is no
// number, such as the "?" of arg(), gives 0.
long long number(const std::string &s)
{
    return s.empty() ? 0 : std::strtoll(s.c_str(), nullptr, 0);
}

std::string failed(const Call &c)
{
    std::string text = c.name + " fails: " + c.failure_name();
    if (c.injected())
        text += " (made to fail by the probe)";
    return text;
}

// Whether the call's value is never a failure (alarm's seconds left).
bool never_fails(const Call &c)
{
    // A name that is not in the table counts as one that can fail, so its positive results are
    // still shown as errors by enter().
    const wire::CallInfo *row = wire::find_call(c.name.c_str());
    return row != nullptr && row->fails == wire::Fails::Never;
}

// "w1", "w1 and w2", "w1, w2 and w3".
std::string and_list(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return text;
}

// A sleep's length as the program asked for it: "1 ms", "2 s".
std::string length(const Call &c)
{
    // Whole seconds are kept for sleep alone: 2000000000 ns is "2 s" there, but "2000 ms" for
    // usleep, which goes through span().
    const long long ns = number(arg(c, "ns"));
    if (c.name == "sleep" && ns % 1000000000LL == 0)
        return std::to_string(ns / 1000000000LL) + " s";
    return span(ns);
}

// The family of a recorded call (calls.def); a name the probe does not
// record is taken for a thread call.
wire::Family family_of(const std::string &name)
{
    const wire::CallInfo *c = wire::find_call(name.c_str());
    return c == nullptr ? wire::Family::Thread : c->family;
}

// A synchronisation call with its object: "pthread_mutex_lock(m1)",
// "pthread_cond_wait(c1, m1)".
std::string sync_text(const Call &c)
{
    return c.name + "(" + (c.object.empty() ? "?" : c.object) + (c.mutex.empty() ? "" : ", " + c.mutex) + ")";
}

// A synchronisation call that returned an error.
std::string sync_failed(const Call &c)
{
    if (c.rc() == -1)
        return sync_text(c) + " fails: returns -1";
    // A timeout is worded apart from other errors, as it is an outcome that the program asked for
    // by giving a deadline.
    if (c.timed_out())
        return sync_text(c) + " times out: " + c.failure_name();
    return sync_text(c) + " fails: " + c.failure_name();
}

// Who ended a wait, after its return: ", woken by w1".
std::string woken_text(const Call &c)
{
    // The order matters: a known waker is named first, then a wake-up marked as spurious. The
    // call's mutex marks a condition wait, for which the lack of a signal is worth telling; a
    // plain lock without a known waker gets no addition.
    if (!c.woken_by.empty())
        return ", woken by " + c.woken_by;
    if (c.spurious)
        return ", woken without a signal (spurious)";
    if (!c.mutex.empty())
        return ", with no signal seen while it waited";
    return "";
}

// How the rule found a free run's waker: "inferred: the latest signal on
// c1 during the wait".
std::string inferred_text(const Call &wait, const Call &by)
{
    // The role is compared rather than the name, so that C11 calls and their POSIX counterparts
    // share the branches below. A release that carries a mutex and is not a signal is a condition
    // wait giving that mutex up as it starts.
    const std::string n = recording::posix_role(by.name);
    const std::string &o = wait.object;
    std::string release;
    if (n == "pthread_once")
        return "inferred: " + o + "'s routine ended during the wait";
    if (n == "pthread_barrier_wait")
        release = "arrival at " + o;
    else if (n == "pthread_cond_signal" || n == "pthread_cond_broadcast")
        release = n.substr(13) + " on " + o;
    else if (n == "sem_post")
        release = "post to " + o;
    else if (!by.mutex.empty())
        release = "release of " + o + " by " + by.name;
    else
        release = "unlock of " + o;
    // This replaces the wording chosen above, giving for example "mtx_unlock on m1". A release
    // with a mutex is left out, because its branch has already named the call.
    if (n != by.name && by.mutex.empty()) // a C11 call, by its own name
        release = by.name + " on " + o;
    return "inferred: the latest " + release + " during the wait";
}

// What a wait waits for, after its call: ": waits for m1, held by w1".
std::string waits_text(const Call &c)
{
    // The mutex is tested before the role, as it marks a condition wait, where the object is the
    // condition and the mutex is what the thread lets go of.
    const std::string n = recording::posix_role(c.name);
    const std::string &o = c.object.empty() ? std::string("?") : c.object;
    if (!c.mutex.empty())
        return ": waits on " + o + " (releases " + c.mutex + ")";
    // A result of -1 counts only after the return: until then the barrier call is a wait like the
    // others.
    if (n == "pthread_barrier_wait")
        return c.returned && c.rc() == -1 ? ": the last to arrive at " + o : ": waits at " + o;
    if (n == "pthread_once")
        return c.holders.empty() ? ": waits for " + o + "'s routine"
                                 : ": waits while " + and_list(c.holders) + " runs its routine";
    return ": waits for " + o + (c.holders.empty() ? "" : ", held by " + and_list(c.holders));
}

// A mask's change: "SIG_BLOCK SIGUSR1 SIGUSR2", or "query" for no set.
std::string mask_text(const Call &c)
{
    // The recorded kind is the index into this table. A number outside 0 to 2 is printed as it is,
    // "how 7" for instance, and does not read past the table.
    static const char *const hows[] = {"SIG_BLOCK", "SIG_UNBLOCK", "SIG_SETMASK"};
    const long long how = number(arg(c, "kind"));
    const auto mask = static_cast<unsigned long long>(number(arg(c, "value")));
    std::string text = how >= 0 && how < 3 ? hows[how] : "how " + arg(c, "kind");
    // Blocking or unblocking an empty set changes nothing, so it gets no word. With SIG_SETMASK an
    // empty set clears the whole mask, which "none" says.
    if (mask == 0)
        return text + (how == 2 ? " none" : "");
    // Signal n is bit n - 1. A mask of 0xA00 has bits 9 and 11 set, so it lists signals 10 and 12.
    for (int n = 1; n <= 64; n++)
        if ((mask >> (n - 1) & 1ULL) != 0)
            text += " " + unseen::signal_name(std::to_string(n));
    return text;
}

// What a call was asked to do.
// A call that sends a signal, arms a timer or installs a handler, with
// the signal it names.
std::string signal_call_text(const Call &c)
{
    const std::string &n = c.name;
    const std::string signal = arg(c, "number").empty() ? "" : unseen::signal_name(arg(c, "number"));
    if (n == "pthread_kill")
        return n + "(" + arg(c, "thread") + ", " + signal + ")";
    if (n == "kill" || n == "sigqueue")
        return n + "(pid " + arg(c, "pid") + ", " + signal + ")";
    if (n == "raise" || n == "sigaction" || n == "signal")
        return n + "(" + signal + ")";
    if (n == "alarm")
        return arg(c, "value") == "0" ? "alarm(0): no alarm" : "alarm(" + arg(c, "value") + " s)";
    if (n == "setitimer" || n == "timer_settime")
        return n + " " + span(number(arg(c, "ns")));
    if (n == "pthread_sigmask" || n == "sigprocmask")
        return n + "(" + mask_text(c) + ")";
    return n;
}

// The order of the tests matters. Synchronisation calls go first, and print calls with a form of
// their own, such as puts, perror and the flushes, come before the general print branch. A name
// that no branch knows is shown bare.
std::string call_text(const Call &c, const Words &w)
{
    const std::string &n = c.name;
    if (recording::is_sync(n))
        return sync_text(c);
    if (n == "sleep" || n == "usleep")
        return n + " " + length(c);
    if (n == "funlockfile")
        return "funlockfile(" + arg(c, "stream") + ")";
    // The new thread's name is taken from the result, so it is known only after a successful
    // return; a failed or unfinished creation shows "?".
    if (n == "pthread_create" || n == "thrd_create")
        return n + " " + w.to() + " " + (c.returned && c.rc() == 0 ? res(c, "thread") : std::string("?")) +
               ", " + (arg(c, "detached") == "1" ? "detached" : "joinable");
    if (n == "pthread_join" || n == "pthread_detach" || n == "pthread_cancel" || n == "thrd_join" ||
        n == "thrd_detach")
        return n + "(" + arg(c, "thread") + ")";
    if (n == "pthread_setcancelstate")
        return n + "(" + recording::cancel_state_name(number(arg(c, "value"))) + ")";
    if (n == "pthread_setcanceltype")
        return n + "(" + recording::cancel_type_name(number(arg(c, "value"))) + ")";
    if (n == "pthread_attr_setdetachstate")
        return n + "(" + recording::detach_state_name(number(arg(c, "value"))) + ")";
    if (n == "nanosleep" || n == "clock_nanosleep" || n == "thrd_sleep")
        return n + " " + span(number(arg(c, "ns")));
    if (n == "puts" || n == "printf")
        return n + " " + quoted(c.text, w.ascii);
    if (n == "perror")
        return "perror " + w.to() + " stderr " + quoted(c.text, w.ascii);
    if (recording::is_flush(n))
        return n + "(" + (arg(c, "stream").empty() ? std::string("stdout") : arg(c, "stream")) + ")";
    // An empty stream stands for stdout and is not named. Other streams are shown with an arrow,
    // so that a reader sees at once that the line did not go to stdout.
    if (recording::is_print(n)) {
        const std::string stream = arg(c, "stream");
        const bool to_stdout = stream.empty() || stream == "stdout";
        return n + (to_stdout ? std::string() : " " + w.to() + " " + stream) + " " + quoted(c.text, w.ascii);
    }
    if (n == "flockfile")
        return "flockfile(" + arg(c, "stream") + ")";
    // This comes after the families with their own wording; signal_call_text() in turn falls back
    // to the bare name for a signal call without a special form.
    if (family_of(n) == wire::Family::Signal)
        return signal_call_text(c);
    if (n == "exit")
        return "exit(" + arg(c, "status") + ")";
    if (n == "pthread_exit")
        return "pthread_exit(" + recording::result_name(arg(c, "result")) + ")";
    if (n == "thrd_exit")
        return "thrd_exit(" + arg(c, "result") + ")";
    if (n == "probe-delay") {
        const std::string kind = arg(c, "kind");
        if (kind == "yield")
            return "probe's delay: sched_yield";
        return "probe's delay: " + kind + " " + span(number(arg(c, "ns")));
    }
    return n;
}

// What a wait on a synchronisation object came to, once it returned.
std::string sync_returned(const Call &c)
{
    if (c.failed())
        return sync_failed(c);
    // For a barrier -1 is no error: it is the value that marks one of the threads released
    // together, so it is given by its name instead of as a number.
    if (c.name == "pthread_barrier_wait" && c.rc() == -1)
        return sync_text(c) + " returns PTHREAD_BARRIER_SERIAL_THREAD";
    if (c.runs_routine)
        return sync_text(c) + " returns 0: its routine has run";
    return sync_text(c) + " returns " + std::to_string(c.rc()) + woken_text(c);
}

// What a blocking call came to, once it returned.
std::string returned_text(const Call &c)
{
    const std::string &n = c.name;
    // The time is measured from the recorded begin and end, not taken from the length asked for,
    // so it includes any delay before the thread ran again.
    const long long took = c.end - c.begin;
    if (recording::is_sync(n))
        return sync_returned(c);
    // These two report an interruption by the seconds left or by -1, so failed() decides; the
    // nanosleep group below is judged by a result other than 0.
    if (n == "sleep" || n == "usleep")
        return c.failed() ? n + " interrupted after " + span(took) : "woke after " + span(took);
    if (n == "pthread_join") {
        if (c.rc() != 0)
            return failed(c);
        return "pthread_join(" + arg(c, "thread") + ") returns 0, result " +
               recording::result_name(res(c, "result"));
    }
    if (n == "thrd_join")
        return c.rc() != 0
                   ? failed(c)
                   : "thrd_join(" + arg(c, "thread") + ") returns thrd_success, result " + res(c, "result");
    if (n == "nanosleep" || n == "clock_nanosleep" || n == "thrd_sleep") {
        if (c.rc() != 0)
            return n + " interrupted after " + span(took);
        return "woke after " + span(took);
    }
    if (n == "flockfile")
        return "holds " + arg(c, "stream") + "'s lock";
    if (n == "probe-delay")
        return "probe's delay over after " + span(took);
    return n + " returns " + std::to_string(c.rc());
}

// A blocking call shown in one row.
std::string whole_text(const Call &c, const Words &w)
{
    // One row stands for both the call and its return here, so each text joins what call_text()
    // says with the outcome and, for joins and sleeps, the time taken.
    const long long took = c.end - c.begin;
    const std::string &n = c.name;
    if (n == "pthread_join") {
        if (c.rc() != 0)
            return failed(c);
        return "pthread_join(" + arg(c, "thread") + ") " + w.to() + " 0, result " +
               recording::result_name(res(c, "result")) + ", after " + span(took);
    }
    if (n == "thrd_join")
        return c.rc() != 0 ? failed(c)
                           : "thrd_join(" + arg(c, "thread") + ") " + w.to() + " thrd_success, result " +
                                 res(c, "result") + ", after " + span(took);
    if (n == "nanosleep" || n == "clock_nanosleep" || n == "thrd_sleep")
        return call_text(c, w) + (c.rc() != 0 ? ", interrupted after " : ", woke after ") + span(took);
    if (n == "sleep" || n == "usleep")
        return call_text(c, w) + (c.failed() ? ", interrupted after " : ", woke after ") + span(took);
    if (recording::is_sync(n)) {
        // The barrier's -1 is handled before the failure test, because it is a success with a
        // special value.
        if (n == "pthread_barrier_wait" && c.rc() == -1)
            return sync_text(c) + ": the last to arrive, " + w.to() + " PTHREAD_BARRIER_SERIAL_THREAD";
        if (c.failed())
            return sync_returned(c);
        if (c.runs_routine)
            return sync_text(c) + ": runs its routine";
        // Just a named waker is added. A short wait without one is shown as the bare call, without
        // the remarks that woken_text() would make about missing signals.
        return sync_text(c) + (c.woken_by.empty() ? "" : woken_text(c));
    }
    if (n == "flockfile")
        return call_text(c, w) + ": takes the stream's lock";
    // A yield has no length that call_text() could show, so the measured time is added. The other
    // kinds already carry the length asked for.
    if (n == "probe-delay" && arg(c, "kind") == "yield")
        return call_text(c, w) + ", " + span(took);
    return call_text(c, w);
}

// Where a printed line's bytes went.
std::string fate_text(const recording::Line &line, const Call &c)
{
    using recording::Fate;
    // The tests on the stream go from special to general: stderr, then names that begin with "fd",
    // then other streams, so that what is left at the end is stdout.
    switch (line.fate) {
    case Fate::WrittenInCall:
        if (line.stream == "stderr")
            return "written out at once (stderr is unbuffered)";
        if (line.stream.compare(0, 2, "fd") == 0)
            return "written out at once (no stream's buffer: straight to the descriptor)";
        if (line.stream != "stdout")
            return "written to its stream (" + res(c, "buffering") + "-buffered)";
        return "written out at once (" + res(c, "buffering") + "-buffered stdout)";
    // These three fates share a text because the row stands at the moment of the call, when the
    // bytes were merely waiting. What became of them later is told by the rows of the flush or of
    // the process's end.
    case Fate::Flushed:
    case Fate::FlushedAtExit:
    case Fate::Lost:
        return "in stdout's buffer: " + res(c, "pending") + " bytes waiting";
    case Fate::NeverWritten:
        return "the call never returned: the line is never written";
    }
    return "";
}

// What a flush wrote out of standard output's buffer, and what still waits
// there after it.
std::string flush_text(const Call &c)
{
    // The byte counts are part of the result, so a flush that has not returned has nothing to tell
    // yet.
    if (!recording::is_flush(c.name) || !c.returned)
        return "";
    const std::string stream = arg(c, "stream");
    // Silent for another stream, and for a flush that found stdout's buffer empty. With 12 bytes
    // flushed and 0 pending the text is "writes out 12 bytes of stdout's buffer; 0 bytes waiting".
    if ((!stream.empty() && stream != "stdout") || (res(c, "flushed") == "0" && res(c, "pending") == "0"))
        return "";
    return "writes out " + res(c, "flushed") + " bytes of stdout's buffer; " + res(c, "pending") +
           " bytes waiting";
}

// The process's status, as the runner saw it.
std::string status_text(const recording::ProcessEnd &end)
{
    // An end that is neither an exit nor a signal gives an empty string, which both callers test
    // before they add punctuation.
    if (end.exited)
        return "exit status " + std::to_string(end.code);
    if (end.signaled)
        return "killed by signal " + std::to_string(end.signal);
    return "";
}

// Made for a single build(): the rows are appended to view_ and the bookkeeping sets are used up
// on the way, so a second call would add to the first one's rows. It keeps a reference to the
// timeline, which has to outlive it.
class Builder
{
  public:
    Builder(const Timeline &t, bool ascii) : t_(t), w_{ascii}
    {
        // Lanes are pushed in the order of the timeline's threads, so a thread's index is also its
        // lane number. state_ and the loop over cut-short threads in build() depend on this.
        for (const auto &th : t.threads) {
            Lane lane;
            lane.name = th.name;
            if (th.forked != 0)
                lane.about = "child process";
            else if (th.name != "main")
                lane.about = th.detached ? "detached" : "joinable";
            view_.lanes.push_back(lane);
        }
        // A lane is absent until its start row, so a thread that never started gets no cut-short
        // row at the end.
        state_.assign(view_.lanes.size(), State::Absent);
        view_.end_ns = t.end.at;
        // One such event is enough to weaken the deadlock row: the scheduler can then no longer
        // claim that no thread at all could go on.
        unseen_ =
            std::any_of(t.events.begin(), t.events.end(), [](const Event &e) { return e.event == "unseen"; });
        view_.virtual_time = t.virtual_time;
        // A run of 4 ms gives 0.5 ms, as its twentieth is just 0.2 ms; a run of 100 ms gives 5 ms.
        // The same bound decides in blocking() whether a call is short enough for one row.
        quiet_ = std::max(500000LL, t.end.at / 20);
        // The calls' links are turned round here, so that the walk over events can ask which call
        // a return belongs to and which waits a release ended. A negative link means there is none
        // and must be caught before the cast to an unsigned index.
        for (size_t i = 0; i < t.calls.size(); i++) {
            const Call &c = t.calls[i];
            if (c.return_event >= 0)
                returns_[static_cast<size_t>(c.return_event)] = i;
            if (c.waker >= 0)
                woke_[static_cast<size_t>(c.waker)].insert(lane_of(c.thread));
        }
    }

    // One pass over the events writes the rows in time order; the rows for what the end of the run
    // left open follow, then the quiet stretches.
    View build()
    {
        size_t call = 0; // the k-th enter event is calls[k]
        const auto &events = t_.events;
        std::map<std::string, size_t> deferred; // a thread's call whose point chose another thread
        for (size_t i = 0; i < events.size(); i++) {
            const Event &e = events[i];
            // A thread that is not in the timeline may give a negative lane; add() then leaves the
            // lane states alone.
            const int lane = t_.index_of(e.thread);
            // A put-off call gets its row at its thread's next event other than a choice, with
            // that event's time, and that event is then handled as usual. If w1 enters a lock at
            // event 5, event 6 chooses w2 and w1's return is event 9, the lock's row comes just
            // before event 9 is handled, with 9 as its next event.
            if (auto it = deferred.find(e.thread); it != deferred.end() && e.event != "choose") {
                enter(i, it->second, lane, e.ns);
                deferred.erase(it);
            }
            if (e.event == "begin") {
                add(e.ns, lane, Mark::Start, Tone::Plain, "process starts in main", "");
            } else if (e.event == "start") {
                const auto *th = t_.thread(e.thread);
                const std::string creator = th != nullptr ? th->creator : std::string("?");
                if (th != nullptr && th->forked != 0)
                    add(e.ns, lane, Mark::Start, Tone::Plain,
                        "forked by " + creator + ": child process " + std::to_string(th->forked),
                        "the copy of " + creator + " that goes on in the child");
                else
                    add(e.ns, lane, Mark::Start, Tone::Plain, "starts, made by " + creator, "");
            } else if (e.event == "enter") {
                // The counter moves on for every enter event, even one that is skipped or put off
                // below; otherwise all later events would be paired with the wrong calls.
                const size_t index = call++;
                if (index >= t_.calls.size())
                    continue;
                // A choice at the point of a call that could go on at once
                // comes before the call: the call is made when its thread
                // goes on. (A sleep's choice is made as it wakes.)
                const bool sleep = e.subject == "nanosleep" || e.subject == "clock_nanosleep" ||
                                   e.subject == "sleep" || e.subject == "usleep" || e.subject == "thrd_sleep";
                // The choice belongs to this call when it is the very next event, of the same
                // thread and at the same time.
                if (!sleep && i + 1 < events.size() && events[i + 1].event == "choose" &&
                    events[i + 1].thread == e.thread && events[i + 1].ns == e.ns) {
                    const auto among = among_of(events[i + 1]);
                    // If the caller is not among the candidates, the call could not go on and
                    // really blocks. Its row then comes first, and the choice is shown by the next
                    // round of the loop.
                    if (std::find(among.begin(), among.end(), e.thread) != among.end()) {
                        // Stepping i onto the choice keeps the loop from showing it twice. It also
                        // makes i + 1 below the event after the choice, which blocking() needs in
                        // order to recognise an immediate return.
                        choice(events[++i]);
                        if (events[i].subject != e.thread) {
                            deferred[e.thread] = index;
                            continue;
                        }
                    }
                }
                enter(i + 1, index, lane, e.ns);
            } else if (e.event == "return") {
                returned(i, e, lane);
            } else if (e.event == "end") {
                ended(e, lane);
            } else if (e.event == "exit") {
                process_end(e, lane);
            } else if (e.event == "choose") {
                choice(e);
            } else if (e.event == "access") {
                add(e.ns, lane, Mark::Event, Tone::Plain, places::access_text(e, w_.ascii), "");
            } else if (e.subject == "signal" && (e.event == "deliver" || e.event == "handled")) {
                signal_row(e, lane);
            } else if (e.event == "deadlock") {
                if (unseen_)
                    add(e.ns, lane, Mark::Event, Tone::Fault, "no thread that the scheduler saw can go on",
                        "the probe ends the process at once; what it did not see might have let one go on");
                else
                    add(e.ns, lane, Mark::Event, Tone::Fault, "deadlock: no thread can go on",
                        "the probe ends the process at once, as a hang would never end");
            }
        }
        // A thread whose lane is already absent has had its closing row, or never started. This
        // also spares the thread that ended the process, as ProcessEnd empties its lane.
        for (size_t l = 0; l < t_.threads.size(); l++) {
            const auto &th = t_.threads[l];
            if (th.ending == recording::Ending::CutShort && state_[l] != State::Absent)
                cut_short(th, static_cast<int>(l));
        }
        // Without a recorded end there is no event to hang the row on, so it is put in the first
        // lane at the end of the run. The status is added if the runner saw one.
        if (!t_.end.recorded) {
            std::string status = status_text(t_.end);
            add(t_.end.at, 0, Mark::ProcessEnd, Tone::End,
                "the process ended" + (status.empty() ? std::string() : ": " + status),
                "without the exit-time flush: what waited in stdout's buffer is lost");
        }
        // This has to come last: it compares neighbouring rows, so the closing rows must be in
        // place, and it rebuilds the list, after which rows.back() would no longer be a safe
        // handle for woke().
        mark_quiet();
        return view_;
    }

  private:
    // Rows written during the walk pass through here, so that the lane's state is kept in one
    // place. A target of -1 means no arrow; back turns the arrow round, so that it comes from the
    // target's lane to this row.
    void add(long long ns, int lane, Mark mark, Tone tone, const std::string &text, const std::string &detail,
             int target = -1, bool back = false)
    {
        if (view_.rows.empty())
            view_.rows.reserve(t_.events.size());
        Row row;
        row.ns = ns;
        row.lane = lane;
        row.mark = mark;
        row.tone = tone;
        row.text = text;
        row.detail = detail;
        row.target = target;
        row.back = back;
        if (lane >= 0) {
            // The state is moved on before it is stored, so that row.after tells how the lane goes
            // on below the row: after a Begin it is Waiting, after an End it is Running again.
            auto &s = state_[static_cast<size_t>(lane)];
            s = state_after(s, mark);
            row.after = s;
        }
        view_.rows.push_back(std::move(row));
    }

    int lane_of(const std::string &thread) const { return t_.index_of(thread); }

    // A signal's delivery to the thread (its handler starts) or the
    // handler's return.
    void signal_row(const Event &e, int lane)
    {
        const std::string name = unseen::signal_name(e.field("number"));
        if (e.event == "deliver")
            add(e.ns, lane, Mark::Event, Tone::Fault, name + " arrives: its handler starts",
                "the thread stops where it was, runs the handler, then goes on from there");
        else
            add(e.ns, lane, Mark::Event, Tone::Plain, "the handler of " + name + " returns", "");
    }

    // The row of calls[index], made at ns; events[next] is the thread's
    // next event.
    void enter(size_t next, size_t index, int lane, long long ns)
    {
        // The kinds are sorted out in turn: a call that ends its thread, a print or flush, a
        // blocking call, and last a call shown as a single instant. The first three return early.
        const Call &c = t_.calls[index];
        const Tone tone = c.injected() ? (c.name == "probe-delay" ? Tone::Delay : Tone::Fault) : Tone::Plain;
        int target = -1;
        // A created thread's name comes from the result, so the arrow needs a successful return.
        // For the other calls the thread is an argument and is known even if the call fails.
        if (recording::is_thread_call(c.name, "create") && c.returned && c.rc() == 0)
            target = lane_of(res(c, "thread"));
        else if (recording::is_thread_call(c.name, "join") || c.name == "pthread_cancel" ||
                 c.name == "pthread_kill" || recording::is_thread_call(c.name, "detach"))
            target = lane_of(arg(c, "thread"));
        if (recording::is_thread_call(c.name, "exit")) {
            const auto *th = t_.thread(c.thread);
            // The lane is closed only if the record says that the thread ended this way. Otherwise
            // the row leaves the state as it was, so that a later row can still close the lane.
            add(ns, lane,
                th != nullptr && th->ending == recording::Ending::Exited ? Mark::Exited : Mark::Event,
                Tone::End, call_text(c, w_) + ": the thread ends", "");
            return;
        }
        if (family_of(c.name) == wire::Family::Print) {
            const recording::Line *line = nullptr;
            // Lines point to calls and not the other way round, hence the search. A call that
            // printed no line, such as a flush, falls back on flush_text().
            for (const auto &l : t_.lines)
                if (l.call == index)
                    line = &l;
            add(ns, lane, Mark::Event, Tone::Line, call_text(c, w_),
                line != nullptr ? fate_text(*line, c) : flush_text(c));
            return;
        }
        if (c.blocking()) {
            blocking(next, index, lane, ns, tone, target);
            return;
        }
        std::string text = call_text(c, w_);
        Tone shown = tone;
        if (recording::is_sync(c.name) && c.failed()) {
            text = sync_failed(c);
            // A positive result is read as an error number, except for calls whose value is never
            // one: alarm returning 3 means three seconds were left on the earlier alarm.
            shown = Tone::Fault;
        } else if (c.returned && c.rc() > 0 && !recording::is_sync(c.name) && !never_fails(c)) {
            text = failed(c);
            shown = Tone::Fault;
        } else if (c.name == "pthread_cancel") {
            text += ": request sent";
            shown = Tone::Cancel;
        } else if (c.name == "pthread_attr_init" || c.name == "pthread_detach") {
            // nothing to add
        }
        // woke() writes to the row added last, so it has to follow directly, with no other row
        // between.
        add(ns, lane, Mark::Event, shown, text, "", target);
        woke(index);
    }

    // The rows of a blocking call, calls[index], made at ns; events[next]
    // is the thread's next event.
    void blocking(size_t next, size_t index, int lane, long long ns, Tone tone, int target)
    {
        // Chooses between three forms: one row for call and return together, an opening row for a
        // pthread_once that runs its routine, or a begin row whose end returned() adds later.
        const Call &c = t_.calls[index];
        const auto &events = t_.events;
        // Shown in one row when it is short and the next event is its own
        // return.
        if (c.returned && c.end - c.begin < quiet_ && next < events.size() &&
            events[next].thread == c.thread && events[next].event == "return" &&
            events[next].subject == c.name) {
            // An interrupted sleep is not marked as a fault: just failed joins and failed
            // synchronisation calls are.
            const bool fault = recording::is_thread_call(c.name, "join")
                                   ? c.rc() > 0
                                   : recording::is_sync(c.name) && c.failed();
            add(ns, lane, Mark::Whole, fault ? Tone::Fault : tone, whole_text(c, w_), "", target);
            // A waiting call can be a release as well: the last arrival at a barrier ends the
            // others' waits, so its single row has to carry the arrows.
            woke(index);
            return;
        }
        if (c.runs_routine) {
            // Not a wait: the routine's own calls follow in the lane, and
            // the return has a row of its own.
            add(ns, lane, Mark::Event, tone, call_text(c, w_) + ": runs its routine", "");
            // Tells returned() that this call is owed a closing row, an Event and not an End,
            // since the lane never went into Waiting.
            opened_.insert(index);
            return;
        }
        std::string text = call_text(c, w_);
        if (recording::is_thread_call(c.name, "join"))
            text += ": waits for " + arg(c, "thread");
        else if (c.name == "flockfile")
            text += ": waits for the stream's lock";
        else if (recording::is_sync(c.name))
            text += waits_text(c);
        add(ns, lane, Mark::Begin, tone, text, "", target);
        // The arrows start at the beginning of the wait, because a condition wait gives up its
        // mutex on entry, and that is what lets another thread's lock succeed.
        woke(index);
        // returned() adds an End row just for calls noted here; without this the lane would stay
        // in Waiting.
        begun_.insert(index);
    }

    // The row just added is the release of calls[index]: an arrow runs from
    // it to each thread whose wait it ended.
    void woke(size_t index)
    {
        auto it = woke_.find(index);
        if (it == woke_.end())
            return;
        // The lanes come from a set, so they are sorted and a lane whose waits were ended twice by
        // the same call appears once.
        view_.rows.back().woke.assign(it->second.begin(), it->second.end());
    }

    // Splits the list at its commas. "w1,w2" gives two names; an empty list gives one empty name,
    // as the loop also runs when the position equals the length.
    static std::vector<std::string> among_of(const Event &e)
    {
        const std::string among = e.field("among");
        std::vector<std::string> threads;
        for (size_t at = 0; at <= among.size();) {
            // The lower of the two values turns "no further comma" into the end of the string, so
            // the last name needs no case of its own.
            const size_t comma = std::min(among.find(',', at), among.size());
            threads.push_back(among.substr(at, comma - at));
            at = comma + 1;
        }
        return threads;
    }

    // A choice is shown in the lane of the thread chosen.
    void choice(const Event &e)
    {
        const std::string chosen = e.subject;
        const std::vector<std::string> threads = among_of(e);
        std::vector<std::string> others;
        for (const auto &t : threads)
            if (t != chosen)
                others.push_back(t);
        // Choices are counted from 0 in the record and shown from 1: an "at" of 2 reads "choice 3:
        // w2 goes, not w1".
        std::string text = "choice " + std::to_string(e.number("at") + 1) + ": ";
        // Which waiter a signal wakes is a choice in the signaller's lane.
        const bool signal = e.field("kind") == "signal";
        if (signal)
            text += e.thread + "'s signal wakes " + chosen;
        else if (e.field("spurious") == "yes")
            text += chosen + " wakes without a signal (spurious)";
        else
            text += chosen + (chosen == e.thread ? " goes on" : " goes");
        if (!others.empty())
            text += ", not " + alternatives(others);
        // A signal's choice stays with the signaller, since the woken thread does not run yet;
        // other choices go to the lane of the thread that runs next.
        add(e.ns, lane_of(signal ? e.thread : chosen), Mark::Choice, Tone::Choice, text, "");
    }

    // What a thread that the deadlock stopped waits for.
    static std::string blocked_text(const schedule::Wait &w)
    {
        // The holder is added for locks and left out for conditions and barriers, which no thread
        // holds. Without an object the wait is for a thread, as in a join, and the target is that
        // thread itself.
        const std::string held = w.target.empty() ? "" : ", held by " + w.target;
        if (w.object.empty())
            return "waits for " + w.target;
        if (!recording::is_sync(w.call))
            return "waits for " + w.object + "'s lock" + held;
        if (family_of(w.call) == wire::Family::Cond)
            return "waits on " + w.object;
        if (w.call == "pthread_barrier_wait")
            return "waits at " + w.object;
        return "waits for " + w.object + held;
    }

    void cut_short(const recording::Thread &th, int lane)
    {
        // A deadlock gives the better explanation, so its waits are searched first. A thread that
        // is not among them was merely running or waiting when the process ended, and gets the
        // neutral row.
        if (deadlock_)
            for (const auto &w : deadlock_->waits)
                if (w.thread == th.name) {
                    add(t_.end.at, lane, Mark::CutShort, Tone::Fault, "blocked for good inside " + w.call,
                        blocked_text(w));
                    return;
                }
        add(t_.end.at, lane, Mark::CutShort, Tone::End, "cut short by the end of the process",
            th.ended_in.empty() ? "" : "inside " + th.ended_in);
    }

    // events[at], the return of a call. Only a blocking call shown over
    // several rows, and the pthread_once that ran its routine, have a row
    // for their end.
    void returned(size_t at, const Event &e, int lane)
    {
        // The lookup goes by the event's position in the record, not by name, so repeated calls of
        // the same function cannot be mixed up.
        auto it = returns_.find(at);
        if (it == returns_.end())
            return;
        const size_t index = it->second;
        const Call &c = t_.calls[index];
        if (opened_.count(index) != 0) {
            add(e.ns, lane, Mark::Event, c.failed() ? Tone::Fault : Tone::Plain, returned_text(c), "");
            woke(index);
            opened_.erase(index);
            return;
        }
        // erase() tests and removes in one step. A result of 0 means that the call was shown in
        // one row or did not block, so its return adds nothing.
        if (begun_.erase(index) == 0)
            return;
        // A join's result comes from the thread that ended, so the arrow runs from that lane to
        // this row.
        int target = recording::is_thread_call(c.name, "join") ? lane_of(arg(c, "thread")) : -1;
        // A waker named by the record whose release is not in it: the arrow
        // comes from its lane, as a join's result does.
        if (!c.woken_by.empty() && c.waker < 0)
            target = lane_of(c.woken_by);
        const bool fault =
            recording::is_thread_call(c.name, "join") ? c.rc() > 0 : recording::is_sync(c.name) && c.failed();
        std::string detail;
        // The explanation is given just for a waker found by the rule; one that was recorded needs
        // no reason.
        if (c.inferred && c.waker >= 0)
            detail = inferred_text(c, t_.calls[static_cast<size_t>(c.waker)]);
        // A condition wait takes its mutex back before it returns, on a timeout too. Other errors
        // can come back without that having happened, so nothing is said about the mutex for them.
        if (!c.mutex.empty() && (c.rc() == 0 || c.timed_out()))
            detail += (detail.empty() ? "holds " : "; holds ") + c.mutex + " again";
        // An End row's arrow points at the row itself, hence back is set whenever there is a
        // target.
        add(e.ns, lane, Mark::End, fault ? Tone::Fault : Tone::Plain, returned_text(c), detail, target,
            target >= 0);
    }

    void ended(const Event &e, int lane)
    {
        const std::string how = e.field("how");
        if (how == "returned") {
            add(e.ns, lane, Mark::Returned, Tone::End, "returns " + recording::result_name(e.field("result")),
                "");
        } else if (how == "cancelled") {
            std::string detail;
            // The request is matched by its target and by the exact time it struck. With a request
            // at 2000000 ns that struck at 3500000 ns the text says "made at 2.000 ms, acted upon
            // 1.500 ms later".
            for (const auto &k : t_.cancels)
                if (k.target == e.thread && k.struck == e.ns)
                    detail = "the request that " + k.by + " made at " + ms(k.requested) + " ms, acted upon " +
                             span(k.struck - k.requested) + " later";
            add(e.ns, lane, Mark::Cancelled, Tone::Cancel, "cancelled inside " + e.field("in", "?"), detail);
        }
        // how == "exit": shown at the call of pthread_exit.
    }

    void process_end(const Event &e, int lane)
    {
        const std::string call = e.field("call");
        // A forked child ends without ending the run, so it is handled apart: the status and the
        // flush below are taken from t_.end, which describes the run's own end. The child's
        // pending bytes come from its event.
        if (const auto *th = t_.thread(e.thread); th != nullptr && th->forked != 0) {
            const std::string child = "the child process " + std::to_string(th->forked) + " ends";
            add(e.ns, lane, Mark::ProcessEnd, Tone::End,
                call == "exit" ? "exit(" + e.field("status") + "): " + child : child,
                "its own copy of stdout's buffer holds " + std::to_string(e.number("pending")) + " bytes");
            return;
        }
        std::string text;
        if (call == "return")
            text = "returns from main: the process ends";
        else if (call == "exit")
            text = "exit(" + e.field("status") + ") ends the process";
        else
            text = "last thread to exit: the process ends as if by exit(0)";
        const std::string status = status_text(t_.end);
        if (!status.empty())
            text += ", " + status;
        std::string detail;
        const long pending = t_.end.pending;
        int lines = 0;
        // Only lines that the ending thread's final flush wrote are counted; lines flushed earlier
        // or lost are not part of these bytes. With 12 bytes from one line the detail ends in "12
        // bytes (1 line)".
        for (const auto &l : t_.lines)
            if (l.fate == recording::Fate::FlushedAtExit && l.written_by == t_.end.thread)
                lines++;
        if (pending > 0)
            detail = "the exit-time flush writes stdout's " + std::to_string(pending) + " bytes (" +
                     std::to_string(lines) + (lines == 1 ? " line)" : " lines)");
        else
            detail = "nothing waits in stdout's buffer";
        add(e.ns, lane, Mark::ProcessEnd, Tone::End, text, detail);
    }

    // Rows for the stretches in which nothing happens for long, relative
    // to the whole run: at least half a millisecond and a twentieth of it.
    void mark_quiet()
    {
        // Works on neighbouring rows, not on events, so a stretch is quiet when nothing is shown
        // in it, even if the record has events there.
        const long long threshold = quiet_;
        std::vector<Row> rows;
        rows.reserve(view_.rows.size());
        for (size_t i = 0; i < view_.rows.size(); i++) {
            if (i > 0) {
                const long long gap = view_.rows[i].ns - view_.rows[i - 1].ns;
                if (gap >= threshold) {
                    Row quiet;
                    // The quiet row takes the time of the row before it, so the times never run
                    // backwards there. Rows at 1 ms and 9 ms with a threshold of 5 ms get "8 ms
                    // pass" between them, at 1 ms.
                    quiet.ns = view_.rows[i - 1].ns;
                    quiet.mark = Mark::Quiet;
                    quiet.tone = Tone::Quiet;
                    quiet.quiet_ns = gap;
                    quiet.text = span(gap) + " pass";
                    rows.push_back(quiet);
                }
            }
            rows.push_back(std::move(view_.rows[i])); // its time stays, for the next gap
        }
        view_.rows = std::move(rows);
    }

    const Timeline &t_;
    // Members are initialised in the order of their declaration, so t_ has to stay above this one,
    // which reads it.
    const std::optional<schedule::Deadlock> deadlock_ = schedule::deadlock_of(t_.events);
    std::map<size_t, size_t> returns_;     // a return event's call
    std::map<size_t, std::set<int>> woke_; // a release: the lanes whose waits it ended
    std::set<size_t> begun_;               // calls shown as waits, whose return has a row
    std::set<size_t> opened_;              // pthread_once calls running their routine
    Words w_;
    View view_;
    std::vector<State> state_;
    long long quiet_ = 0; // a stretch this long without an event is marked
    bool unseen_ = false; // the scheduler did not see all of the run
};

} // namespace

// Bytes are taken as Windows-1252, not as UTF-8, so each one is shown as exactly one character or
// escape. The byte 0xE9 becomes an e with an acute accent, or "\xE9" when ascii is set.
std::string readable(const std::string &bytes, bool ascii)
{
    std::string out;
    char hex[8];
    // Unsigned, so that bytes from 0x80 up compare as large numbers and give a valid index into
    // the table; a signed char would be negative there.
    for (unsigned char c : bytes) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || (ascii && c > 0x7F)) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The table covers 0x80 to 0x9F. From 0xA0 on the byte's value is already the code
            // point.
            append_utf8(out, c < 0xA0 ? cp1252_high[c - 0x80] : static_cast<char32_t>(c));
        }
    }
    return out;
}

// Gives the number without a unit, always with three decimals: 1500000 ns is "1.500". Callers add
// the unit themselves.
std::string ms(long long ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ns) / 1e6);
    return text;
}

// The rule for how a lane goes on after a row: starting or ending a wait makes it run, beginning
// one makes it wait, and the closing marks empty it. The remaining marks leave it as it was, on
// which folding relies.
State state_after(State state, Mark mark)
{
    switch (mark) {
    case Mark::Start:
    case Mark::End:
        return State::Running;
    case Mark::Begin:
        return State::Waiting;
    case Mark::Cancelled:
    case Mark::Exited:
    case Mark::Returned:
    case Mark::CutShort:
    case Mark::ProcessEnd:
        return State::Absent;
    case Mark::Event:
    case Mark::Whole:
    case Mark::Quiet:
    case Mark::Choice:
        break;
    }
    return state;
}

std::string time_of(const View &view, size_t row)
{
    const Row &r = view.rows[row];
    // In virtual time many rows share one instant, so a repeated time is left blank. Rows of a run
    // in real time, and the first row, are given their time in any case.
    if (view.virtual_time && row > 0) {
        // The nearest row before that is not a quiet one.
        for (size_t i = row; i-- > 0;)
            if (view.rows[i].mark != Mark::Quiet)
                return view.rows[i].ns == r.ns ? std::string() : ms(r.ns);
    }
    return ms(r.ns);
}

// Joins names as and_list() does, but with "or": "w1, w2 or w3". An empty list gives an empty
// string.
std::string alternatives(const std::vector<std::string> &threads)
{
    std::string text;
    for (size_t i = 0; i < threads.size(); i++)
        text += (i == 0 ? "" : i + 1 == threads.size() ? " or " : ", ") + threads[i];
    return text;
}

// Below 100 ms three decimals are kept, above that one: 1234567 ns is "1.235 ms" and 250400000 ns
// is "250.4 ms".
std::string span(long long ns)
{
    char text[32];
    const double v = static_cast<double>(ns) / 1e6;
    if (v < 100)
        std::snprintf(text, sizeof text, "%.3f ms", v);
    else
        std::snprintf(text, sizeof text, "%.1f ms", v);
    std::string s = text;
    // Whole milliseconds read better as they are asked for: "1 ms".
    if (ns % 1000000 == 0 && ns < 100000000000LL)
        s = std::to_string(ns / 1000000) + " ms";
    return s;
}

// Cuts UTF-8 text into characters by the lead byte alone. A stray continuation byte counts as one
// character, and a sequence cut off at the end is taken as far as it goes, since substr() stops at
// the end of the text.
std::vector<std::string> characters(const std::string &text)
{
    std::vector<std::string> chars;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0xF0)
            n = 4;
        else if (c >= 0xE0)
            n = 3;
        else if (c >= 0xC0)
            n = 2;
        chars.push_back(text.substr(i, n));
        i += n;
    }
    return chars;
}

// Counts one column per code point, which wrap() assumes as well.
size_t width(const std::string &text)
{
    return characters(text).size();
}

// Breaks text into lines of characters; the first line may have a width of its own, for example
// when something stands before it. Works on characters, not bytes, so a break never splits a UTF-8
// sequence.
std::vector<std::vector<std::string>> wrap(const std::string &text, size_t first_width, size_t width)
{
    std::vector<std::vector<std::string>> pieces;
    const std::vector<std::string> chars = characters(text);
    size_t at = 0;
    while (at < chars.size()) {
        // At least one character is taken each time, so a width of 0 cannot keep the loop from
        // ending.
        const size_t room = std::max<size_t>(1, pieces.empty() ? first_width : width);
        size_t stop = std::min(chars.size(), at + room);
        if (stop < chars.size()) {
            // Break at a blank, or after an opening parenthesis or a comma;
            // else inside an identifier, after an underscore.
            size_t cut = stop;
            // The search goes backwards from the full width, so the line is as long as a break
            // allows. "pthread_join(w1) waits" with room for 14 finds the parenthesis and gives
            // "pthread_join(" first, then "w1) waits".
            while (cut > at && chars[cut] != " " && chars[cut - 1] != "(" && chars[cut - 1] != ",")
                cut--;
            // Tried only when the first search found nothing. "pthread_mutex" with room for 10
            // becomes "pthread_" and "mutex". If this fails too, stop keeps its value and the word
            // is cut at the full width.
            if (cut == at)
                for (cut = stop; cut > at && chars[cut - 1] != "_";)
                    cut--;
            if (cut > at)
                stop = cut;
        }
        pieces.emplace_back(chars.begin() + static_cast<long>(at), chars.begin() + static_cast<long>(stop));
        at = stop;
        // Blanks at a break are dropped, so the next line does not begin with them.
        while (at < chars.size() && chars[at] == " ")
            at++;
    }
    // An empty text still gives one empty line, so the result is never empty.
    if (pieces.empty())
        pieces.emplace_back();
    return pieces;
}

// Measures the longest stretch in which wrap() has no good place to break, with the breaking
// character counted in. "pthread_join(w1)" has stretches of 8, 5 and 3, so the result is 8. With
// lines at least this wide, wrap() does not have to cut inside a stretch, unless the text starts
// with a blank.
size_t longest_word(const std::string &text)
{
    size_t longest = 0;
    size_t run = 0;
    for (const auto &c : characters(text)) {
        if (c == " ") {
            run = 0;
            continue;
        }
        longest = std::max(longest, ++run);
        if (c == "(" || c == "," || c == "_")
            run = 0;
    }
    return longest;
}

namespace
{

// The longest run of rows that folds as one, and the fewest repeats folded.
constexpr size_t longest_repeat = 4;
constexpr size_t fewest_repeats = 3;

// A row that can stand in a fold: a call in a lane that leaves the lane as
// it was, with no arrow to or from it.
bool foldable(const Row &row)
{
    // Begin and End rows are shut out because they change the lane's state, and rows with arrows
    // because a fold would lose where each arrow belongs.
    return row.lane >= 0 && (row.mark == Mark::Event || row.mark == Mark::Whole) && targets(row).empty() &&
           !row.back;
}

bool same(const Row &a, const Row &b)
{
    // The time is left out of the comparison, as repeats of a loop naturally differ in it.
    return a.lane == b.lane && a.mark == b.mark && a.tone == b.tone && a.text == b.text &&
           a.detail == b.detail && foldable(a);
}

// A run of rows that repeats: how many times, where it ends, and the
// stretches of quiet between repeats that it takes in (a thread that the
// system set aside for a moment in the middle of its loop).
struct Repeat {
    // Zero means that the rows cannot form a repeating unit at all; one means that the unit stands
    // there once without a repeat.
    size_t times = 0;
    // One past the last row taken in, so the caller can go straight on from here.
    size_t end = 0;
    long long quiet_ns = 0;
};

// How many times rows[at, at + period) follows itself from at on, with
// quiet rows between two repeats taken in.
Repeat repeats_at(const std::vector<Row> &rows, size_t at, size_t period)
{
    Repeat r;
    if (at + period > rows.size())
        return r;
    // The whole unit has to lie in one lane. When another thread's rows are mixed in, the run is
    // not folded, so that the order between threads stays visible.
    for (size_t k = 0; k < period; k++)
        if (rows[at + k].lane != rows[at].lane || !foldable(rows[at + k]))
            return r;
    r.times = 1;
    r.end = at + period;
    for (;;) {
        size_t next = r.end;
        long long quiet = 0;
        // The quiet time is collected on trial and is added to the result only once a repeat is
        // found behind it. A quiet row after the last repeat therefore stays outside the fold.
        while (next < rows.size() && rows[next].mark == Mark::Quiet)
            quiet += rows[next++].quiet_ns;
        if (next + period > rows.size())
            break;
        bool again = true;
        // Compared with the first unit, not with the one before. For rows A, A, quiet, A, B and a
        // period of 1 the result is 3 times, end 4 and the quiet row's length.
        for (size_t k = 0; k < period && again; k++)
            again = same(rows[at + k], rows[next + k]);
        if (!again)
            break;
        r.times++;
        r.end = next + period;
        r.quiet_ns += quiet;
    }
    return r;
}

// The one row that shows rows[at, at + period) repeated as r says.
Row folded(const std::vector<Row> &rows, size_t at, size_t period, const Repeat &r, bool ascii)
{
    // The fold keeps the first row's time, lane and tone. A unit of a lock and an unlock repeated
    // five times reads as the two texts with " / " between them and the count at the end.
    Row row = rows[at];
    row.mark = Mark::Event;
    for (size_t k = 1; k < period; k++)
        row.text += " / " + rows[at + k].text;
    row.text += (ascii ? " x" : " \u00D7") + std::to_string(r.times);
    // This is a real row and not a quiet one, because the end is always set just behind a matched
    // unit.
    const Row &last = rows[r.end - 1];
    row.after = last.after;
    // The first row's own detail gives way to the count and the time of the last repeat.
    row.detail = std::to_string(r.times) + " times, until " + ms(last.ns) + " ms";
    if (r.quiet_ns > 0)
        row.detail += ", " + span(r.quiet_ns) + " of it quiet";
    return row;
}

} // namespace

void fold_repeats(View &view, bool ascii)
{
    std::vector<Row> rows;
    const std::vector<Row> &all = view.rows;
    for (size_t at = 0; at < all.size();) {
        bool done = false;
        // Shorter units are tried first, so six equal rows become one row "x6" and not a pair
        // repeated three times.
        for (size_t period = 1; period <= longest_repeat && !done; period++) {
            const Repeat r = repeats_at(all, at, period);
            if (r.times < fewest_repeats)
                continue;
            rows.push_back(folded(all, at, period, r, ascii));
            // Goes on behind the fold, past the quiet rows it took in, so those are not shown a
            // second time.
            at = r.end;
            done = true;
        }
        if (!done)
            rows.push_back(all[at++]);
    }
    // Replaced only at the end, since the loop reads the old rows through a reference.
    view.rows = std::move(rows);
}

View lay_out(const Timeline &timeline, bool ascii, bool fold)
{
    // The Builder lives just for this expression, so its reference to the timeline cannot outlast
    // the caller's object.
    View view = Builder(timeline, ascii).build();
    // Folding comes after build(), because it compares finished texts and arrows and takes in the
    // quiet rows.
    if (fold)
        fold_repeats(view, ascii);
    return view;
}

} // namespace view
