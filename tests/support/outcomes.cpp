/*
 * Decides whether a finished run is one of a named program's allowed outcomes, and which one.
 * judge() looks the name up in the table that judges() builds and hands the run to the function
 * found there. That function first refuses a run that did not end cleanly, then compares standard
 * output with fixed texts or, where threads interleave, checks the order of its lines. programs()
 * takes its names from the same table, while expected_kinds() keeps its own map, whose strings
 * must equal the kinds that the judging functions return.
 */
#include "outcomes.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>

namespace outcomes
{

namespace
{

using namespace text;
using Lines = std::vector<std::string>;

Verdict allowed(std::string kind)
{
    return {true, std::move(kind), {}};
}
Verdict wrong(std::string why)
{
    return {false, {}, std::move(why)};
}

// Every program ends with status 0 and writes nothing on standard error on
// a normal run.
std::string clean_exit(const runner::Outcome &o)
{
    // The first check that fails gives the message, so a run that timed out is reported as such
    // whatever status it also has. An empty string means that the run was clean.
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
Verdict one_of(const runner::Outcome &o, const std::vector<std::pair<std::string, std::string>> &texts)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    // The comparison covers the whole output, final line end included, so a line cut short matches
    // nothing. An empty text in the list is how a program is allowed to print nothing.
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

Verdict first_thread(const runner::Outcome &o)
{
    return one_of(o, {{greeting + "\n", "greeting printed"}, {"", "greeting missing"}});
}

Verdict thread_message(const runner::Outcome &o)
{
    return one_of(o, {{message_line + "\n", "line printed"}, {"", "line missing"}});
}

Verdict thread_exit_value(const runner::Outcome &o)
{
    return one_of(o, {{message_line + "\n" + exit_code_33 + "\n" + exit_code_33 + "\n", "joined"}});
}

Verdict thread_status(const runner::Outcome &o)
{
    // Both status lines follow the two threads' lines in either order, so just the first two lines
    // may swap.
    const std::string tail = "Status1: 0\nStatus2: 4\n";
    return one_of(o, {{"Thread 1\nThread 2\n" + tail, "Thread 1 first"},
                      {"Thread 2\nThread 1\n" + tail, "Thread 2 first"}});
}

Verdict thread_heap_result(const runner::Outcome &o)
{
    return one_of(o, {{heap_message + "\n" + exit_code_47 + "\n", "joined"}});
}

Verdict detach_state(const runner::Outcome &o)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    if (o.wall_ms() < 2000)
        return wrong("ended after " + std::to_string(o.wall_ms()) + " ms, before the 2000 ms sleep");
    Lines ls = lines(o.out);
    // Repeats are refused first because index_of() sees just the first copy and the count of lines
    // below relies on distinct lines.
    for (const auto &line : ls)
        if (std::count(ls.begin(), ls.end(), line) > 1)
            return wrong("\"" + runner::visible(line) + "\" is printed more than once" + shown(o));
    const Lines must = {thread1_start, thread1_end, thread2_start, main_end};
    for (const auto &line : must)
        if (index_of(ls, line) < 0)
            return wrong("\"" + line + "\" is missing" + shown(o));
    // Four lines are required and Thread_2's last one is optional. With repeats excluded, an equal
    // count proves that no foreign line is present: four required lines plus a fragment ending in
    // "\\<cut>" make 5 where 4 are expected.
    size_t expected = must.size() + (index_of(ls, thread2_end) >= 0 ? 1 : 0);
    if (ls.size() != expected)
        return wrong("a line is cut short or not one of the program's" + shown(o));
    long a1 = index_of(ls, thread1_start), b1 = index_of(ls, thread1_end);
    long a2 = index_of(ls, thread2_start), b2 = index_of(ls, thread2_end);
    long fin = index_of(ls, main_end);
    if (!(a1 < b1 && b1 < fin))
        return wrong("Thread_1's lines and main's line are out of order" + shown(o));
    // b2 is -1 when Thread_2's last line was lost, which is allowed, so the order is tested only
    // when the line exists.
    if (b2 >= 0 && b2 < a2)
        return wrong("\"Thread_2 termine.\" comes before \"Thread_2 en cours...\"" + shown(o));
    // Two starting orders times three fates of Thread_2's last line (lost, before or after main's
    // line) give six possible kinds.
    std::string kind = a1 < a2 ? "Thread_1 starts first" : "Thread_2 starts first";
    if (b2 < 0)
        kind += ", Thread_2 termine. lost";
    else
        kind += b2 < fin ? ", Thread_2 termine. before main's line" : ", Thread_2 termine. after main's line";
    return allowed(kind);
}

Verdict busy_work(const runner::Outcome &o)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    Lines ls = lines(o.out);
    // Four creating, four starting and four done lines plus the closing line make 13.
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
    // This pass records where each worker's lines stand and refuses repeats and foreign lines. A
    // creating line is checked here by its prefix alone: a repeat or a wrong index uses up one of
    // the 13 places, so some required line is then found missing below.
    for (long i = 0; i < static_cast<long>(ls.size()); i++) {
        const std::string &line = ls[static_cast<size_t>(i)];
        std::smatch m;
        // "Thread " and a digit take 8 characters and " starting..." takes 12, hence 20, with the
        // index at position 7.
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
            // The first done line sets the result and the later ones must show the same digits;
            // they are compared as text, not as numbers.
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
    // Missing lines are ruled out first for each index, so the comparisons after that work on real
    // positions. Nothing ties a worker's starting line to the closing line: it may come after it.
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
    return allowed(done_before == 0 ? "closing line before every done line"
                                    : "a done line before the closing line");
}

Verdict cancel_async(const runner::Outcome &o)
{
    Verdict v = one_of(o, {{canceled + "\n", "canceled"}});
    // The time is checked only on an accepted run, so that an earlier reason for refusal is kept.
    if (v.ok && o.wall_ms() < 5000)
        return wrong("ended after " + std::to_string(o.wall_ms()) +
                     " ms: the worker's 5000 ms sleep was cut short");
    return v;
}

Verdict cancel_loop(const runner::Outcome &o)
{
    return one_of(o, {{loop_running + "\n" + loop_canceled + "\n", "canceled"}});
}

using Judge = std::function<Verdict(const runner::Outcome &)>;

// Built on the first call. The order of the entries is the order that programs() reports.
const std::vector<std::pair<std::string, Judge>> &judges()
{
    static const std::vector<std::pair<std::string, Judge>> all = {
        {"first-thread", first_thread},
        {"thread-message", thread_message},
        {"thread-exit-value", thread_exit_value},
        {"thread-status", thread_status},
        {"thread-heap-result", thread_heap_result},
        {"detach-state", detach_state},
        {"busy-work", busy_work},
        {"cancel-async", cancel_async},
        {"cancel-loop", cancel_loop},
    };
    return all;
}

} // namespace

std::vector<std::string> lines(const std::string &out)
{
    std::vector<std::string> result;
    size_t start = 0;
    // "a\nb" gives "a" and "b\\<cut>", "a\n" gives just "a", and empty output gives no lines. A
    // blank line is kept as an empty string.
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(out.substr(start) + "\\<cut>");
            break;
        }
        result.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

Verdict judge(const std::string &program, const runner::Outcome &outcome)
{
    for (const auto &[name, judge_one] : judges())
        if (name == program)
            return judge_one(outcome);
    // An unknown name is a refusal with a reason, not an exception.
    return wrong("no allowed outcomes are known for " + program);
}

const std::vector<std::string> &programs()
{
    static const std::vector<std::string> names = [] {
        std::vector<std::string> n;
        for (const auto &entry : judges())
            n.push_back(entry.first);
        return n;
    }();
    return names;
}

// A program without an entry, such as detach-state, gives an empty list. For busy-work just one of
// the two allowed kinds is listed.
std::vector<std::string> expected_kinds(const std::string &program)
{
    static const std::map<std::string, std::vector<std::string>> kinds = {
        {"first-thread", {"greeting printed", "greeting missing"}},
        {"thread-message", {"line printed", "line missing"}},
        {"thread-exit-value", {"joined"}},
        {"thread-status", {"Thread 1 first", "Thread 2 first"}},
        {"thread-heap-result", {"joined"}},
        {"busy-work", {"closing line before every done line"}},
        {"cancel-async", {"canceled"}},
        {"cancel-loop", {"canceled"}},
    };
    auto it = kinds.find(program);
    return it == kinds.end() ? std::vector<std::string>{} : it->second;
}

} // namespace outcomes
