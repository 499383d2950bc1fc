/*
 * Chooses how a program's schedules are searched, from its cost in the catalogue.
 */
#include "search.h"

#include "harness/shallow.h"

namespace common
{

bool bounded_by_default(const catalogue::Program *program)
{
    return program != nullptr && program->cost == catalogue::Cost::Computes;
}

std::unique_ptr<explorer::Strategy> default_search(const catalogue::Program *program, unsigned long long seed)
{
    // Only the bounded search uses the seed; a null program takes the exhaustive one.
    if (bounded_by_default(program))
        return explorer::pct(default_pct_depth, default_pct_runs, seed);
    return explorer::shallow_first(explorer::exhaustive());
}

} // namespace common
