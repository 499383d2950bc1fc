// The catalogue of the programs and the judges of their normal runs.
//
// Each kind is written once, as a constant beside its program's judge; the
// judge returns it, and the program's entry lists it.

#include "harness/catalogue.h"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <stdexcept>

namespace catalogue
{

namespace
{

using outcomes::Verdict;
using namespace outcomes::text;
using Lines = std::vector<std::string>;

Verdict allowed(const Kind &kind)
{
    return {true, kind.id, {}};
}
Verdict wrong(std::string why)
{
    return {false, {}, std::move(why)};
}

// Every program ends with status 0 and writes nothing on standard error on
// a normal run.
std::string clean_exit(const runner::Outcome &o)
{
    if (o.timed_out)
        return "did not end before the timeout";
    if (!o.exited || o.code != 0)
        return "ended with " + o.status() + ", not exit 0";
    if (!o.err.empty())
        return "wrote on standard error: \"" + runner::visible(o.err) + "\"";
    return {};
}

std::string shown(const runner::Outcome &o)
{
    return " (stdout: \"" + runner::visible(o.out) + "\")";
}

// Outcomes that are one fixed text, or one of a few fixed texts.
Verdict one_of(const runner::Outcome &o, const std::vector<std::pair<std::string, const Kind &>> &texts)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    for (const auto &[out, kind] : texts)
        if (o.out == out)
            return allowed(kind);
    return wrong("standard output is none of the allowed texts" + shown(o));
}

long index_of(const Lines &ls, const std::string &line)
{
    auto it = std::find(ls.begin(), ls.end(), line);
    return it == ls.end() ? -1 : static_cast<long>(it - ls.begin());
}

// first-thread and thread-message: main returns without waiting.
const Kind greeting_printed{"printed", "greeting printed", "the worker printed its line before main returned",
                            true};
const Kind greeting_missing{"missing", "greeting missing", "main returned first; the worker never printed",
                            true};

Verdict first_thread(const runner::Outcome &o)
{
    return one_of(o, {{greeting + "\n", greeting_printed}, {"", greeting_missing}});
}

const Kind message_printed{"printed", "line printed",
                           "the worker printed the text it was handed before main returned", true};
const Kind message_missing{"missing", "line missing", "main returned first; the worker never printed", true};

Verdict thread_message(const runner::Outcome &o)
{
    return one_of(o, {{message_line + "\n", message_printed}, {"", message_missing}});
}

const Kind exit_value_joined{
    "joined", "the message, then 33 twice",
    "the worker printed its lines and returned 33 in its result pointer; main joined it "
    "and printed the 33 it got back",
    true};

Verdict thread_exit_value(const runner::Outcome &o)
{
    return one_of(o, {{message_line + "\n" + exit_code_33 + "\n" + exit_code_33 + "\n", exit_value_joined}});
}

const Kind thread1_first{"t1-first", "Thread 1 first",
                         "the first worker printed before the second; main joined both and printed 0 and 4",
                         true};
const Kind thread2_first{
    "t2-first", "Thread 2 first",
    "the second worker overtook the first and printed first; main still joined the first "
    "worker first, then printed 0 and 4",
    true};

Verdict thread_status(const runner::Outcome &o)
{
    const std::string tail = "Status1: 0\nStatus2: 4\n";
    return one_of(
        o, {{"Thread 1\nThread 2\n" + tail, thread1_first}, {"Thread 2\nThread 1\n" + tail, thread2_first}});
}

const Kind heap_joined{
    "joined", "the message, then 47",
    "the worker printed, stored 47 in a block from malloc and returned its address; main joined "
    "it and read the block",
    true};

Verdict thread_heap_result(const runner::Outcome &o)
{
    return one_of(o, {{heap_message + "\n" + exit_code_47 + "\n", heap_joined}});
}

// detach-state: which worker printed its first line first, and what became
// of the detached worker's last line, which falls due as main returns.
// That it comes after main's line is too rare to require: it does only when
// the worker writes it between main's line and main's taking the stream's
// lock (about 2 perturbed runs in 100 here). Nor is it lost often when the
// detached worker started first, and so also woke first (about 1 run in
// 100).
const Kind t1_lost{
    "t1-lost", "Thread_1 starts first, Thread_2 termine. lost",
    "the joinable worker started first; main returned before the detached worker printed its last "
    "line",
    true};
const Kind t1_before{
    "t1-before", "Thread_1 starts first, Thread_2 termine. before main's line",
    "the joinable worker started first; the detached worker printed its last line before main's", true};
const Kind t1_after{
    "t1-after", "Thread_1 starts first, Thread_2 termine. after main's line",
    "the joinable worker started first; the detached worker printed its last line after main's, "
    "just before the process ended",
    false};
const Kind t2_lost{"t2-lost", "Thread_2 starts first, Thread_2 termine. lost",
                   "the detached worker started first; main returned before it printed its last line", false};
const Kind t2_before{"t2-before", "Thread_2 starts first, Thread_2 termine. before main's line",
                     "the detached worker started first and printed its last line before main's", true};
const Kind t2_after{
    "t2-after", "Thread_2 starts first, Thread_2 termine. after main's line",
    "the detached worker started first and printed its last line after main's, just before the "
    "process ended",
    false};

Verdict detach_state(const runner::Outcome &o)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    if (o.program_ms() < 2000)
        return wrong("ended after " + std::to_string(o.program_ms()) + " ms, before the 2000 ms sleep");
    Lines ls = outcomes::lines(o.out);
    for (const auto &line : ls)
        if (std::count(ls.begin(), ls.end(), line) > 1)
            return wrong("\"" + runner::visible(line) + "\" is printed more than once" + shown(o));
    const Lines must = {thread1_start, thread1_end, thread2_start, main_end};
    for (const auto &line : must)
        if (index_of(ls, line) < 0)
            return wrong("\"" + line + "\" is missing" + shown(o));
    size_t expected = must.size() + (index_of(ls, thread2_end) >= 0 ? 1 : 0);
    if (ls.size() != expected)
        return wrong("a line is cut short or not one of the program's" + shown(o));
    long a1 = index_of(ls, thread1_start), b1 = index_of(ls, thread1_end);
    long a2 = index_of(ls, thread2_start), b2 = index_of(ls, thread2_end);
    long fin = index_of(ls, main_end);
    if (!(a1 < b1 && b1 < fin))
        return wrong("Thread_1's lines and main's line are out of order" + shown(o));
    if (b2 >= 0 && b2 < a2)
        return wrong("\"Thread_2 termine.\" comes before \"Thread_2 en cours...\"" + shown(o));
    const bool first = a1 < a2;
    if (b2 < 0)
        return allowed(first ? t1_lost : t2_lost);
    if (b2 < fin)
        return allowed(first ? t1_before : t2_before);
    return allowed(first ? t1_after : t2_after);
}

// busy-work: main ends with pthread_exit while its detached workers compute.
const Kind closing_first{
    "closing-first", "closing line before every done line",
    "main printed its closing line and ended its thread with pthread_exit while the workers "
    "computed; the process ended once the last of them had exited",
    true};
const Kind done_first{"done-first", "a done line before the closing line",
                      "a worker finished its loop before main printed its closing line", false};

Verdict busy_work(const runner::Outcome &o)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    Lines ls = outcomes::lines(o.out);
    if (ls.size() != 13)
        return wrong(std::to_string(ls.size()) + " lines, not 13" + shown(o));
    static const std::regex done(R"(Thread ([0-3]) done\. Result = (-?[0-9]\.[0-9]{6}e[+-][0-9]{2,3}))");
    long creating[4], starting[4], finished[4];
    std::string result;
    std::fill(std::begin(starting), std::end(starting), -1);
    std::fill(std::begin(finished), std::end(finished), -1);
    for (long t = 0; t < 4; t++)
        creating[t] = index_of(ls, "Main: creating thread " + std::to_string(t));
    long closing = index_of(ls, busy_closing);
    for (long i = 0; i < static_cast<long>(ls.size()); i++) {
        const std::string &line = ls[static_cast<size_t>(i)];
        std::smatch m;
        if (line.size() == 20 && line.compare(0, 7, "Thread ") == 0 &&
            line.compare(8, 12, " starting...") == 0 && line[7] >= '0' && line[7] <= '3') {
            long &slot = starting[line[7] - '0'];
            if (slot >= 0)
                return wrong("\"" + line + "\" is printed twice" + shown(o));
            slot = i;
        } else if (std::regex_match(line, m, done)) {
            long &slot = finished[m[1].str()[0] - '0'];
            if (slot >= 0)
                return wrong("worker " + m[1].str() + "'s done line is printed twice" + shown(o));
            slot = i;
            if (result.empty())
                result = m[2].str();
            else if (result != m[2].str())
                return wrong("the workers' results differ: " + result + " and " + m[2].str() + shown(o));
        } else if (line != busy_closing && line.compare(0, 22, "Main: creating thread ") != 0) {
            return wrong("\"" + runner::visible(line) + "\" is not one of the program's lines" + shown(o));
        }
    }
    if (closing < 0)
        return wrong("the closing line is missing" + shown(o));
    for (long t = 0; t < 4; t++) {
        std::string n = std::to_string(t);
        if (creating[t] < 0 || starting[t] < 0 || finished[t] < 0)
            return wrong("a line of index " + n + " is missing" + shown(o));
        if (t > 0 && creating[t] < creating[t - 1])
            return wrong("the creating lines are out of order" + shown(o));
        if (closing < creating[t])
            return wrong("the closing line comes before creating line " + n + shown(o));
        if (starting[t] < creating[t])
            return wrong("worker " + n + " starts before its creating line" + shown(o));
        if (finished[t] < starting[t])
            return wrong("worker " + n + " is done before its starting line" + shown(o));
    }
    int done_before = 0;
    for (long t = 0; t < 4; t++)
        done_before += finished[t] < closing ? 1 : 0;
    return allowed(done_before == 0 ? closing_first : done_first);
}

const Kind async_canceled{
    "canceled", "thread canceled",
    "the request made at 2000 ms waited while cancellation was disabled and took effect "
    "inside pthread_setcanceltype at 5000 ms",
    true};

Verdict cancel_async(const runner::Outcome &o)
{
    Verdict v = one_of(o, {{canceled + "\n", async_canceled}});
    if (v.ok && o.program_ms() < 5000)
        return wrong("ended after " + std::to_string(o.program_ms()) +
                     " ms: the worker's 5000 ms sleep was cut short");
    return v;
}

const Kind loop_canceled_kind{
    "canceled", "both lines, in order",
    "the worker printed with cancellation disabled, then was cancelled in one of its "
    "1-ms sleeps; main's join returned and main printed its line",
    true};

Verdict cancel_loop(const runner::Outcome &o)
{
    return one_of(o, {{loop_running + "\n" + loop_canceled + "\n", loop_canceled_kind}});
}

} // namespace

const char *to_string(Cost cost)
{
    switch (cost) {
    case Cost::Quick:
        return "quick";
    case Cost::Sleeps:
        return "sleeps";
    case Cost::Computes:
        return "computes";
    }
    return "?";
}

const Kind *Program::kind(const std::string &id) const
{
    for (const auto &k : kinds)
        if (k.id == id)
            return &k;
    return nullptr;
}

std::vector<std::string> Program::must_show() const
{
    std::vector<std::string> ids;
    for (const auto &k : kinds)
        if (k.must_show)
            ids.push_back(k.id);
    return ids;
}

const std::vector<Program> &programs()
{
    static const std::vector<Program> all = {
        {"first-thread",
         "starting a thread; main returns at once, so the greeting is printed only if the thread wins the "
         "race "
         "against the end of the process",
         first_thread,
         {greeting_printed, greeting_missing},
         Cost::Quick,
         false},
        {"thread-message",
         "passing a thread an argument, a pointer to a text that it prints; main again does not wait",
         thread_message,
         {message_printed, message_missing},
         Cost::Quick,
         false},
        {"thread-exit-value",
         "getting an integer back through pthread_join, carried in the result pointer itself",
         thread_exit_value,
         {exit_value_joined},
         Cost::Quick,
         false},
        {"thread-status",
         "two ways to end with a result, returning and pthread_exit, each handing back a pointer to a static "
         "int",
         thread_status,
         {thread1_first, thread2_first},
         Cost::Quick,
         false},
        {"thread-heap-result",
         "handing back a result allocated on the heap, which outlives the thread that made it",
         thread_heap_result,
         {heap_joined},
         Cost::Quick,
         false},
        {"detach-state",
         "one attribute object starting a joinable and a detached thread; the detached one races the end of "
         "the "
         "process",
         detach_state,
         {t1_lost, t1_before, t1_after, t2_lost, t2_before, t2_after},
         Cost::Sleeps,
         false},
        {"busy-work",
         "four detached, CPU-bound threads; main ends with pthread_exit and the process lives on until the "
         "last one has exited",
         busy_work,
         {closing_first, done_first},
         Cost::Computes,
         true},
        {"cancel-async",
         "a cancellation request that waits while cancellation is disabled and takes effect the moment "
         "asynchronous cancellation is turned on",
         cancel_async,
         {async_canceled},
         Cost::Sleeps,
         false},
        {"cancel-loop",
         "deferred cancellation: a thread protects its print, then is cancelled in the next sleep of its "
         "loop",
         cancel_loop,
         {loop_canceled_kind},
         Cost::Quick,
         false},
    };
    return all;
}

const Program *find(const std::string &name)
{
    for (const auto &p : programs())
        if (p.name == name)
            return &p;
    return nullptr;
}

const Program &get(const std::string &name)
{
    const Program *p = find(name);
    if (p == nullptr)
        throw std::out_of_range("no program named " + name + " in the catalogue");
    return *p;
}

} // namespace catalogue
