// Child processes under the scheduler (wrap_process.cpp).
#pragma once

namespace probe
{

// Under the scheduler, before the program runs: a child that a thread
// forks runs free, the scheduler stepping aside in it.
void watch_forks();

} // namespace probe
