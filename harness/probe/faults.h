// Fault injection (PROBE_FAIL) and the perturbing delays (PROBE_SEED).
#pragma once

#include "harness/probe/calls.h"
#include "harness/probe/settings.h"

#include <cstdint>

namespace probe
{

// The fault that this call of the program's is to suffer, or null to let
// it through. own: the program made the call itself (intercept.h).
const Fault *fault_for(wire::Call call, bool own);

// The start of thread index's random stream for a seed: the seed alone
// fixes a run's delays, and no two threads or seeds share a stream.
uint64_t stream_start(uint64_t seed, int index);

// With PROBE_SEED: a random short delay, recorded as the probe's own call.
void perturb();

} // namespace probe
