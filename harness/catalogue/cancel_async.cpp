// cancel-async: its outcome kinds and the judge of a normal run.

#include "harness/catalogue/judges.h"

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

const Kind async_canceled{
    "canceled", "thread canceled",
    "the request made at 2000 ms waited while cancellation was disabled and took effect "
    "inside pthread_setcanceltype at 5000 ms",
    true};

Verdict judge(const runner::Outcome &o)
{
    // The text alone cannot tell when the request took effect, so a matching run must also pass
    // the time check below.
    Verdict v = one_of(o, {{canceled + "\n", async_canceled}});
    // Testing v.ok first keeps the reason of a run that has already failed. A run of 4990 ms is
    // wrong even with the right text, while one of exactly 5000 ms passes.
    if (v.ok && o.program_ms() < 5000)
        return wrong("ended after " + std::to_string(o.program_ms()) +
                     " ms: the worker's 5000 ms sleep was cut short");
    return v;
}

} // namespace

Program entries::cancel_async()
{
    return {"cancel-async",
            "a cancellation request that waits while cancellation is disabled and takes effect the moment "
            "asynchronous cancellation is turned on",
            judge,
            {async_canceled},
            Cost::Sleeps,
            false};
}

} // namespace catalogue
