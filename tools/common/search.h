// The search of a program's schedules that explore makes by default, and
// that timeline --until makes when chance gives no run of the kind: every
// schedule, up to a limit far above what the trees of the catalogue's
// programs hold (when the limit cuts it, the shallow schedules first:
// harness/shallow.h); and, for a program that computes, whose tree holds far
// more schedules than a minute allows (busy-work's runs each cost a
// quarter of a second of processor time, one thread at a time), a bounded
// search by PCT.
#pragma once

#include "harness/catalogue.h"
#include "harness/explorer.h"

#include <memory>

namespace common
{

// The bounded search's depth and number of runs.
constexpr int default_pct_depth = 2;
constexpr int default_pct_runs = 40;
// What a search tries at most by default.
constexpr long default_max_schedules = 20000;

// Whether the program (null: one outside the catalogue) gets the bounded
// search by default: it computes.
bool bounded_by_default(const catalogue::Program *program);

// The default search of the program: PCT with the default depth and runs,
// seeded so, when it is bounded by default; else every schedule.
std::unique_ptr<explorer::Strategy> default_search(const catalogue::Program *program,
                                                   unsigned long long seed);

} // namespace common
