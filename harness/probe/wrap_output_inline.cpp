// The output calls that glibc's headers define inline in an optimised
// build (vprintf, putchar and the _unlocked character calls): a program
// built so calls vfprintf or putc in their place, one built otherwise
// calls these. This file is built with -fno-inline, which leaves those
// inline definitions out, so that it can define the functions themselves.

#include "harness/probe/intercept.h"
#include "harness/probe/printed.h"
#include "harness/probe/real.h"

#include <cstdarg>
#include <cstdio>

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(int)> putchar{"putchar"};
Real<int (*)(int, FILE *)> fputc_unlocked{"fputc_unlocked"};
Real<int (*)(int, FILE *)> putc_unlocked{"putc_unlocked"};
Real<int (*)(int)> putchar_unlocked{"putchar_unlocked"};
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

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int vprintf(const char *format, va_list args)
{
    Text text;
    if (recording())
        text.format(format, args);
    return printed(VPRINTF, Caller(__builtin_return_address(0)), stdout, true, text,
                   [&] { return real::vprintf.get()(format, args); });
}

int putchar(int c)
{
    const Text text = one_char(c);
    return printed(PUTCHAR, Caller(__builtin_return_address(0)), stdout, true, text,
                   [&] { return real::putchar.get()(c); });
}

int fputc_unlocked(int c, FILE *stream)
{
    const Text text = one_char(c);
    return printed(FPUTC_UNLOCKED, Caller(__builtin_return_address(0)), stream, false, text,
                   [&] { return real::fputc_unlocked.get()(c, stream); });
}

int putc_unlocked(int c, FILE *stream)
{
    const Text text = one_char(c);
    return printed(PUTC_UNLOCKED, Caller(__builtin_return_address(0)), stream, false, text,
                   [&] { return real::putc_unlocked.get()(c, stream); });
}

int putchar_unlocked(int c)
{
    const Text text = one_char(c);
    return printed(PUTCHAR_UNLOCKED, Caller(__builtin_return_address(0)), stdout, false, text,
                   [&] { return real::putchar_unlocked.get()(c); });
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
