// A search that falls back on the shallow schedules first: the default
// exhaustive search of a program, and when the limit on schedules cuts it,
// preemption bounding in increasing order (as CHESS searches: Musuvathi and
// Qadeer, "Iterative context bounding for systematic testing of
// multithreaded programs", PLDI 2007). Most faults of a program need a few
// preemptions at most, and a search with a small bound is far smaller than
// the whole tree.
//
// The full search gets the first half of the limit. Then bound 0, 1, 2, ...
// are each searched in full by the bounded search given (so that a bound
// that completes has tried a schedule equivalent to each one with at most
// that many preemptions), within what is left of the limit. A bound that
// leaves nothing out has searched the whole tree: the search is then
// complete. A run of a bound with fewer preemptions than it is equivalent
// to a schedule that a lower bound tried, so its outcome is known: it is
// not reported again, and counted apart (Result::repeated).
#pragma once

#include "harness/explorer.h"

#include <functional>
#include <memory>

namespace explorer
{

// The search of the schedules with at most a number of preemptions.
using Bounded = std::function<std::unique_ptr<Strategy>(int max_preemptions)>;

// full is the search tried first; its description is the fallback's.
// bounded searches each bound (by default explorer::exhaustive).
std::unique_ptr<Strategy> shallow_first(std::unique_ptr<Strategy> full, Bounded bounded = {});

} // namespace explorer
