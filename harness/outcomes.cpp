/*
 * Finds a program's judge by name, runs it, and checks the kind it returns against the same
 * catalogue entry.
 */
#include "harness/outcomes.h"

#include "harness/catalogue.h"

namespace outcomes
{

Verdict judge(const std::string &program, const runner::Outcome &outcome)
{
    const catalogue::Program *p = catalogue::find(program);
    if (p == nullptr)
        return {false, {}, "no allowed outcomes are known for " + program};
    Verdict verdict = p->judge(outcome);
    // A verdict that is not ok skips this check and keeps its own reason.
    if (verdict.ok && p->kind(verdict.kind) == nullptr)
        return {
            false, {}, "the judge of " + program + " named a kind that its catalogue lacks: " + verdict.kind};
    return verdict;
}

} // namespace outcomes
