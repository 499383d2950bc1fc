// What a run that went on without end kept doing: the calls that each of
// its threads repeated at the end of its record.
#pragma once

#include "harness/recording.h"

#include <string>
#include <vector>

namespace repeats
{

// "main repeats sched_yield; w1 repeats pthread_mutex_trylock(m1)": for
// each thread among the latest calls of the record, in order of thread
// number, the calls it made there, each once, in the order of their first
// appearance; empty when the record holds no call.
std::string repeated_calls(const std::vector<recording::Event> &events);

} // namespace repeats
