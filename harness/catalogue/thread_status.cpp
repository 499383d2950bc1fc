// thread-status: its outcome kinds and the judge of a normal run.

#include "harness/catalogue/judges.h"

namespace catalogue
{

namespace
{

using namespace judging;

const Kind thread1_first{"t1-first", "Thread 1 first",
                         "the first worker printed before the second; main joined both and printed 0 and 4",
                         true};
const Kind thread2_first{
    "t2-first", "Thread 2 first",
    "the second worker overtook the first and printed first; main still joined the first "
    "worker first, then printed 0 and 4",
    true};

Verdict judge(const runner::Outcome &o)
{
    // Both allowed texts share this tail because main prints the statuses only after joining both
    // workers. Only the two lines before it can swap.
    const std::string tail = "Status1: 0\nStatus2: 4\n";
    // "Thread 2\nThread 1\n" with the tail gives t2-first; a status line between the workers'
    // lines matches neither text and is wrong.
    return one_of(
        o, {{"Thread 1\nThread 2\n" + tail, thread1_first}, {"Thread 2\nThread 1\n" + tail, thread2_first}});
}

} // namespace

Program entries::thread_status()
{
    return {
        "thread-status",
        "two ways to end with a result, returning and pthread_exit, each handing back a pointer to a static "
        "int",
        judge,
        {thread1_first, thread2_first},
        Cost::Quick,
        false};
}

} // namespace catalogue
