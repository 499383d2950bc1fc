#include "harness/shallow.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

namespace explorer
{

namespace
{

bool has(const Result &r, Cut cut)
{
    return std::find(r.cuts.begin(), r.cuts.end(), cut) != r.cuts.end();
}

// The cuts of both, each once, in the order of the enumeration; but for
// the bound's own, which the bounds reached say.
void merge_cuts(Result &into, const Result &from)
{
    std::set<Cut> cuts(into.cuts.begin(), into.cuts.end());
    for (Cut cut : from.cuts)
        if (cut != Cut::Preemptions)
            cuts.insert(cut);
    into.cuts.assign(cuts.begin(), cuts.end());
}

class ShallowFirst : public Strategy
{
  public:
    ShallowFirst(std::unique_ptr<Strategy> full, Bounded bounded)
        : full_(std::move(full)), bounded_(std::move(bounded))
    {
    }

    std::string describe() const override { return full_->describe(); }

    Result search(const Runner &run, const Visit &visit, const Control &control) const override
    {
        if (control.max_schedules <= 0)
            return full_->search(run, visit, control);
        Control first = control;
        first.max_schedules = std::max(1L, control.max_schedules / 2);
        tell(control, "every schedule");
        Result result = full_->search(run, visit, first);
        if (!has(result, Cut::MaxSchedules) || has(result, Cut::Stopped) || has(result, Cut::Found))
            return result;
        result.full_schedules = result.schedules;
        result.limit = control.max_schedules;
        long used = result.schedules;
        for (int bound = 0; used < control.max_schedules; bound++) {
            tell(control, "at most " + std::to_string(bound) + (bound == 1 ? " preemption" : " preemptions"));
            const Step step = search_bound(run, visit, control, bound, control.max_schedules - used);
            used += step.result.schedules;
            result.schedules += step.fresh;
            result.repeated += step.result.schedules - step.fresh;
            merge_cuts(result, step.result);
            if (has(step.result, Cut::Stopped) || has(step.result, Cut::Found))
                break;
            if (has(step.result, Cut::MaxSchedules)) {
                result.bound_cut = bound;
                break;
            }
            result.bounded_complete = bound;
            if (step.result.left_out == 0) {
                // Nothing beyond this bound: every schedule has been tried.
                result.cuts.erase(std::remove(result.cuts.begin(), result.cuts.end(), Cut::MaxSchedules),
                                  result.cuts.end());
                break;
            }
        }
        // The limit reached just as a bound completed cuts the next one
        // before its first run.
        if (has(result, Cut::MaxSchedules) && result.bound_cut < 0 && !has(result, Cut::Stopped) &&
            !has(result, Cut::Found))
            result.bound_cut = result.bounded_complete + 1;
        result.left_out = 0;
        result.complete = result.cuts.empty();
        if (!has(result, Cut::MaxSchedules))
            result.limit = 0;
        return result;
    }

  private:
    struct Step {
        Result result;
        long fresh = 0; // runs with exactly the bound's preemptions: not seen at a lower bound
    };

    static void tell(const Control &control, const std::string &what)
    {
        if (control.searching)
            control.searching(what);
    }

    // One bound searched in full, within budget. A run with fewer
    // preemptions than the bound is equivalent to a schedule of a lower
    // bound's search and is not reported again.
    Step search_bound(const Runner &run, const Visit &visit, const Control &control, int bound,
                      long budget) const
    {
        Step step;
        const Visit fresh = [&](const schedule::Plan &plan, const schedule::Run &r) {
            if (!r.mismatched() && schedule::preemptions(r.choices) < bound)
                return true;
            step.fresh++;
            return visit(plan, r);
        };
        Control within = control;
        within.max_schedules = budget;
        step.result = bounded_(bound)->search(run, fresh, within);
        return step;
    }

    std::unique_ptr<Strategy> full_;
    Bounded bounded_;
};

} // namespace

std::unique_ptr<Strategy> shallow_first(std::unique_ptr<Strategy> full, Bounded bounded)
{
    if (!bounded)
        bounded = [](int bound) { return exhaustive(bound); };
    return std::make_unique<ShallowFirst>(std::move(full), std::move(bounded));
}

} // namespace explorer
