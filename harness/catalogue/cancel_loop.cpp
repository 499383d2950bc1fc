// cancel-loop: its outcome kinds and the judge of a normal run.

#include "harness/catalogue/judges.h"

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

const Kind loop_canceled_kind{
    "canceled", "both lines, in order",
    "the worker printed with cancellation disabled, then was cancelled in one of its "
    "1-ms sleeps; main's join returned and main printed its line",
    true};

Verdict judge(const runner::Outcome &o)
{
    // The whole output is compared as one text, so a missing, repeated or swapped line fails
    // without a check of its own. How often the worker's loop went round before the cancellation
    // leaves no trace here and is not judged.
    return one_of(o, {{loop_running + "\n" + loop_canceled + "\n", loop_canceled_kind}});
}

} // namespace

Program entries::cancel_loop()
{
    return {"cancel-loop",
            "deferred cancellation: a thread protects its print, then is cancelled in the next sleep of its "
            "loop",
            judge,
            {loop_canceled_kind},
            Cost::Quick,
            false};
}

} // namespace catalogue
