// thread-message: its outcome kinds and the judge of a normal run.
// main returns without waiting, as in first-thread.

#include "harness/catalogue/judges.h"

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

const Kind message_printed{"printed", "line printed",
                           "the worker printed the text it was handed before main returned", true};
const Kind message_missing{"missing", "line missing", "main returned first; the worker never printed", true};

Verdict judge(const runner::Outcome &o)
{
    return one_of(o, {{message_line + "\n", message_printed}, {"", message_missing}});
}

} // namespace

Program entries::thread_message()
{
    return {"thread-message",
            "passing a thread an argument, a pointer to a text that it prints; main again does not wait",
            judge,
            {message_printed, message_missing},
            Cost::Quick,
            false};
}

} // namespace catalogue
