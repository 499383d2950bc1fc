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
    if (verdict.ok && p->kind(verdict.kind) == nullptr)
        return {
            false, {}, "the judge of " + program + " named a kind that its catalogue lacks: " + verdict.kind};
    return verdict;
}

std::vector<std::string> lines(const std::string &out)
{
    std::vector<std::string> result;
    size_t start = 0;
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

} // namespace outcomes
