// Signals: what a handler's calls may and may not do inside the probe.

#include "harness/probe/intercept.h"
#include "harness/probe/reentry.h"
#include "harness/probe/settings.h"

namespace probe
{

namespace
{

__attribute__((tls_model("initial-exec"))) thread_local bool reentry_noted = false;

} // namespace

void note_reentered(const void * /*return_address*/)
{
    if (!sched::on() || reentry_noted)
        return;
    reentry_noted = true;
    if (!recording() || !known_thread)
        return;
    // Written whether or not the interrupted call was a quiet one.
    Line line;
    line.number(record_time()).add(' ').thread(thread_index).add(' ').add(wire::event::unseen);
    line.add(' ').add(wire::event::signal).add(' ').add(wire::field::how).add("=reentered");
    line.write_to(config.record_fd);
}

} // namespace probe
