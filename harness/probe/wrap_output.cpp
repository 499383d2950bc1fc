// The output calls, whose lines the record keeps with where their bytes
// went (printed.h): puts, printf and perror, the other stream calls and
// the fortified formatted ones, write and writev on any descriptor, and a
// stream's flush (fflush, fflush_unlocked), which hands no bytes of its own;
// and a stream's lock (flockfile, funlockfile), which the scheduler
// models. The calls that glibc's headers define inline when optimising
// are in wrap_output_inline.cpp.

#include "harness/probe/glibc.h"
#include "harness/probe/intercept.h"
#include "harness/probe/printed.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(const char *, FILE *)> fputs{"fputs"};
Real<int (*)(int, FILE *)> fputc{"fputc"};
Real<int (*)(int, FILE *)> putc{"putc"};
Real<size_t (*)(const void *, size_t, size_t, FILE *)> fwrite{"fwrite"};
Real<int (*)(FILE *, const char *, va_list)> vfprintf{"vfprintf"};
Real<int (*)(int, const char *, va_list)> vdprintf{"vdprintf"};
Real<int (*)(const char *, FILE *)> fputs_unlocked{"fputs_unlocked"};
Real<size_t (*)(const void *, size_t, size_t, FILE *)> fwrite_unlocked{"fwrite_unlocked"};
Real<int (*)(int, const char *, va_list)> vprintf_chk{"__vprintf_chk"};
Real<int (*)(FILE *, int, const char *, va_list)> vfprintf_chk{"__vfprintf_chk"};
Real<int (*)(int, int, const char *, va_list)> vdprintf_chk{"__vdprintf_chk"};
Real<ssize_t (*)(int, const void *, size_t)> write{"write"};
Real<ssize_t (*)(int, const iovec *, int)> writev{"writev"};
Real<int (*)(FILE *)> fflush{"fflush"};
Real<int (*)(FILE *)> fflush_unlocked{"fflush_unlocked"};
} // namespace probe::real

namespace
{

Text one_char(int c)
{
    Text text;
    const char byte = static_cast<char>(c);
    text.add(&byte, 1);
    return text;
}

} // namespace

const char *probe::descriptor_word(int fd)
{
    static const char *const words[] = {"fd0", "fd1", "fd2", "fd3", "fd4", "fd5", "fd6", "fd7", "fd8", "fd9"};
    return fd >= 0 && fd < 10 ? words[fd] : "fd";
}

// The fortified forms' declarations, which glibc's headers give only to a
// build with _FORTIFY_SOURCE.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
int __printf_chk(int flag, const char *format, ...);
int __fprintf_chk(FILE *stream, int flag, const char *format, ...);
int __vprintf_chk(int flag, const char *format, va_list args);
int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args);
int __dprintf_chk(int fd, int flag, const char *format, ...);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int puts(const char *s)
{
    // The text with its line end, as puts writes it.
    Text text;
    text.add(s);
    text.add("\n", 1);
    return printed(PUTS, Caller(__builtin_return_address(0)), stdout, true, text,
                   [&] { return real::puts.get()(s); });
}

int printf(const char *format, ...)
{
    // The text as printf formats it, then the call itself: the arguments
    // are read twice, each time from the start.
    Text text;
    va_list args;
    va_start(args, format);
    if (recording())
        text.format(format, args);
    int rc = printed(PRINTF, Caller(__builtin_return_address(0)), stdout, true, text,
                     [&] { return real::vprintf.get()(format, args); });
    va_end(args);
    return rc;
}

void perror(const char *label)
{
    // The text that perror writes: "label: message\n", or the message alone.
    const int error = errno;
    Text text;
    const char *message = strerrordesc_np(error);
    const bool labelled = label != nullptr && *label != '\0';
    if (recording()) {
        char *out = text.bytes;
        const size_t room = sizeof text.bytes;
        if (message == nullptr)
            text.took(labelled ? std::snprintf(out, room, "%s: Unknown error %d\n", label, error)
                               : std::snprintf(out, room, "Unknown error %d\n", error));
        else
            text.took(labelled ? std::snprintf(out, room, "%s: %s\n", label, message)
                               : std::snprintf(out, room, "%s\n", message));
    }
    errno = error;
    printed(PERROR, Caller(__builtin_return_address(0)), stderr, true, text, [&] {
        errno = error;
        real::perror.get()(label);
        return 0;
    });
}

int fputs(const char *s, FILE *stream)
{
    Text text;
    text.add(s);
    return printed(FPUTS, Caller(__builtin_return_address(0)), stream, true, text,
                   [&] { return real::fputs.get()(s, stream); });
}

int fputc(int c, FILE *stream)
{
    const Text text = one_char(c);
    return printed(FPUTC, Caller(__builtin_return_address(0)), stream, true, text,
                   [&] { return real::fputc.get()(c, stream); });
}

int putc(int c, FILE *stream)
{
    const Text text = one_char(c);
    return printed(PUTC, Caller(__builtin_return_address(0)), stream, true, text,
                   [&] { return real::putc.get()(c, stream); });
}

size_t fwrite(const void *data, size_t size, size_t count, FILE *stream)
{
    Text text;
    text.add(data, size * count);
    return printed(FWRITE, Caller(__builtin_return_address(0)), stream, true, text,
                   [&] { return real::fwrite.get()(data, size, count, stream); });
}

int fprintf(FILE *stream, const char *format, ...)
{
    Text text;
    va_list args;
    va_start(args, format);
    if (recording())
        text.format(format, args);
    int rc = printed(FPRINTF, Caller(__builtin_return_address(0)), stream, true, text,
                     [&] { return real::vfprintf.get()(stream, format, args); });
    va_end(args);
    return rc;
}

int vfprintf(FILE *stream, const char *format, va_list args)
{
    Text text;
    if (recording())
        text.format(format, args);
    return printed(VFPRINTF, Caller(__builtin_return_address(0)), stream, true, text,
                   [&] { return real::vfprintf.get()(stream, format, args); });
}

int dprintf(int fd, const char *format, ...)
{
    Text text;
    va_list args;
    va_start(args, format);
    if (recording())
        text.format(format, args);
    int rc = written(DPRINTF, Caller(__builtin_return_address(0)), fd, text,
                     [&] { return real::vdprintf.get()(fd, format, args); });
    va_end(args);
    return rc;
}

int fputs_unlocked(const char *s, FILE *stream)
{
    Text text;
    text.add(s);
    return printed(FPUTS_UNLOCKED, Caller(__builtin_return_address(0)), stream, false, text,
                   [&] { return real::fputs_unlocked.get()(s, stream); });
}

size_t fwrite_unlocked(const void *data, size_t size, size_t count, FILE *stream)
{
    Text text;
    text.add(data, size * count);
    return printed(FWRITE_UNLOCKED, Caller(__builtin_return_address(0)), stream, false, text,
                   [&] { return real::fwrite_unlocked.get()(data, size, count, stream); });
}

// The fortified forms, which a build with _FORTIFY_SOURCE calls in place
// of the formatted prints.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
int __printf_chk(int flag, const char *format, ...)
{
    Text text;
    va_list args;
    va_start(args, format);
    if (recording())
        text.format(format, args);
    int rc = printed(PRINTF_CHK, Caller(__builtin_return_address(0)), stdout, true, text,
                     [&] { return real::vprintf_chk.get()(flag, format, args); });
    va_end(args);
    return rc;
}

int __fprintf_chk(FILE *stream, int flag, const char *format, ...)
{
    Text text;
    va_list args;
    va_start(args, format);
    if (recording())
        text.format(format, args);
    int rc = printed(FPRINTF_CHK, Caller(__builtin_return_address(0)), stream, true, text,
                     [&] { return real::vfprintf_chk.get()(stream, flag, format, args); });
    va_end(args);
    return rc;
}

int __vprintf_chk(int flag, const char *format, va_list args)
{
    Text text;
    if (recording())
        text.format(format, args);
    return printed(VPRINTF_CHK, Caller(__builtin_return_address(0)), stdout, true, text,
                   [&] { return real::vprintf_chk.get()(flag, format, args); });
}

int __vfprintf_chk(FILE *stream, int flag, const char *format, va_list args)
{
    Text text;
    if (recording())
        text.format(format, args);
    return printed(VFPRINTF_CHK, Caller(__builtin_return_address(0)), stream, true, text,
                   [&] { return real::vfprintf_chk.get()(stream, flag, format, args); });
}

int __dprintf_chk(int fd, int flag, const char *format, ...)
{
    Text text;
    va_list args;
    va_start(args, format);
    if (recording())
        text.format(format, args);
    int rc = written(DPRINTF_CHK, Caller(__builtin_return_address(0)), fd, text,
                     [&] { return real::vdprintf_chk.get()(fd, flag, format, args); });
    va_end(args);
    return rc;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

ssize_t write(int fd, const void *data, size_t size)
{
    Text text;
    if (recording())
        text.add(data, size);
    return written(WRITE, Caller(__builtin_return_address(0)), fd, text,
                   [&] { return real::write.get()(fd, data, size); });
}

ssize_t writev(int fd, const struct iovec *pieces, int count)
{
    Text text;
    if (recording())
        text.gather(pieces, count);
    return written(WRITEV, Caller(__builtin_return_address(0)), fd, text,
                   [&] { return real::writev.get()(fd, pieces, count); });
}

// A flush hands no bytes of its own: what it writes out is what waited in
// the buffer before it. fflush(NULL) flushes every stream, each under its
// own lock; the record keeps standard output's account of it.
int fflush(FILE *stream)
{
    Text nothing;
    return printed(FFLUSH, Caller(__builtin_return_address(0)), stream != nullptr ? stream : stdout,
                   stream != nullptr, nothing, [&] { return real::fflush.get()(stream); });
}

int fflush_unlocked(FILE *stream)
{
    Text nothing;
    return printed(FFLUSH_UNLOCKED, Caller(__builtin_return_address(0)), stream != nullptr ? stream : stdout,
                   false, nothing, [&] { return real::fflush_unlocked.get()(stream); });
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
