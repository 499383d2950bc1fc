// Each thread's state in the probe (threads.h), defined in a file of its
// own: every part reads and writes it.

#include "harness/probe/reentry.h"
#include "harness/probe/threads.h"

namespace probe
{

__attribute__((tls_model("initial-exec"))) thread_local int thread_index = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t rng = 0;
__attribute__((tls_model("initial-exec"))) thread_local int current_call = -1;
__attribute__((tls_model("initial-exec"))) thread_local bool exiting = false;
__attribute__((tls_model("initial-exec"))) thread_local bool called_exit = false;
__attribute__((tls_model("initial-exec"))) thread_local int exit_status = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool known_thread = false;
__attribute__((tls_model("initial-exec"))) thread_local int quiet = 0;
__attribute__((tls_model("initial-exec"))) thread_local int in_callback = 0;
__attribute__((tls_model("initial-exec"))) thread_local void *exit_result = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local int in_probe = 0;

} // namespace probe
