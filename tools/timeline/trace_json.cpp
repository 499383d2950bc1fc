/*
 * Turns a recorded run into JSON in the Trace Event Format, with a track for each thread. Thread
 * lives, blocking calls and calls at the end of a flow become slices, other calls become instants,
 * and wake-ups and cancellations become arrows between tracks. The Writer's constructor first
 * notes which calls woke another, because the choice between slice and instant depends on it. Then
 * build appends the events to one array, grouped by kind and not sorted by time, and adds notes
 * about the run. Cancellations and wake-ups draw their flow ids from one shared counter, so no two
 * arrows are confused.
 */
#include "trace_json.h"

#include "places.h"

#include "harness/runner.h"
#include "harness/schedule.h"
#include "view.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace trace_json
{

namespace
{

using nlohmann::ordered_json;
using recording::Call;
using recording::Timeline;

// The format's ts and dur are in microseconds. The fraction keeps the nanoseconds, so 1500 becomes
// 1.5.
double us(long long ns)
{
    return static_cast<double>(ns) / 1000.0;
}

// A line's text as a reader sees it, and its exact bytes.
void add_text(ordered_json &args, const std::string &bytes)
{
    // Only one newline is taken off, and only from the copy, so a line that ends in two keeps one;
    // the exact bytes are made from the untouched input.
    std::string text = bytes;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    args["text"] = view::readable(text, false);
    args["bytes"] = runner::visible(bytes);
}

class Writer
{
  public:
    Writer(const Timeline &t, const std::string &program) : t_(t), program_(program)
    {
        // A run with no positive pid gets 1, so that its events still share one process.
        pid_ = t.pid > 0 ? t.pid : 1;
        // Collected before any event is built: a waker can stand earlier in calls than the wait
        // that names it, so a single pass would learn of it too late.
        for (const auto &c : t.calls)
            if (c.waker >= 0)
                wakers_.insert(static_cast<size_t>(c.waker));
    }

    ordered_json build()
    {
        metadata();
        for (size_t i = 0; i < t_.threads.size(); i++)
            thread_life(i);
        for (size_t i = 0; i < t_.calls.size(); i++)
            call(t_.calls[i]);
        lines();
        cancels();
        wakes();
        choices();
        accesses();
        process_end();

        ordered_json trace;
        trace["displayTimeUnit"] = "ms";
        ordered_json other;
        other["program"] = program_;
        // With an empty seed none of the three keys is written, rather than empty ones.
        if (!t_.seed.empty()) {
            other["perturbation"] = t_.delay;
            other["seed"] = t_.seed;
            other["max_delay_us"] = t_.max_delay_us;
        }
        // One inferred waker is enough to add this note for the whole run; sync_args and wakes
        // also say for each wait how its waker was found.
        if (std::any_of(t_.calls.begin(), t_.calls.end(), [](const Call &c) { return c.inferred; }))
            other["wakes"] = "inferred, in this free run: the waker of a wait is the latest release of its "
                             "object by another thread during the wait (an unlock, a condition wait's entry, "
                             "a signal or broadcast, a post, an arrival at the barrier, the end of the once "
                             "routine); a signal, a post and a mutex's release wake one wait each";
        if (t_.virtual_time) {
            other["time"] =
                "virtual microseconds of the controlled scheduler's clock, from the start: a call "
                "takes no time, a sleep exactly its length";
            other["timing"] = t_.timing;
            other["schedule"] = schedule::format(schedule::taken(schedule::choices_of(t_.events)));
        } else {
            other["time"] = "microseconds from the moment the probe was loaded, before main";
        }
        trace["otherData"] = other;
        trace["traceEvents"] = events_;
        return trace;
    }

  private:
    // A track's number is the thread's index plus one, the same sum as in metadata, so that names
    // and events meet on one track. A thread that is not in the record falls to 0, which metadata
    // gives no name.
    int tid(const std::string &thread) const
    {
        const int i = t_.index_of(thread);
        return i < 0 ? 0 : i + 1;
    }

    // Fills in the keys that slices, instants and flows share. The caller adds what its phase
    // needs: dur for X, the scope s for i, and an id for the flow phases s and f.
    ordered_json event(const std::string &name, const char *cat, const char *ph, long long ns,
                       const std::string &thread) const
    {
        ordered_json e;
        e["name"] = name;
        e["cat"] = cat;
        e["ph"] = ph;
        e["ts"] = us(ns);
        e["pid"] = pid_;
        e["tid"] = tid(thread);
        return e;
    }

    void metadata()
    {
        ordered_json process;
        process["name"] = "process_name";
        process["ph"] = "M";
        process["pid"] = pid_;
        process["args"]["name"] = program_;
        events_.push_back(process);
        for (size_t i = 0; i < t_.threads.size(); i++) {
            const auto &th = t_.threads[i];
            ordered_json name;
            name["name"] = "thread_name";
            name["ph"] = "M";
            name["pid"] = pid_;
            name["tid"] = static_cast<int>(i) + 1;
            name["args"]["name"] = th.name;
            events_.push_back(name);
            // The sort index asks the viewer to keep the tracks in the order of the record instead
            // of choosing its own.
            ordered_json order;
            order["name"] = "thread_sort_index";
            order["ph"] = "M";
            order["pid"] = pid_;
            order["tid"] = static_cast<int>(i) + 1;
            order["args"]["sort_index"] = static_cast<int>(i);
            events_.push_back(order);
        }
    }

    // The thread's life as one slice, under which its calls nest.
    void thread_life(size_t i)
    {
        const auto &th = t_.threads[i];
        ordered_json life =
            event(th.name == "main" ? "main thread"
                                    : th.name + " (" + (th.detached ? "detached" : "joinable") + ")",
                  "thread", "X", th.start, th.name);
        // Clamped at zero, so that an end recorded before the start cannot give a negative length.
        life["dur"] = us(std::max(0LL, th.end - th.start));
        ordered_json args;
        if (!th.creator.empty())
            args["created_by"] = th.creator;
        if (th.name != "main")
            args["detach_state"] = th.detached ? "detached" : "joinable";
        if (th.detached_later)
            args["detached_later"] = true;
        args["ended"] = recording::to_string(th.ending);
        if (!th.ended_in.empty())
            args["ended_in"] = th.ended_in;
        if (!th.result.empty())
            args["result"] = recording::result_name(th.result);
        if (!th.joined_by.empty())
            args["joined_by"] = th.joined_by;
        life["args"] = args;
        events_.push_back(life);

        // An instant at the moment of the end, with the same args as the slice, so that the
        // details can be read there too.
        ordered_json end =
            event(std::string("thread ") + recording::to_string(th.ending), "thread", "i", th.end, th.name);
        end["s"] = "t";
        end["args"] = args;
        events_.push_back(end);
    }

    // A flow attaches to a slice and not to an instant, so even a short call has to be a slice if
    // an arrow touches it. The index comes from c's address, so c must refer to the element inside
    // t_.calls; a copy would give a meaningless index.
    bool as_slice(const Call &c) const
    {
        // Blocking calls, and those that a flow starts from or ends in.
        return c.blocking() || c.name == "pthread_cancel" || c.cancelled ||
               wakers_.count(static_cast<size_t>(&c - t_.calls.data())) != 0;
    }

    // Of a synchronisation call: who held its object, who woke it.
    static void sync_args(ordered_json &args, const Call &c)
    {
        // For pthread_once the holder is the thread that runs the routine, so the key says that
        // instead of held_by.
        if (!c.holders.empty())
            args[recording::posix_role(c.name) == "pthread_once" ? "routine_run_by" : "held_by"] = c.holders;
        if (c.runs_routine)
            args["runs_the_routine"] = true;
        if (!c.woken_by.empty()) {
            args["woken_by"] = c.woken_by;
            args["waker"] = c.inferred ? "inferred from the record" : "named by the scheduler";
        }
        if (c.spurious)
            args["spurious"] = true;
    }

    void call(const Call &c)
    {
        // The first match decides, so the probe's delays and the prints are picked out before the
        // prefix test. compare looks at no more than 8 characters, and a shorter name simply does
        // not match.
        const char *cat = c.name == "probe-delay"                 ? "probe"
                          : recording::is_print(c.name)           ? "line"
                          : c.name.compare(0, 8, "pthread_") == 0 ? "pthread"
                                                                  : "call";
        const bool slice = as_slice(c);
        ordered_json e = event(c.name, cat, slice ? "X" : "i", c.begin, c.thread);
        if (slice)
            e["dur"] = us(std::max(0LL, c.end - c.begin));
        else
            e["s"] = "t";
        // Made an object at once, because a default value would be written as null for a call with
        // nothing to say.
        ordered_json args = ordered_json::object();
        for (const auto &[key, value] : c.args)
            args[key] = value;
        // A result replaces an argument of the same name.
        for (const auto &[key, value] : c.result)
            if (key != "woken-by" && key != "spurious") // said by sync_args
                args[key == "rc" ? "returned" : key] = value;
        if (c.has_text)
            add_text(args, c.text);
        // Replaces the raw value that the loop above has just copied under the same key.
        if (c.name == "pthread_join" && c.result.count("result") != 0)
            args["result"] = recording::result_name(c.result.at("result"));
        // The order ranks the reasons: a cancelled call may also lack a return, and only the first
        // that fits is given.
        if (c.cancelled)
            args["ended"] = "the thread was cancelled inside it";
        else if (c.cut_short)
            args["ended"] = "cut short by the end of the process";
        else if (!c.returned)
            args["ended"] = "never returned";
        if (c.injected())
            args["injected_by_probe"] = true;
        sync_args(args, c);
        e["args"] = args;
        events_.push_back(e);
    }

    // Where a flow leaves the slice of a release: near its start for a
    // condition wait (which releases its mutex as it begins) and a barrier
    // (the arrival), near its end for once's routine, else in its middle;
    // never after the wait it ended.
    static long long leaving(const Call &from, const Call &to)
    {
        // For a release from 10000 to 50000 half is 20000: the flow leaves at 30000 by default, at
        // 11000 for a condition wait or barrier, and at 49000 for once's routine. Taking the
        // smaller of half and 1000 keeps the point inside a very short slice.
        const long long half = std::max(0LL, from.end - from.begin) / 2;
        long long at = from.begin + half;
        if (!from.mutex.empty() || from.name == "pthread_barrier_wait")
            at = from.begin + std::min(half, 1000LL);
        else if (from.runs_routine)
            at = from.end - std::min(half, 1000LL);
        // If the wait ended at 25000, a departure at 30000 is pulled back to 25000. The outer max
        // wins when the wait ended before the release began, so the flow still starts on its
        // slice.
        return std::max(from.begin, std::min(at, to.end));
    }

    // A flow from a release to the end of the wait it ended: to just
    // before the end, never before it leaves.
    void flow(const std::string &name, const char *cat, const Call *from, const std::string &by,
              long long leave, const Call &to, const ordered_json &args)
    {
        // A known releasing call overrides the time passed in; without one that time stands, on
        // the track of the thread named by.
        if (from != nullptr)
            leave = leaving(*from, to);
        // A wait from 20000 to 30000 whose flow left at 11000 is reached at 29000. In a wait
        // shorter than 1000 the arrow lands at its start, unless the flow left later than that.
        const long long arrive = std::max({to.begin, leave, to.end - 1000});
        ordered_json start = event(name, cat, "s", leave, by);
        // The viewer pairs the two halves by id, so the counter goes up here and is used again
        // unchanged for the end.
        start["id"] = ++flows_;
        start["args"] = args;
        events_.push_back(start);
        ordered_json end = event(name, cat, "f", arrive, to.thread);
        end["id"] = flows_;
        // Binds the arrowhead to the slice around it; by default it would attach to the next slice
        // that begins on the track.
        end["bp"] = "e";
        events_.push_back(end);
    }

    // An arrow from each release that ended a wait to the wait.
    void wakes()
    {
        for (const auto &c : t_.calls) {
            if (c.woken_by.empty())
                continue;
            // The waking thread can be known without the call that did it. The flow then both
            // leaves and arrives at c.end, since that is passed as the time to leave.
            const Call *by = c.waker >= 0 ? &t_.calls[static_cast<size_t>(c.waker)] : nullptr;
            ordered_json args;
            args["object"] = c.object;
            args["woken_by"] = c.woken_by;
            if (by != nullptr)
                args["release"] = by->name;
            args["waker"] = c.inferred ? "inferred from the record" : "named by the scheduler";
            flow("wake-up", "sync", by, c.woken_by, c.end, c, args);
        }
    }

    // When each line's bytes left the program.
    void lines()
    {
        for (const auto &line : t_.lines) {
            // A negative time means that the bytes did not leave the program, so there is no
            // moment to show.
            if (line.left < 0)
                continue;
            // The track is that of the thread that wrote the bytes out. It need not be the one
            // that printed the line, which is why printed_by is given as well.
            ordered_json e = event("written: " + line.stream, "output", "i", line.left, line.written_by);
            e["s"] = "t";
            ordered_json args;
            add_text(args, line.text);
            args["printed_by"] = line.thread;
            args["how"] = recording::to_string(line.fate);
            e["args"] = args;
            events_.push_back(e);
        }
    }

    void cancels()
    {
        for (const auto &k : t_.cancels) {
            // A request that did not strike gets no arrow and uses up no id.
            if (k.struck < 0)
                continue;
            const int id = ++flows_;
            // The flow leaves from inside the pthread_cancel slice and
            // arrives inside the slice of the call where the request struck.
            long long leave = k.requested;
            // The request is matched to its call by thread, name and exact start time. Without a
            // match the flow leaves at the time of the request.
            for (const auto &c : t_.calls)
                if (c.thread == k.by && c.name == "pthread_cancel" && c.begin == k.requested)
                    leave = c.begin + (std::max(0LL, c.end - c.begin)) / 2;
            // Just before the strike ends that slice, and never before the
            // request was made.
            long long arrive = k.struck;
            // For a cancelled call from 5000 to 9000 and a flow that left at 6000, the arrow lands
            // at 8000. If the target has no cancelled call, it lands at the strike itself.
            for (const auto &c : t_.calls)
                if (c.thread == k.target && c.cancelled)
                    arrive = std::max({c.begin, leave, c.end - 1000});
            ordered_json from = event("cancellation", "cancel", "s", leave, k.by);
            from["id"] = id;
            events_.push_back(from);
            ordered_json to = event("cancellation", "cancel", "f", arrive, k.target);
            to["id"] = id;
            to["bp"] = "e";
            events_.push_back(to);

            ordered_json struck = event("cancelled inside " + k.struck_in, "cancel", "i", k.struck, k.target);
            struck["s"] = "t";
            struck["args"]["requested_by"] = k.by;
            // us gives microseconds, so dividing by 1000 again makes milliseconds: 2500000 ns
            // comes out as 2.5.
            struck["args"]["requested_at_ms"] = us(k.requested) / 1000.0;
            struck["args"]["delay_ms"] = us(k.struck - k.requested) / 1000.0;
            events_.push_back(struck);
        }
    }

    // The controlled scheduler's choices, each on the track of the thread
    // it chose.
    void choices()
    {
        for (const auto &c : t_.events) {
            if (c.event != "choose")
                continue;
            // The record counts choices from 0 and the label from 1. The subject is the thread
            // that was chosen, while c.thread is the one at whose point the choice was made.
            ordered_json e =
                event("choice " + std::to_string(c.number("at") + 1), "schedule", "i", c.ns, c.subject);
            e["s"] = "t";
            e["args"]["chosen"] = c.subject;
            e["args"]["at_the_point_of"] = c.thread;
            e["args"]["could_go"] = c.field("among");
            events_.push_back(e);
        }
    }

    // The accesses to shared memory that were points, each on the track
    // of the thread that made it.
    void accesses()
    {
        for (const auto &a : t_.events) {
            if (a.event != "access")
                continue;
            ordered_json e = event(places::access_text(a, true), "memory", "i", a.ns, a.thread);
            e["s"] = "t";
            e["args"]["thread"] = a.thread;
            e["args"]["kind"] = a.subject;
            e["args"]["place"] = a.field("place", a.field("address"));
            e["args"]["address"] = a.field("address");
            e["args"]["size"] = a.number("size");
            // The field is tested as text first, so that an access without a value gets no number
            // at all; the same goes for old.
            if (!a.field("value").empty())
                e["args"]["value"] = a.number("value");
            if (!a.field("old").empty())
                e["args"]["old"] = a.number("old");
            events_.push_back(e);
        }
    }

    void process_end()
    {
        const auto &end = t_.end;
        // Without a recorded end there is no thread to name, so the marker goes on main's track.
        const std::string thread = end.recorded ? end.thread : "main";
        ordered_json e = event("process ends", "process", "i", end.at, thread);
        // The scope p marks the moment across the whole process; the other instants use t, for
        // their own thread.
        e["s"] = "p";
        ordered_json args;
        if (end.recorded) {
            args["ended_by"] = end.thread;
            args["how"] =
                end.how == "return" ? "returned from main"
                : end.how == "exit"
                    ? "exit(" + std::to_string(end.status) + ")"
                    : "the last thread finished exiting, after main's pthread_exit: as if by exit(0)";
            args["stdout_bytes_flushed_at_exit"] = end.pending;
        } else {
            args["how"] = "without the exit-time handler (a signal or _exit)";
        }
        // Independent of recorded, so a status or a signal can appear beside either account of how
        // the process ended.
        if (end.exited)
            args["status"] = end.code;
        if (end.signaled)
            args["signal"] = end.signal;
        e["args"] = args;
        events_.push_back(e);
    }

    // Held by reference: the timeline must outlive the Writer, and its calls must not move
    // meanwhile, as wakers_ and as_slice rely on their positions.
    const Timeline &t_;
    std::string program_;
    long long pid_ = 1;
    std::set<size_t> wakers_; // calls whose release ended a wait
    int flows_ = 0;           // the flows' ids so far
    ordered_json events_ = ordered_json::array();
};

} // namespace

// By default dump throws on a string that is not valid UTF-8, so any text has to be valid before
// it goes into an event.
std::string render(const Timeline &timeline, const std::string &program)
{
    return Writer(timeline, program).build().dump(1) + "\n";
}

} // namespace trace_json
