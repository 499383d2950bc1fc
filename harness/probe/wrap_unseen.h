// Threads started outside the schedule (wrap_unseen.cpp).
#pragma once

namespace probe
{

// Under the scheduler, records that a thread was started outside it: via
// names how ("clone", "pthread_create"), and the library that holds
// return_address, the caller's, is named with it. A sanitizer runtime's
// threads are not recorded.
void note_unseen_thread(const void *return_address, const char *via);

} // namespace probe
