// What every wrapper shares: whose call it is in, and the two halves of a
// recorded call.

#include "harness/probe/intercept.h"

#include "harness/probe/real.h"

#include <link.h>

#include <cstdint>

namespace probe
{

namespace
{

constexpr int max_program_ranges = 16; // executable segments of the program

// Address ranges of the program's own code, so that only calls made by the
// program count (not those of a sanitizer runtime or of libc itself).
struct Range {
    uintptr_t lo, hi;
};
Range program_ranges[max_program_ranges];
// Stays 0 until find_program() has run; until then from_program() can answer true only inside a
// callback.
int program_range_count = 0;

int record_range(dl_phdr_info *info, size_t /*size*/, void * /*data*/)
{
    // The first object listed is the program itself.
    for (int i = 0; i < info->dlpi_phnum && program_range_count < max_program_ranges; i++) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            // p_vaddr is relative to where the object was loaded: with a load address of
            // 0x555555554000 and a p_vaddr of 0x1000, the range starts at 0x555555555000.
            uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
            program_ranges[program_range_count++] = {lo, lo + ph.p_memsz};
        }
    }
    // Any nonzero value ends dl_iterate_phdr; with 0, the executable segments of the shared
    // libraries would follow, and their calls would count as the program's.
    return 1; // stop after the first object
}

} // namespace

bool from_program(const void *return_address)
{
    // A call made on the program's behalf can return into a library, so the address is not
    // consulted here.
    if (in_callback > 0)
        return true;
    auto a = reinterpret_cast<uintptr_t>(return_address);
    for (int i = 0; i < program_range_count; i++)
        if (a >= program_ranges[i].lo && a < program_ranges[i].hi) {
            record_stranger(); // if the probe did not start this thread
            return true;
        }
    return false;
}

bool Caller::own_call(const void *return_address)
{
    // Asked before from_program(), so that a handler that interrupted the probe's own work does
    // not get as far as record_stranger().
    if (!reentered())
        return from_program(return_address);
    note_reentered(return_address);
    return false;
}

void find_program()
{
    dl_iterate_phdr(record_range, nullptr);
}

void look_up_all()
{
    real::create.get();
    real::join.get();
    real::detach.get();
    real::attr_init.get();
    real::attr_setdetachstate.get();
    real::cancel.get();
    real::setcancelstate.get();
    real::setcanceltype.get();
    real::thread_exit.get();
    real::nanosleep.get();
    real::clock_nanosleep.get();
    real::puts.get();
    real::vprintf.get();
    real::perror.get();
    real::flockfile.get();
    real::funlockfile.get();
    real::exit.get();
    real::testcancel.get();
}

int enter(Call call, const Fields &details, long first_argument)
{
    const wire::CallInfo &info = calls[call];
    if (info.traced)
        trace(wire::event::enter, info.name, first_argument, info.enter_value);
    record(wire::event::enter, info.name, details);
    // Kept by the caller and given back to leave() or left(), so that a wrapped call made inside
    // another restores the outer one as current_call.
    int outer = current_call;
    current_call = call;
    return outer;
}

void leave(Call call, int outer, long result, const Fields &details)
{
    const wire::CallInfo &info = calls[call];
    current_call = outer;
    if (info.traced)
        trace(wire::event::ret, info.name, result, true);
    record(wire::event::ret, info.name, details);
}

void left(Call call, int outer)
{
    current_call = outer;
    record(wire::event::ret, calls[call].name);
}

void add_waker(Fields &details)
{
    const int waker = sched::waker(thread_index);
    if (waker >= 0)
        details.thread(wire::field::woken_by, waker);
}

namespace
{

long long ns_of(const timespec *t)
{
    // Widened before multiplying, so that a time_t of 32 bits cannot overflow: 2 s and 5 ns give
    // 2000000005.
    return static_cast<long long>(t->tv_sec) * 1000000000LL + t->tv_nsec;
}

} // namespace

long long deadline(clockid_t clock, const timespec *abstime)
{
    return abstime == nullptr ? sched::never : sched::due_at(clock, ns_of(abstime));
}

bool valid_length(const timespec *req)
{
    return req != nullptr && req->tv_sec >= 0 && req->tv_nsec >= 0 && req->tv_nsec < 1000000000L;
}

// Reads req without a null test, so valid_length() has to have accepted it first; 1 s and
// 500000000 ns give 1500000000.
long long length_of(const timespec *req)
{
    return static_cast<long long>(req->tv_sec) * 1000000000LL + req->tv_nsec;
}

int virtual_sleep(Call call, long long due, long long *left)
{
    sched::point(thread_index, sched::Op::Sleep, calls[call].name, 0, due);
    // May not return: a thread that acts on a cancellation unwinds from here, and nothing below is
    // reached.
    act_on_cancel();
    const bool interrupted = sched::interrupted(thread_index);
    // Woken at 3000 with due at 5000, 2000 is left; woken at or after due, 0 is left, though the
    // call still fails with EINTR.
    if (left != nullptr)
        *left = interrupted && due > sched::now() ? due - sched::now() : 0;
    if (!interrupted)
        return 0;
    errno = EINTR;
    return -1;
}

void act_on_cancel()
{
    if (!sched::must_act_on_cancel(thread_index))
        return;
    sched::unwinds(thread_index);
    real::testcancel.get()();
}

} // namespace probe
