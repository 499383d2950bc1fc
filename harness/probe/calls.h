// The probe's wrapped calls as a table (from calls.def), for the probe and
// for the readers of what it records. Freestanding: no allocation, no
// library beyond the compiler's own headers.
#pragma once

namespace wire
{

// What a call acts on.
enum class Family {
    Thread,
    Cancel,
    Attr,
    Memory,
    Sleep,
    Print,
    Stream,
    Process,
    Mutex,
    Cond,
    Semaphore,
    Barrier,
    Rwlock,
    Once,
    Probe,  // the probe's own delay
    Futex,  // a futex word, waited on and woken through syscall(SYS_futex, ...)
    Signal, // a signal sent, a timer armed, a handler installed
};

// How the record shows that a call failed.
enum class Fails {
    Number,   // a positive rc is the error number
    MinusOne, // rc is -1, and the reason is in errno (recorded as errno=)
    Never,    // it cannot fail
    Code,     // rc is a C11 code: thrd_success (0), else a positive thrd_* code
};

// The C11 codes, as glibc numbers them (threads.h), and their names.
constexpr int thrd_timedout_code = 4;
constexpr const char *thrd_code_names[] = {"thrd_success", "thrd_busy", "thrd_error", "thrd_nomem",
                                           "thrd_timedout"};

// Whether a call can keep its thread waiting.
enum class Block {
    None,     // it never waits
    Blocks,   // it can block: a join, a sleep, a stream's lock, the probe's delay
    Waits,    // it waits on a synchronisation object
    Releases, // it releases a synchronisation object, which may end another's wait
};

// Every call that the probe wraps, in the order of calls.def.
enum Call {
#define PROBE_CALL(id, name, family, fails, point, block, traced, enter_value) id,
#include "harness/probe/calls.def"
#undef PROBE_CALL
    CALL_COUNT
};

// The calls that PROBE_FAIL can make fail: the first rows, up to malloc.
constexpr int failing_calls = MALLOC + 1;

struct CallInfo {
    const char *name;
    Family family;
    Fails fails;
    Block block;
    bool point;       // a scheduling point, when the program makes it
    bool traced;      // written to PROBE_TRACE
    bool enter_value; // the trace's enter line carries the first argument
};

// One row per Call, in the enum's order: both come from calls.def.
constexpr CallInfo calls[CALL_COUNT] = {
#define PROBE_CALL(id, name, family, fails, point, block, traced, enter_value)                               \
    {name, Family::family, Fails::fails, Block::block, point, traced, enter_value},
#include "harness/probe/calls.def"
#undef PROBE_CALL
};
static_assert(sizeof calls / sizeof calls[0] == CALL_COUNT, "one row of calls[] per Call");

constexpr bool same_name(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

// The row of the call named name, or null for a name that the probe does
// not record.
constexpr const CallInfo *find_call(const char *name)
{
    for (const CallInfo &c : calls)
        if (same_name(c.name, name))
            return &c;
    return nullptr;
}

// Whether the family is one of the synchronisation objects'.
constexpr bool synchronises(Family f)
{
    return f == Family::Mutex || f == Family::Cond || f == Family::Semaphore || f == Family::Barrier ||
           f == Family::Rwlock || f == Family::Once || f == Family::Futex;
}

// The word by which a reader's prose names the calls of a family at once
// ("the mutex, condition, ... calls"), or null for a family it names call
// by call.
constexpr const char *family_word(Family f)
{
    switch (f) {
    case Family::Mutex:
        return "mutex";
    case Family::Cond:
        return "condition";
    case Family::Semaphore:
        return "semaphore";
    case Family::Barrier:
        return "barrier";
    case Family::Rwlock:
        return "read-write lock";
    case Family::Once:
        return "once";
    case Family::Futex:
        return "futex";
    default:
        return nullptr;
    }
}

constexpr bool contains(const char *text, const char *word)
{
    for (const char *t = text; *t != '\0'; t++) {
        const char *a = t;
        const char *b = word;
        while (*b != '\0' && *a == *b) {
            a++;
            b++;
        }
        if (*b == '\0')
            return true;
    }
    return false;
}

// Whether a text names call c, if it is a scheduling point: by its name,
// by what follows "pthread" in it ("_join"), or by its family's word.
constexpr bool names_point(const char *text, const CallInfo &c)
{
    if (!c.point)
        return true;
    const char *word = family_word(c.family);
    const bool pthread = c.name[0] == 'p' && contains(c.name, "pthread_") && c.name[7] == '_';
    return contains(text, c.name) || (pthread && contains(text, c.name + 7)) ||
           (word != nullptr && contains(text, word));
}

// Whether a text names every scheduling point of the table.
constexpr bool names_every_point(const char *text)
{
    bool all = true;
    for (const CallInfo &c : calls)
        all = all && names_point(text, c);
    return all;
}

static_assert(!names_every_point("pthread_create, _join"), "a text that leaves calls out is caught");
static_assert(names_every_point("pthread_create, _join, _detach, _exit, _cancel, _setcancelstate, "
                                "_setcanceltype, the mutex, condition, semaphore, barrier, read-write "
                                "lock and once calls, puts, printf, perror, flockfile, funlockfile, "
                                "nanosleep, clock_nanosleep, sleep, usleep, exit, thrd_create, "
                                "thrd_join, thrd_detach, thrd_exit, thrd_sleep, thrd_yield, fputs, "
                                "fputc, putc, putchar, fwrite, fprintf, vprintf, vfprintf, dprintf, "
                                "fputs_unlocked, fputc_unlocked, putc_unlocked, putchar_unlocked, "
                                "fwrite_unlocked, __printf_chk, __fprintf_chk, __vprintf_chk, "
                                "__vfprintf_chk, __dprintf_chk, write, writev, fflush, fflush_unlocked, "
                                "the futex calls, "
                                "sched_yield, waitpid, wait, waitid"),
              "a text that names them all is taken");
// What a call's step touches, for a search that leaves out orders of
// steps that commute. Two steps of different threads are dependent (their
// order may change what the program does) when either touches Everything,
// or both touch one object; every call on an object counts as changing it
// (a read lock too, which may keep a writer waiting). A step is what a
// thread does from one scheduling point to its next: the call it waited
// at, and whatever it calls before its next point.
enum class Touches {
    Nothing,    // only its own thread: an attribute object, its cancel state, malloc
    Object,     // the object it names (object=), and a condition wait's mutex (mutex=)
    Output,     // the program's output: every stream and descriptor counts as one, since
                // two of them may go to one file (stdout and stderr on a terminal)
    Thread,     // the thread it names (thread=): a join, a detach; and a thread's own
                // start and end. A creation also takes the next thread's number.
    Everything, // a sleep, a timed wait, a clock, a cancel request, a yield, exit, the
                // probe's delay, and any call that this table does not know
};

constexpr Touches touches(const CallInfo &c)
{
    if (contains(c.name, "timed") || contains(c.name, "clock"))
        return Touches::Everything; // the virtual clock decides how it ends
    switch (c.family) {
    case Family::Attr:
    case Family::Memory:
    case Family::Cancel:
        return Touches::Nothing;
    case Family::Print:
    case Family::Stream:
        return Touches::Output;
    case Family::Thread:
        if (contains(c.name, "create") || contains(c.name, "join") || contains(c.name, "detach") ||
            contains(c.name, "exit"))
            return Touches::Thread;
        return Touches::Everything; // a cancel request reaches the target at any point; a yield
    case Family::Mutex:
    case Family::Cond:
    case Family::Semaphore:
    case Family::Barrier:
    case Family::Rwlock:
    case Family::Once:
    case Family::Futex:
        return Touches::Object;
    default:
        return Touches::Everything;
    }
}

static_assert(touches(calls[CANCEL]) == Touches::Everything, "a cancel request touches every step");
static_assert(touches(calls[MUTEX_TIMEDLOCK]) == Touches::Everything, "a timed wait reads the clock");
static_assert(touches(calls[JOIN]) == Touches::Thread, "a join touches the thread it joins");

static_assert(find_call("pthread_join") == &calls[JOIN], "find_call finds a call's row");
static_assert(find_call("pthread_joins") == nullptr, "find_call finds no row for another name");

} // namespace wire
