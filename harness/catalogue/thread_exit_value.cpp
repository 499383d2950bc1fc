// thread-exit-value: its outcome kinds and the judge of a normal run.

#include "harness/catalogue/judges.h"

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

const Kind exit_value_joined{
    "joined", "the message, then 33 twice",
    "the worker printed its lines and returned 33 in its result pointer; main joined it "
    "and printed the 33 it got back",
    true};

Verdict judge(const runner::Outcome &o)
{
    // The worker and main print the same text for 33, so the judge cannot tell whose line is
    // whose. It needs both: a run with the line only once fails, as would one where main got
    // another value back.
    return one_of(o, {{message_line + "\n" + exit_code_33 + "\n" + exit_code_33 + "\n", exit_value_joined}});
}

} // namespace

Program entries::thread_exit_value()
{
    return {"thread-exit-value",
            "getting an integer back through pthread_join, carried in the result pointer itself",
            judge,
            {exit_value_joined},
            Cost::Quick,
            false};
}

} // namespace catalogue
