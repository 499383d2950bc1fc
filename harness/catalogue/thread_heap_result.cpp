// thread-heap-result: its outcome kinds and the judge of a normal run.

#include "harness/catalogue/judges.h"

namespace catalogue
{

namespace
{

using namespace judging;
using namespace outcomes::text;

const Kind heap_joined{
    "joined", "the message, then 47",
    "the worker printed, stored 47 in a block from malloc and returned its address; main joined "
    "it and read the block",
    true};

Verdict judge(const runner::Outcome &o)
{
    // Main's line depends on the value read through the joined pointer, so any number other than
    // 47 changes the text and fails the run. With one allowed text, the order of the two lines is
    // checked too.
    return one_of(o, {{heap_message + "\n" + exit_code_47 + "\n", heap_joined}});
}

} // namespace

Program entries::thread_heap_result()
{
    return {"thread-heap-result",
            "handing back a result allocated on the heap, which outlives the thread that made it",
            judge,
            {heap_joined},
            Cost::Quick,
            false};
}

} // namespace catalogue
