// The C++ runtime's entry points that a program calls through its PLT for
// what it asks of std::thread, std::condition_variable, std::future and
// std::ostream, and that libstdc++ carries out with calls of its own:
// pthread_create inside thread::_M_start_thread, pthread_join,
// pthread_detach, pthread_cond_wait and its signals, the future's waits
// and wakes, and the stream's writes.
//
// Each wrapper only marks its extent: while a call that the program made
// itself is inside one, whatever the runtime calls on its behalf is the
// program's own too (in_callback, as inside a pthread_once routine), and
// is recorded, scheduled and faulted as if the program had made it. What
// libstdc++ does for itself (its locale set-up at start, its own locks)
// does not pass through these entry points and stays out; so do the C
// library's, the loader's and the unwinder's calls, which never return
// into the program or into libstdc++ under one of these wrappers. (A
// thread that _M_start_thread creates runs the whole of its routine under
// the same rule: the trampoline's OnBehalf, threads.cpp.)
//
// Every wrapper forwards its arguments exactly as it receives them: an
// argument of a class type with a destructor (the unique_ptr and
// shared_ptr of _M_start_thread) is passed by address, so the wrapper
// passes the address on and the runtime takes ownership as usual.

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/threads.h"

namespace
{

using probe::Real;

// While it lives, the runtime's calls are the program's, if the call that
// it marks is.
class ProgramsRuntime
{
  public:
    explicit ProgramsRuntime(const void *return_address) : on_(probe::from_program(return_address))
    {
        if (on_)
            probe::in_callback++;
    }
    ProgramsRuntime(const ProgramsRuntime &) = delete;
    ProgramsRuntime &operator=(const ProgramsRuntime &) = delete;
    ~ProgramsRuntime()
    {
        if (on_)
            probe::in_callback--;
    }

  private:
    bool on_;
};

// The runtime's own definitions, at the symbol version that each wrapper
// stands for.
using StartUnique = void (*)(void *, void *, void (*)());
using StartShared = void (*)(void *, void *);
using StartSharedDep = void (*)(void *, void *, void (*)());
using ThreadCall = void (*)(void *);
using CondWait = void (*)(void *, void *);
using FutexWait = bool (*)(void *, unsigned *, unsigned, bool, long, long);
using FutexNotify = void (*)(unsigned *);

// clang-format off
Real<StartUnique> start_unique{"_ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE", "GLIBCXX_3.4.22"};
Real<StartShared> start_shared{"_ZNSt6thread15_M_start_threadESt10shared_ptrINS_10_Impl_baseEE", "GLIBCXX_3.4.11"};
Real<StartSharedDep> start_shared_dep{"_ZNSt6thread15_M_start_threadESt10shared_ptrINS_10_Impl_baseEEPFvvE", "GLIBCXX_3.4.21"};
Real<ThreadCall> thread_join{"_ZNSt6thread4joinEv", "GLIBCXX_3.4.11"};
Real<ThreadCall> thread_detach{"_ZNSt6thread6detachEv", "GLIBCXX_3.4.11"};
Real<CondWait> cond_wait_current{"_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE", "GLIBCXX_3.4.30"};
Real<CondWait> cond_wait_older{"_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE", "GLIBCXX_3.4.11"};
Real<ThreadCall> cond_notify_one{"_ZNSt18condition_variable10notify_oneEv", "GLIBCXX_3.4.11"};
Real<ThreadCall> cond_notify_all{"_ZNSt18condition_variable10notify_allEv", "GLIBCXX_3.4.11"};
Real<FutexWait> futex_wait{"_ZNSt28__atomic_futex_unsigned_base19_M_futex_wait_untilEPjjbNSt6chrono8durationIlSt5ratioILl1ELl1EEEENS2_IlS3_ILl1ELl1000000000EEEE", "GLIBCXX_3.4.21"};
Real<FutexWait> futex_wait_steady{"_ZNSt28__atomic_futex_unsigned_base26_M_futex_wait_until_steadyEPjjbNSt6chrono8durationIlSt5ratioILl1ELl1EEEENS2_IlS3_ILl1ELl1000000000EEEE", "GLIBCXX_3.4.29"};
Real<FutexNotify> futex_notify_all{"_ZNSt28__atomic_futex_unsigned_base19_M_futex_notify_allEPj", "GLIBCXX_3.4.21"};
// std::ostream's insertions, through which every write of std::cout goes.
using Insert = void *(*)(void *, const char *, long);
using Put = void *(*)(void *, char);
using Flush = void *(*)(void *);
using InsertInt = void *(*)(void *, int);
using InsertLong = void *(*)(void *, long);
using InsertUnsigned = void *(*)(void *, unsigned long);
using InsertDouble = void *(*)(void *, double);
using InsertBool = void *(*)(void *, bool);
using InsertPointer = void *(*)(void *, const void *);
Real<Insert> ostream_insert{"_ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_l", "GLIBCXX_3.4.9"};
Real<Insert> ostream_write{"_ZNSo5writeEPKcl", "GLIBCXX_3.4"};
Real<Put> ostream_put{"_ZNSo3putEc", "GLIBCXX_3.4"};
Real<Flush> ostream_flush{"_ZNSo5flushEv", "GLIBCXX_3.4"};
Real<InsertInt> insert_int{"_ZNSolsEi", "GLIBCXX_3.4"};
Real<InsertLong> insert_long{"_ZNSo9_M_insertIlEERSoT_", "GLIBCXX_3.4.9"};
Real<InsertUnsigned> insert_unsigned{"_ZNSo9_M_insertImEERSoT_", "GLIBCXX_3.4.9"};
Real<InsertDouble> insert_double{"_ZNSo9_M_insertIdEERSoT_", "GLIBCXX_3.4.9"};
Real<InsertBool> insert_bool{"_ZNSo9_M_insertIbEERSoT_", "GLIBCXX_3.4.9"};
Real<InsertPointer> insert_pointer{"_ZNSo9_M_insertIPKvEERSoT_", "GLIBCXX_3.4.9"};
// The insertions that a program calls in the runtime, not inlined, at any
// optimisation: a C string and a character (plain, signed and unsigned),
// a std::string at -O0, the wider integers and long double, the
// manipulators std::endl and std::flush and the insertion of one.
using InsertText = void *(*)(void *, const char *);
using InsertSignedText = void *(*)(void *, const signed char *);
using InsertUnsignedText = void *(*)(void *, const unsigned char *);
using InsertChar = void *(*)(void *, char);
using InsertSignedChar = void *(*)(void *, signed char);
using InsertUnsignedChar = void *(*)(void *, unsigned char);
using InsertString = void *(*)(void *, const void *);
using InsertLongLong = void *(*)(void *, long long);
using InsertUnsignedLongLong = void *(*)(void *, unsigned long long);
using InsertLongDouble = void *(*)(void *, long double);
using Manipulator = void *(*)(void *);
using InsertManipulator = void *(*)(void *, Manipulator);
Real<InsertText> insert_text{"_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc", "GLIBCXX_3.4"};
Real<InsertSignedText> insert_signed_text{"_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKa", "GLIBCXX_3.4"};
Real<InsertUnsignedText> insert_unsigned_text{"_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKh", "GLIBCXX_3.4"};
Real<InsertChar> insert_char{"_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_c", "GLIBCXX_3.4"};
Real<InsertSignedChar> insert_signed_char{"_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_a", "GLIBCXX_3.4"};
Real<InsertUnsignedChar> insert_unsigned_char{"_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_h", "GLIBCXX_3.4"};
Real<InsertString> insert_string{"_ZStlsIcSt11char_traitsIcESaIcEERSt13basic_ostreamIT_T0_ES7_RKNSt7__cxx1112basic_stringIS4_S5_T1_EE", "GLIBCXX_3.4.21"};
Real<InsertLongLong> insert_long_long{"_ZNSo9_M_insertIxEERSoT_", "GLIBCXX_3.4.9"};
Real<InsertUnsignedLongLong> insert_unsigned_long_long{"_ZNSo9_M_insertIyEERSoT_", "GLIBCXX_3.4.9"};
Real<InsertLongDouble> insert_long_double{"_ZNSo9_M_insertIeEERSoT_", "GLIBCXX_3.4.9"};
Real<Manipulator> endl{"_ZSt4endlIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_", "GLIBCXX_3.4"};
Real<Manipulator> flush{"_ZSt5flushIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_", "GLIBCXX_3.4"};
Real<InsertManipulator> insert_manipulator{"_ZNSolsEPFRSoS_E", "GLIBCXX_3.4"};
// clang-format on

} // namespace

// The wrappers' names are the runtime's mangled ones, which are reserved.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" {

// std::thread's constructor.
void _ZNSt6thread15_M_start_threadESt10unique_ptrINS_6_StateESt14default_deleteIS1_EEPFvvE(void *self,
                                                                                           void *state,
                                                                                           void (*depend)())
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    start_unique.get()(self, state, depend);
}

void _ZNSt6thread15_M_start_threadESt10shared_ptrINS_10_Impl_baseEE(void *self, void *state)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    start_shared.get()(self, state);
}

void _ZNSt6thread15_M_start_threadESt10shared_ptrINS_10_Impl_baseEEPFvvE(void *self, void *state,
                                                                         void (*depend)())
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    start_shared_dep.get()(self, state, depend);
}

void _ZNSt6thread4joinEv(void *self)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    thread_join.get()(self);
}

void _ZNSt6thread6detachEv(void *self)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    thread_detach.get()(self);
}

// condition_variable::wait(unique_lock<mutex>&), at each of its two
// versions (cxx.map gives the probe the version nodes).
void probe_cxx_cond_wait_current(void *self, void *lock)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    cond_wait_current.get()(self, lock);
}
__asm__(".symver probe_cxx_cond_wait_current,"
        "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE@@GLIBCXX_3.4.30");

void probe_cxx_cond_wait_older(void *self, void *lock)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    cond_wait_older.get()(self, lock);
}
__asm__(".symver probe_cxx_cond_wait_older,"
        "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE@GLIBCXX_3.4.11");

void _ZNSt18condition_variable10notify_oneEv(void *self) noexcept
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    cond_notify_one.get()(self);
}

void _ZNSt18condition_variable10notify_allEv(void *self) noexcept
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    cond_notify_all.get()(self);
}

// The waits and the wake of a std::future's shared state; the futex calls
// inside them are the program's.
bool _ZNSt28__atomic_futex_unsigned_base19_M_futex_wait_untilEPjjbNSt6chrono8durationIlSt5ratioILl1ELl1EEEENS2_IlS3_ILl1ELl1000000000EEEE(
    void *self, unsigned *word, unsigned value, bool timed, long seconds, long nanoseconds)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return futex_wait.get()(self, word, value, timed, seconds, nanoseconds);
}

bool _ZNSt28__atomic_futex_unsigned_base26_M_futex_wait_until_steadyEPjjbNSt6chrono8durationIlSt5ratioILl1ELl1EEEENS2_IlS3_ILl1ELl1000000000EEEE(
    void *self, unsigned *word, unsigned value, bool timed, long seconds, long nanoseconds)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return futex_wait_steady.get()(self, word, value, timed, seconds, nanoseconds);
}

void _ZNSt28__atomic_futex_unsigned_base19_M_futex_notify_allEPj(unsigned *word)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    futex_notify_all.get()(word);
}

// The insertions into a std::ostream: the stream's writes (fwrite, putc,
// or write with sync_with_stdio(false)) are the program's.
void *_ZSt16__ostream_insertIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_PKS3_l(void *out,
                                                                                    const char *text,
                                                                                    long length)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return ostream_insert.get()(out, text, length);
}

void *_ZNSo5writeEPKcl(void *self, const char *text, long length)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return ostream_write.get()(self, text, length);
}

void *_ZNSo3putEc(void *self, char c)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return ostream_put.get()(self, c);
}

void *_ZNSo5flushEv(void *self)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return ostream_flush.get()(self);
}

void *_ZNSolsEi(void *self, int value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_int.get()(self, value);
}

void *_ZNSo9_M_insertIlEERSoT_(void *self, long value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_long.get()(self, value);
}

void *_ZNSo9_M_insertImEERSoT_(void *self, unsigned long value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_unsigned.get()(self, value);
}

void *_ZNSo9_M_insertIdEERSoT_(void *self, double value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_double.get()(self, value);
}

void *_ZNSo9_M_insertIbEERSoT_(void *self, bool value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_bool.get()(self, value);
}

void *_ZNSo9_M_insertIPKvEERSoT_(void *self, const void *value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_pointer.get()(self, value);
}

void *_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKc(void *out, const char *text)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_text.get()(out, text);
}

void *_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKa(void *out, const signed char *text)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_signed_text.get()(out, text);
}

void *_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_PKh(void *out, const unsigned char *text)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_unsigned_text.get()(out, text);
}

void *_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_c(void *out, char c)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_char.get()(out, c);
}

void *_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_a(void *out, signed char c)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_signed_char.get()(out, c);
}

void *_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_h(void *out, unsigned char c)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_unsigned_char.get()(out, c);
}

void *_ZStlsIcSt11char_traitsIcESaIcEERSt13basic_ostreamIT_T0_ES7_RKNSt7__cxx1112basic_stringIS4_S5_T1_EE(
    void *out, const void *text)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_string.get()(out, text);
}

void *_ZNSo9_M_insertIxEERSoT_(void *self, long long value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_long_long.get()(self, value);
}

void *_ZNSo9_M_insertIyEERSoT_(void *self, unsigned long long value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_unsigned_long_long.get()(self, value);
}

void *_ZNSo9_M_insertIeEERSoT_(void *self, long double value)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_long_double.get()(self, value);
}

void *_ZSt4endlIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_(void *out)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return endl.get()(out);
}

void *_ZSt5flushIcSt11char_traitsIcEERSt13basic_ostreamIT_T0_ES6_(void *out)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return flush.get()(out);
}

void *_ZNSolsEPFRSoS_E(void *self, Manipulator manipulator)
{
    const ProgramsRuntime scope(__builtin_return_address(0));
    return insert_manipulator.get()(self, manipulator);
}

} // extern "C"
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
