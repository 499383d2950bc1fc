// detach-state: its outcome kinds and the judge of a normal run.

#include "harness/catalogue/judges.h"

#include <algorithm>

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

// Its kinds: which worker printed its first line first, and what became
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

Verdict judge(const runner::Outcome &o)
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

} // namespace

Program entries::detach_state()
{
    return {
        "detach-state",
        "one attribute object starting a joinable and a detached thread; the detached one races the end of "
        "the "
        "process",
        judge,
        {t1_lost, t1_before, t1_after, t2_lost, t2_before, t2_after},
        Cost::Sleeps,
        false};
}

} // namespace catalogue
