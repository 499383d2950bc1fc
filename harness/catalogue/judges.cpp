/*
 * Turns a finished run into a verdict for the programs' judges. A run must first have ended
 * cleanly; then its output is matched against fixed texts, and a failure carries its reason with
 * the output added.
 */
#include "harness/catalogue/judges.h"

#include <algorithm>

namespace catalogue::judging
{

Verdict allowed(const Kind &kind)
{
    return {true, kind.id, {}};
}
Verdict wrong(std::string why)
{
    return {false, {}, std::move(why)};
}

std::string clean_exit(const runner::Outcome &o)
{
    // The first fault found is the one reported, so a timeout hides the exit status and any error
    // output.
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

Verdict one_of(const runner::Outcome &o, const std::vector<std::pair<std::string, const Kind &>> &texts)
{
    if (auto why = clean_exit(o); !why.empty())
        return wrong(why + shown(o));
    // Only an exact match counts, down to the final newline.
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

} // namespace catalogue::judging
