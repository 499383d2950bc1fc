// The probe's own system calls, made with the instruction itself: the C
// library's syscall() is wrapped (wrap_futex.cpp), and the probe's calls,
// the turn's hand-off among them, must not go through that wrapper. A raw
// call returns what the kernel does, a negative error number on failure,
// and leaves errno alone.
#pragma once

#include <sys/syscall.h>

#include <cerrno>

namespace probe::raw
{

inline long call(long number, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0)
{
#if defined(__aarch64__)
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a1;
    register long x1 __asm__("x1") = a2;
    register long x2 __asm__("x2") = a3;
    register long x3 __asm__("x3") = a4;
    register long x4 __asm__("x4") = a5;
    register long x5 __asm__("x5") = a6;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#else // x86-64, the only other machine that the probe is built for
    long result = 0;
    register long r10 __asm__("r10") = a4;
    register long r8 __asm__("r8") = a5;
    register long r9 __asm__("r9") = a6;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#endif
}

// A pointer as an argument's word.
inline long word(const volatile void *pointer)
{
    return reinterpret_cast<long>(pointer);
}

// A raw call's result as syscall() gives it: -1 with errno set on failure.
inline long as_libc(long result)
{
    if (result < 0 && result > -4096) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

} // namespace probe::raw
