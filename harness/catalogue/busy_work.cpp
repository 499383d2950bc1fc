// busy-work: its outcome kinds and the judge of a normal run.
// main ends with pthread_exit while its detached workers compute.

#include "harness/catalogue/judges.h"

#include <algorithm>
#include <iterator>
#include <regex>

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

// A required kind: if it stops turning up in enough perturbed runs, that counts against the
// program.
const Kind closing_first{
    "closing-first", "closing line before every done line",
    "main printed its closing line and ended its thread with pthread_exit while the workers "
    "computed; the process ended once the last of them had exited",
    true};
const Kind done_first{"done-first", "a done line before the closing line",
                      "a worker finished its loop before main printed its closing line", false};

Verdict judge(const runner::Outcome &o)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    Lines ls = outcomes::lines(o.out);
    // Four creating, four starting and four done lines plus the closing line make 13. As each of
    // these must also be found below, the count leaves no room for a repeated or foreign line.
    if (ls.size() != 13)
        return wrong(std::to_string(ls.size()) + " lines, not 13" + shown(o));
    // Matches a whole line such as "Thread 2 done. Result = 1.500000e+06". Group 1 is kept to 0 to
    // 3 so that it can index finished; group 2 is the result as text.
    static const std::regex done(R"(Thread ([0-3]) done\. Result = (-?[0-9]\.[0-9]{6}e[+-][0-9]{2,3}))");
    long creating[4], starting[4], finished[4];
    std::string result;
    // -1 means not seen, as it does from index_of, so one test below covers all three arrays.
    std::fill(std::begin(starting), std::end(starting), -1);
    std::fill(std::begin(finished), std::end(finished), -1);
    for (long t = 0; t < 4; t++)
        creating[t] = index_of(ls, "Main: creating thread " + std::to_string(t));
    long closing = index_of(ls, busy_closing);
    for (long i = 0; i < static_cast<long>(ls.size()); i++) {
        const std::string &line = ls[static_cast<size_t>(i)];
        std::smatch m;
        // 7 characters, one digit and 12 more make 20. Testing the size first keeps line[7] inside
        // the line.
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
            // The first done line sets the result; the later ones must equal it character for
            // character.
            if (result.empty())
                result = m[2].str();
            else if (result != m[2].str())
                return wrong("the workers' results differ: " + result + " and " + m[2].str() + shown(o));
        } else if (line != busy_closing && line.compare(0, 22, "Main: creating thread ") != 0) {
            // Creating lines pass on their prefix alone. One with index 7 would take one of the 13
            // places, so a required line is then found missing.
            return wrong("\"" + runner::visible(line) + "\" is not one of the program's lines" + shown(o));
        }
    }
    if (closing < 0)
        return wrong("the closing line is missing" + shown(o));
    for (long t = 0; t < 4; t++) {
        std::string n = std::to_string(t);
        // Presence comes before order, since a -1 would mislead the comparisons that follow.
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
    // With the closing line at index 8 and done lines at 9 to 12 the count is 0, which gives
    // closing-first; a single done line at 7 gives done-first.
    int done_before = 0;
    for (long t = 0; t < 4; t++)
        done_before += finished[t] < closing ? 1 : 0;
    return allowed(done_before == 0 ? closing_first : done_first);
}

} // namespace

Program entries::busy_work()
{
    return {
        "busy-work",
        "four detached, CPU-bound threads; main ends with pthread_exit and the process lives on until the "
        "last one has exited",
        judge,
        {closing_first, done_first},
        Cost::Computes,
        true};
}

} // namespace catalogue
