// PROBE_SCHEDULE read into the scheduler's entries (scheduler.h), by the
// one reader of the schedule's text (schedule_text.h).

#include "harness/probe/schedule_text.h"
#include "harness/probe/scheduler.h"

namespace sched
{

// Returns the number of entries written to out, or -1 with *error set; by then out may already
// hold the earlier words. Null text gives 0. "main,w2*3" gives 0, 2, 2, 2 and returns 4.
int parse_schedule(const char *text, int *out, int capacity, const char **error)
{
    int n = 0;
    const char *too = nullptr;
    const char *begin = nullptr;
    const char *end = nullptr;
    const auto read = schedule_text::parse(
        text,
        [&](const schedule_text::Word &w) {
            if (w.thread >= max_threads) {
                too = "a thread number in the schedule is too large";
                return false;
            }
            // Tested before the copies are written, so a repeat never runs past out; a schedule of
            // exactly capacity entries still fits.
            if (n + w.repeat > capacity) {
                too = "the schedule is too long";
                return false;
            }
            for (long r = 0; r < w.repeat; r++)
                out[n++] = w.thread | (w.signal ? signal_entry : 0);
            return true;
        },
        &begin, &end);
    switch (read) {
    case schedule_text::Error::None:
        break;
    case schedule_text::Error::NotAThread:
        *error = "the schedule names something other than main, w1, w2, ...";
        return -1;
    case schedule_text::Error::BadRepeat:
        *error = "a repetition in the schedule is not a positive number";
        return -1;
    }
    // A sink that stops early leaves read at Error::None, so its refusal shows only here.
    if (too != nullptr) {
        *error = too;
        return -1;
    }
    return n;
}

} // namespace sched
