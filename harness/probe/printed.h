// The pattern of the output calls (wrap_output*.cpp): a line handed to a
// stream or written to a descriptor, recorded with its text on entry and,
// on return, with where its bytes went. A wrapper forwards to the C
// library's own function, whose inner calls stay inside the library and
// never come back through these wrappers.
#pragma once

#include "harness/probe/glibc.h"
#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <sys/uio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace probe
{

// Holds a stream's lock for the wrapper of a call that writes to it, so
// that what waits in the buffer before and after the call is this thread's
// doing; released also when the thread is cancelled inside the call.
class StreamLock
{
  public:
    StreamLock(FILE *stream, bool take) : stream_(take ? stream : nullptr)
    {
        if (stream_ != nullptr)
            real::flockfile.get()(stream_);
    }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;
    ~StreamLock()
    {
        if (stream_ != nullptr)
            real::funlockfile.get()(stream_);
    }

  private:
    FILE *stream_;
};

// The text of a line as the record keeps it: its first bytes, and its
// whole size.
struct Text {
    char bytes[recorded_text_size];
    size_t kept = 0;
    size_t size = 0;
    bool cut() const { return kept < size; }

    // Bytes handed as they are.
    void add(const void *data, size_t n)
    {
        const size_t room = sizeof bytes - kept;
        const size_t taken = n < room ? n : room;
        if (taken > 0)
            std::memcpy(bytes + kept, data, taken);
        kept += taken;
        size += n;
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    // The text as a format makes it, from a copy of the arguments.
    void format(const char *fmt, va_list args)
    {
        va_list copy;
        va_copy(copy, args);
        // The analyzer loses track of a va_list handed to a definition of
        // vprintf and its kin.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        took(std::vsnprintf(bytes, sizeof bytes, fmt, copy));
        va_end(copy);
    }
    // The count that snprintf returned for what it wrote into bytes.
    void took(int n)
    {
        size = n < 0 ? 0 : static_cast<size_t>(n);
        kept = size < sizeof bytes ? size : sizeof bytes - 1;
    }
    // The bytes of a gathered write, one piece after another.
    void gather(const iovec *pieces, int count)
    {
        for (int i = 0; i < count; i++)
            add(pieces[i].iov_base, pieces[i].iov_len);
    }
};

// A line handed to a stream: its text on entry; on return, what the call
// returned, how many of its bytes left the program inside the call, and
// how many wait in the buffer.
// Under the scheduler the call is a point first, which waits while another
// thread holds the stream's lock; the lock is taken only once the turn is
// given. An _unlocked call takes no lock and waits for none: the program
// holds the lock itself, or goes without.
template <typename Body>
auto printed(Call call, const Caller &caller, FILE *stream, bool locks, const Text &text, Body body)
    -> decltype(body())
{
    Quiet quiet_call(caller);
    const bool point = caller.scheduled();
    const sched::Op op = locks ? sched::Op::Lock : sched::Op::Go;
    if (!recording() || quiet > 0) {
        if (point)
            sched::point(thread_index, op, calls[call].name, stream_index(stream));
        return body();
    }
    Fields entry;
    entry.word(wire::field::stream, stream_word(stream));
    if (text.cut())
        entry.word(wire::field::cut, wire::field::yes);
    entry.text(text.bytes, text.kept);
    int outer = enter(call, entry);
    if (point)
        sched::point(thread_index, op, calls[call].name, stream_index(stream));
    StreamLock lock(stream, locks);
    const long before = glibc::waiting(stream);
    auto rc = body();
    const long after = glibc::waiting(stream);
    const long flushed = before + static_cast<long>(text.size) - after;
    current_call = outer;
    Fields result;
    result.number(wire::field::rc, static_cast<long long>(rc))
        .number(wire::field::bytes, static_cast<long long>(text.size))
        .number(wire::field::flushed, flushed < 0 ? 0 : flushed)
        .number(wire::field::pending, after)
        .word(wire::field::buffering, glibc::buffering(stream));
    record(wire::event::ret, calls[call].name, result);
    return rc;
}

// The record's word for a descriptor (fd0 ... fd9, fd beyond).
const char *descriptor_word(int fd);

// A line written to a descriptor, past any stream's buffer: its bytes
// leave the program inside the call, as many as it returns.
template <typename Body>
auto written(Call call, const Caller &caller, int fd, const Text &text, Body body) -> decltype(body())
{
    Quiet quiet_call(caller);
    const bool point = caller.scheduled();
    if (!recording() || quiet > 0) {
        if (point)
            sched::point(thread_index, sched::Op::Go, calls[call].name);
        return body();
    }
    Fields entry;
    entry.word(wire::field::stream, descriptor_word(fd));
    if (text.cut())
        entry.word(wire::field::cut, wire::field::yes);
    entry.text(text.bytes, text.kept);
    int outer = enter(call, entry);
    if (point)
        sched::point(thread_index, sched::Op::Go, calls[call].name);
    auto rc = body();
    const int error = errno;
    current_call = outer;
    Fields result;
    result.number(wire::field::rc, static_cast<long long>(rc))
        .number(wire::field::bytes, static_cast<long long>(text.size))
        .number(wire::field::flushed, rc > 0 ? static_cast<long long>(rc) : 0)
        .number(wire::field::pending, 0)
        .word(wire::field::buffering, "none");
    record(wire::event::ret, calls[call].name, result);
    errno = error;
    return rc;
}

} // namespace probe
