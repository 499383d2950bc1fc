// The run in the Trace Event Format, which Perfetto UI and chrome://tracing
// open: one track per thread, named by metadata events; each thread's life,
// and its blocking calls (joins, sleeps, locks, the probe's delays), as
// complete events; the other calls, each line printed and each moment its
// bytes left the program as instant events with their details in args; and
// a flow from each pthread_cancel to the call where it struck.
#pragma once

#include "harness/recording.h"

#include <string>

namespace trace_json
{

std::string render(const recording::Timeline &timeline, const std::string &program);

} // namespace trace_json
