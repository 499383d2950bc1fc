// Fault injection and the perturbing delays.

#include "harness/probe/faults.h"
#include "harness/probe/raw.h"

#include "harness/probe/intercept.h"
#include "harness/probe/mix.h"
#include "harness/probe/real.h"
#include "harness/probe/record.h"
#include "harness/probe/threads.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

namespace probe
{

namespace
{

// How often the program has made each call that can be made to fail.
std::atomic<long> call_counts[wire::failing_calls];

uint64_t next_random()
{
    return mixer::next(rng);
}

} // namespace

// Counts one call at a time, from 1, and only the program's own calls while faults are configured:
// a fault with nth 3 strikes the third such call. The atomic increment gives concurrent callers
// different numbers; if two entries match, the first in the list wins.
const Fault *fault_for(wire::Call call, bool own)
{
    if (config.fault_count == 0 || !own)
        return nullptr;
    long nth = ++call_counts[call];
    for (int i = 0; i < config.fault_count; i++)
        if (config.faults[i].call == call && config.faults[i].nth == nth)
            return &config.faults[i];
    return nullptr;
}

uint64_t stream_start(uint64_t seed, int index)
{
    using mixer::golden_gamma;
    using mixer::mix;
    // The seed is mixed before the index joins it: with a plain sum, seed 1 with index 2 would
    // start the same stream as seed 2 with index 1.
    return mix(mix(seed + golden_gamma) ^ (static_cast<uint64_t>(index) + golden_gamma));
}

void perturb()
{
    if (!config.perturb || config.max_delay_ns <= 0)
        return;
    // Both ends are possible: a maximum of 1000 gives 0 to 1000. It is drawn even for a yield, so
    // the kind picked does not change how many numbers a delay consumes.
    long ns = static_cast<long>(next_random() % static_cast<uint64_t>(config.max_delay_ns + 1));
    Delay delay = config.delay;
    // Settled before the details are written, so the record names the delay taken.
    if (delay == Delay::Mix)
        delay = static_cast<Delay>(next_random() % 3);
    Fields details;
    details.word(wire::field::kind, delay_names[static_cast<int>(delay)]);
    if (delay != Delay::Yield)
        details.number(wire::field::ns, ns);
    int outer = enter(wire::DELAY, details);
    switch (delay) {
    case Delay::Spin: {
        long long until = now_ns() + ns;
        while (now_ns() < until) {
        }
        break;
    }
    case Delay::Yield:
        raw::call(SYS_sched_yield);
        break;
    case Delay::Sleep: {
        // nanosleep is a cancellation point; the program must not gain one.
        int old = 0;
        real::setcancelstate.get()(PTHREAD_CANCEL_DISABLE, &old);
        timespec ts{ns / 1000000000L, ns % 1000000000L};
        real::nanosleep.get()(&ts, nullptr);
        // Restores the earlier state, so a thread that had cancellation disabled keeps it so.
        real::setcancelstate.get()(old, nullptr);
        break;
    }
    case Delay::Mix:
    case Delay::COUNT:
        break;
    }
    current_call = outer;
    record(wire::event::ret, wire::calls[wire::DELAY].name);
}

} // namespace probe
