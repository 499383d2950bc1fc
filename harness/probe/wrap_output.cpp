// The output calls: puts, printf and perror, whose lines the record keeps
// with where their bytes went, and a stream's lock (flockfile,
// funlockfile), which the scheduler models.

#include "harness/probe/glibc.h"
#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace
{

// Holds a stream's lock for the wrapper of a call that writes to it, so
// that what waits in the buffer before and after the call is this thread's
// doing; released also when the thread is cancelled inside the call.
class StreamLock
{
  public:
    explicit StreamLock(FILE *stream) : stream_(stream) { real::flockfile.get()(stream_); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;
    ~StreamLock() { real::funlockfile.get()(stream_); }

  private:
    FILE *stream_;
};

// A line handed to puts, printf or perror: its text on entry; on return,
// what the call returned, how many of its bytes left the program inside
// the call, and how many wait in the buffer.
// Under the scheduler the call is a point first, which waits while another
// thread holds the stream's lock; the lock is taken only once the turn is
// given.
template <typename Body>
int printed(Call call, const Caller &caller, FILE *stream, const char *text, size_t size, bool cut, Body body)
{
    Quiet quiet_call(caller);
    Fields entry;
    entry.word(wire::field::stream, stream_word(stream));
    if (cut)
        entry.word(wire::field::cut, wire::field::yes);
    entry.text(text, size);
    const bool point = caller.scheduled();
    if (!recording() || quiet > 0) {
        if (point)
            sched::point(thread_index, sched::Op::Lock, calls[call].name, stream_index(stream));
        return body();
    }
    int outer = enter(call, entry);
    if (point)
        sched::point(thread_index, sched::Op::Lock, calls[call].name, stream_index(stream));
    StreamLock lock(stream);
    const long before = glibc::waiting(stream);
    int rc = body();
    const long after = glibc::waiting(stream);
    const long flushed = before + static_cast<long>(size) - after;
    current_call = outer;
    Fields result;
    result.number(wire::field::rc, rc)
        .number(wire::field::bytes, static_cast<long long>(size))
        .number(wire::field::flushed, flushed < 0 ? 0 : flushed)
        .number(wire::field::pending, after)
        .word(wire::field::buffering, glibc::buffering(stream));
    record(wire::event::ret, calls[call].name, result);
    return rc;
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int puts(const char *s)
{
    size_t size = std::strlen(s);
    // The text with its line end, as puts writes it.
    char text[recorded_text_size];
    size_t kept = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, s, kept);
    text[kept] = '\n';
    return printed(PUTS, Caller(__builtin_return_address(0)), stdout, text, kept + 1, kept < size,
                   [&] { return real::puts.get()(s); });
}

int printf(const char *format, ...)
{
    // The text as printf formats it, then the call itself: the arguments
    // are read twice, each time from the start.
    char text[recorded_text_size];
    int n = 0;
    va_list args;
    if (recording()) {
        va_start(args, format);
        // The analyzer loses track of va_start in a definition of printf.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    size_t size = n < 0 ? 0 : static_cast<size_t>(n);
    size_t kept = size < sizeof text ? size : sizeof text - 1;
    va_start(args, format);
    int rc = printed(PRINTF, Caller(__builtin_return_address(0)), stdout, text, kept, kept < size,
                     [&] { return real::vprintf.get()(format, args); });
    va_end(args);
    return rc;
}

void perror(const char *label)
{
    // The text that perror writes: "label: message\n", or the message alone.
    const int error = errno;
    char text[recorded_text_size];
    const char *message = strerrordesc_np(error);
    int n = 0;
    if (recording()) {
        if (message == nullptr)
            n = label != nullptr && *label != '\0'
                    ? std::snprintf(text, sizeof text, "%s: Unknown error %d\n", label, error)
                    : std::snprintf(text, sizeof text, "Unknown error %d\n", error);
        else
            n = label != nullptr && *label != '\0'
                    ? std::snprintf(text, sizeof text, "%s: %s\n", label, message)
                    : std::snprintf(text, sizeof text, "%s\n", message);
    }
    size_t size = n < 0 ? 0 : static_cast<size_t>(n);
    size_t kept = size < sizeof text ? size : sizeof text - 1;
    errno = error;
    printed(PERROR, Caller(__builtin_return_address(0)), stderr, text, kept, kept < size, [&] {
        errno = error;
        real::perror.get()(label);
        return 0;
    });
}

void flockfile(FILE *stream) noexcept
{
    const Caller caller(__builtin_return_address(0));
    Quiet quiet_call(caller);
    Fields entry;
    entry.word(wire::field::stream, stream_word(stream));
    int outer = enter(FLOCKFILE, entry);
    const bool point = caller.scheduled();
    if (point)
        sched::point(thread_index, sched::Op::Lock, calls[FLOCKFILE].name, stream_index(stream));
    real::flockfile.get()(stream);
    if (point)
        sched::locked(thread_index, stream_index(stream));
    left(FLOCKFILE, outer);
}

void funlockfile(FILE *stream) noexcept
{
    const Caller caller(__builtin_return_address(0));
    Quiet quiet_call(caller);
    Fields entry;
    entry.word(wire::field::stream, stream_word(stream));
    int outer = enter(FUNLOCKFILE, entry);
    const bool point = caller.scheduled();
    if (point)
        sched::point(thread_index, sched::Op::Go, calls[FUNLOCKFILE].name);
    real::funlockfile.get()(stream);
    if (point)
        sched::unlocked(thread_index, stream_index(stream));
    left(FUNLOCKFILE, outer);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
