// first-thread: its outcome kinds and the judge of a normal run.
// main returns without waiting, so the greeting shows only when the worker
// prints before the process ends.

#include "harness/catalogue/judges.h"

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

const Kind greeting_printed{"printed", "greeting printed", "the worker printed its line before main returned",
                            true};
const Kind greeting_missing{"missing", "greeting missing", "main returned first; the worker never printed",
                            true};

Verdict judge(const runner::Outcome &o)
{
    return one_of(o, {{greeting + "\n", greeting_printed}, {"", greeting_missing}});
}

} // namespace

Program entries::first_thread()
{
    return {"first-thread",
            "starting a thread; main returns at once, so the greeting is printed only if the thread wins the "
            "race "
            "against the end of the process",
            judge,
            {greeting_printed, greeting_missing},
            Cost::Quick,
            false};
}

} // namespace catalogue
