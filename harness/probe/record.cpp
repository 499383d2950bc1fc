// The trace and the record: formatting one line in place, and writing it
// with one system call.

#include "harness/probe/record.h"
#include "harness/probe/raw.h"
#include "harness/probe/wrap_unseen.h"

#include "harness/probe/settings.h"
#include "harness/probe/tables.h"
#include "harness/probe/threads.h"

#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace probe
{

// Digits come out lowest first, so they are collected in a scratch array and added in reverse. For
// -305 the loop stores 5, 0, 3, then the sign goes out, then 3, 0, 5. A 64-bit value has at most
// 20 digits, so the 24 bytes hold it.
Line &Line::number(long long v)
{
    char digits[24];
    int n = 0;
    // Negated as unsigned, because the smallest long long has no positive counterpart and negating
    // it as signed would overflow.
    unsigned long long u =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    // The test comes after the first digit, so that zero still prints as 0.
    do {
        digits[n++] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0)
        add('-');
    while (n > 0)
        add(digits[--n]);
    return *this;
}
Line &Line::hex(uintptr_t v)
{
    add("0x");
    // Skips leading zero digits but stops at the last one, so 0 prints as 0x0; for 0x1f0 the shift
    // falls from 60 to 8 and three digits follow.
    int shift = 60;
    while (shift > 0 && ((v >> shift) & 0xF) == 0)
        shift -= 4;
    for (; shift >= 0; shift -= 4)
        add("0123456789abcdef"[(v >> shift) & 0xF]);
    return *this;
}
// Zero until forked_child() sets it; from then on thread() puts the process number into the names
// it writes.
int forked_pid = 0;
int forked_index = -1;

// In a child with process number 812, forked by thread 2, index 2 prints as plain pid812, while
// another index prints as pid812, a dot and its usual name.
Line &Line::thread(int index)
{
    if (forked_pid != 0) {
        add("pid").number(forked_pid);
        if (index == forked_index)
            return *this;
        add('.');
    }
    if (index == 0)
        return add(wire::main_thread);
    return add(wire::thread_prefix).number(index);
}
// Control bytes, bytes above 0x7E and the backslash itself become \xHH, so a newline in the text
// (\x0A) cannot end the record's line, and an escape cannot be mistaken for text. Spaces stay as
// they are.
Line &Line::escaped(const char *s, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        // Through unsigned char, as a plain char may be negative and the shifted value would then
        // index outside the digit string.
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c > 0x7E || c == '\\')
            add('\\').add('x').add("0123456789ABCDEF"[c >> 4]).add("0123456789ABCDEF"[c & 0xF]);
        else
            add(static_cast<char>(c));
    }
    return *this;
}
// Ends the line as it writes it, so a Line is written once: a second call would add another
// newline. When the buffer is full, its last byte gives way to the newline.
void Line::write_to(int fd)
{
    if (size_ == sizeof buffer_)
        buffer_[size_ - 1] = '\n'; // cut short, still one line
    else
        add('\n');
    int saved = errno;
    raw::call(SYS_write, fd, raw::word(buffer_), static_cast<long>(size_));
    errno = saved;
}

void Fields::append_to(Line &line) const
{
    for (int i = 0; i < count_; i++) {
        const Field &f = fields_[i];
        line.add(' ').add(f.key).add('=');
        switch (f.kind) {
        case Kind::Number:
            line.number(f.value);
            break;
        case Kind::Pointer:
            line.hex(static_cast<uintptr_t>(f.value));
            break;
        case Kind::Thread:
            // A negative index stands for no known thread; thread() would print it as if it were a
            // number.
            if (f.value < 0)
                line.add('?');
            else
                line.thread(static_cast<int>(f.value));
            break;
        case Kind::Word:
            line.add(f.word);
            break;
        }
    }
    // The text goes last because its spaces are not escaped: whatever follows the key, up to the
    // end of the line, belongs to it.
    if (text_ != nullptr)
        line.add(" text=").escaped(text_, text_size_);
}

long long now_ns()
{
    timespec ts{};
    raw::call(SYS_clock_gettime, CLOCK_MONOTONIC, raw::word(&ts));
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The time of a recorded event: virtual under the scheduler, and in a
// child forked under it, the fork's.
long long record_time()
{
    return sched::on() || sched::aside() ? sched::now() : now_ns();
}

// The legacy trace: "<ns> <thread> <event> <call> [value]".
void trace(const char *event, const char *call, long value, bool with_value)
{
    if (config.trace_fd < 0 || !known_thread)
        return;
    Line line;
    // Real time even under the scheduler, unlike the record's lines, which take record_time().
    line.number(now_ns()).add(' ').thread(thread_index).add(' ').add(event).add(' ').add(call);
    if (with_value)
        line.add(' ').number(value);
    line.write_to(config.trace_fd);
}

bool recording()
{
    return config.record_fd >= 0;
}

// Gives the child its own name and opens its part of the record. Both globals are set before
// record() runs, so the start line already bears the new name, with the parent's as its creator.
// Once forked_pid is set, a further call does nothing.
void forked_child()
{
    if (!recording() || !known_thread || forked_pid != 0)
        return;
    // The parent's name of the thread, before the child's is set.
    char parent[32];
    Line name;
    name.thread(thread_index);
    name.copy_to(parent, sizeof parent);
    forked_pid = static_cast<int>(getpid());
    forked_index = thread_index;
    record(wire::event::start, wire::event::thread,
           Fields().word(wire::field::creator, parent).number(wire::field::forked, forked_pid));
}

namespace
{

// The calling thread's write that waits for its value to be in memory.
struct PendingWrite {
    // Kept as a pointer, not copied, so the string must outlive the wait until record_written().
    const char *kind = nullptr; // nullptr: none
    uintptr_t address = 0;
    unsigned long size = 0;
    // False for a plain write, and also when the old value could not be read.
    bool has_old = false;
    long long old = 0;
    AccessMarks marks;
};
// The initial-exec model reaches the variable at a fixed offset from the thread pointer, without a
// call into the loader that might allocate.
__attribute__((tls_model("initial-exec"))) thread_local PendingWrite pending;

// The integer of size bytes at address, read with a system call so that
// memory that is gone by now gives no value instead of a fault.
bool value_at(uintptr_t address, unsigned long size, long long &value)
{
    // Other sizes give no value; the check also keeps the read within the eight bytes below.
    if (size != 1 && size != 2 && size != 4 && size != 8)
        return false;
    unsigned char bytes[8]{};
    iovec local{bytes, size};
    iovec remote{reinterpret_cast<void *>(address), size};
    const long got = raw::call(SYS_process_vm_readv, raw::call(SYS_getpid), raw::word(&local), 1,
                               raw::word(&remote), 1, 0);
    // A failed call returns a negative number and a partial one fewer bytes; either way the
    // caller's value stays untouched.
    if (got != static_cast<long>(size))
        return false;
    unsigned long long u = 0;
    // From the highest address down, as both machines store the lowest byte first: bytes FE FF
    // give 0xFFFE.
    for (unsigned long i = size; i-- > 0;)
        u = (u << 8) | bytes[i];
    const unsigned bits = static_cast<unsigned>(size * 8);
    // Fills the bits above the width, so 0xFFFE of two bytes becomes -2. Each value is read as
    // signed: a byte holding 200 shows as -56. The test for 64 bits avoids a shift by the full
    // width, which is undefined.
    if (bits < 64 && ((u >> (bits - 1)) & 1) != 0)
        u |= ~0ULL << bits; // a negative number of that width
    value = static_cast<long long>(u);
    return true;
}

// Both the time and the value are taken when the line is written, not when the access was
// announced, so the caller decides the moment. A value that cannot be read leaves its field out.
void write_access(const char *kind, uintptr_t address, unsigned long size, const long long *old,
                  AccessMarks marks)
{
    Line line;
    line.number(record_time()).add(' ').thread(thread_index).add(' ').add(wire::event::access).add(' ');
    line.add(kind).add(' ').add(wire::field::address).add('=').hex(address);
    line.add(' ').add(wire::field::size).add('=').number(static_cast<long long>(size));
    long long value = 0;
    if (value_at(address, size, value))
        line.add(' ').add(wire::field::value).add('=').number(value);
    if (old != nullptr)
        line.add(' ').add(wire::field::old).add('=').number(*old);
    if (marks.stack >= 0) {
        line.add(' ').add(wire::field::stack).add('=').thread(marks.stack);
        line.add(' ').add(wire::field::depth).add('=').number(static_cast<long long>(marks.depth));
    }
    if (marks.spun)
        line.add(' ').add(wire::field::spun).add('=').add(wire::field::yes);
    line.write_to(config.record_fd);
}

} // namespace

// Reads the new value at the thread's next event, by which time the store has been made. The slot
// is emptied even when nothing is recorded, so that a stale write cannot turn up later.
void record_written()
{
    if (pending.kind == nullptr)
        return;
    const PendingWrite w = pending;
    pending = PendingWrite{};
    if (recording())
        write_access(w.kind, w.address, w.size, w.has_old ? &w.old : nullptr, w.marks);
}

// Called before the access happens. A read's value is already in memory and is written at once; a
// write waits in pending. For a 4-byte counter going from 7 to 8, the old value 7 is read here,
// and the 8 by record_written() at the thread's next event. A write still waiting goes out first,
// which keeps the thread's order.
void record_access(const char *kind, uintptr_t address, unsigned long size, Way way, AccessMarks marks)
{
    record_written();
    if (!recording() || !known_thread || quiet > 0)
        return;
    if (way == Way::Reads) {
        write_access(kind, address, size, nullptr, marks);
        return;
    }
    pending = {kind, address, size, false, 0, marks};
    if (way == Way::Updates)
        pending.has_old = value_at(address, size, pending.old);
}

// The waiting write goes out before the checks and before this event; otherwise a store made ahead
// of an unlock could appear after it.
void record(const char *event, const char *subject, const Fields &fields)
{
    record_written();
    if (!recording() || !known_thread || quiet > 0)
        return;
    Line line;
    line.number(record_time()).add(' ').thread(thread_index).add(' ').add(event).add(' ').add(subject);
    fields.append_to(line);
    line.write_to(config.record_fd);
}

// One line for each thread that runs unknown to the scheduler. The flag is set only when the line
// is written, so a call made before the scheduler is on does not use it up. Such a thread has no
// index to print, hence the fixed word.
void record_stranger()
{
    static thread_local bool noted = false;
    if (!recording() || !sched::on() || known_thread || noted)
        return;
    noted = true;
    Line line;
    line.number(record_time())
        .add(' ')
        .add(wire::unknown)
        .add(' ')
        .add(wire::event::unseen)
        .add(' ')
        .add(wire::event::thread)
        .add(' ')
        .add(wire::field::how)
        .add("=unstarted");
    line.write_to(config.record_fd);
}

namespace
{

// What the scheduler reports, in the record:
//   choose CHOSEN at=K among=T1,T2,...      a choice, by the thread at the point
//   deadlock process                        no thread can go, then for each thread:
//   waits CALL [for=THREAD] [object=STREAM] what it waits for
//   mismatch schedule at=K wanted=T among=  the schedule names a thread that cannot go
Line &thread_list(Line &line, const int *threads, int count)
{
    for (int k = 0; k < count; k++) {
        if (k > 0)
            line.add(',');
        line.thread(threads[k]);
    }
    return line;
}

void report_choice(int from, sched::Choice kind, int chosen, int at, const int *among, int count,
                   bool spurious)
{
    if (!recording())
        return;
    // The calling thread's last write came before this choice, so it must stand before it in the
    // record.
    record_written();
    Line line;
    line.number(record_time()).add(' ').thread(from).add(" choose ").thread(chosen);
    line.add(" at=").number(at).add(" among=");
    thread_list(line, among, count);
    if (kind == sched::Choice::Signal)
        line.add(" kind=signal");
    if (spurious)
        line.add(" spurious=yes");
    line.write_to(config.record_fd);
}

void report_deadlock(int from)
{
    if (!recording())
        return;
    // A thread that the scheduler does not know may be what the others
    // wait for: then this is no deadlock, and the record says why.
    look_for_unknown_threads();
    record_written();
    Line line;
    line.number(record_time()).add(' ').thread(from).add(" deadlock process");
    line.write_to(config.record_fd);
}

// What target means depends on op: a thread for Join, a stream for Lock, another object for the
// operations from Mutex on, except Spin.
void report_waiting(int thread, const char *call, sched::Op op, int target, int holder)
{
    if (!recording())
        return;
    Line line;
    line.number(record_time()).add(' ').thread(thread).add(" waits ").add(call);
    if (op == sched::Op::Join)
        line.add(" for=").thread(target);
    if (op == sched::Op::Lock)
        line.add(" object=").add(stream_name(target));
    // Relies on the order of sched::Op: an operation added after Mutex gets an object here unless
    // it is excluded as Spin is.
    if (op >= sched::Op::Mutex && op != sched::Op::Spin)
        line.add(" object=").add(object_name(target));
    // Join has already written its for= from target; a negative holder means that there is none to
    // name.
    if (op != sched::Op::Join && holder >= 0)
        line.add(" for=").thread(holder);
    line.write_to(config.record_fd);
}

// Goes to the standard error stream as well, even when nothing is recorded.
void report_mismatch(int from, sched::Choice kind, int at, int wanted, const int *among, int count)
{
    // One number carries both the thread's index and a flag bit for a signal's entry; the bit must
    // be masked off before the index is printed.
    const bool signal = (wanted & sched::signal_entry) != 0;
    const int thread = wanted & ~sched::signal_entry;
    if (recording()) {
        Line line;
        line.number(record_time()).add(' ').thread(from).add(" mismatch schedule at=").number(at);
        line.add(" wanted=");
        if (signal)
            line.add('>');
        line.thread(thread).add(" among=");
        thread_list(line, among, count);
        if (kind == sched::Choice::Signal)
            line.add(" kind=signal");
        line.write_to(config.record_fd);
    }
    Line message;
    message.add("probe: the schedule names ");
    if (signal)
        message.add("a signal waking ");
    // The record counts choices from 0, this message from 1: at=4 is choice 5 here.
    message.thread(thread).add(" at choice ").number(at + 1);
    if (kind == sched::Choice::Signal) {
        message.add(", where a signal chooses the waiter it wakes, among ");
        thread_list(message, among, count).add(" (written >");
        // Shows the written form with the first candidate, so among must hold at least one thread.
        message.thread(among[0]).add(')');
    } else {
        message.add(", where only ");
        thread_list(message, among, count).add(" can go");
    }
    message.write_to(2);
}

} // namespace

// The functions are matched to the reporter's slots by position, so their order here matters.
sched::Reporter reporter()
{
    return {report_choice, report_deadlock, report_waiting, report_mismatch};
}

} // namespace probe
