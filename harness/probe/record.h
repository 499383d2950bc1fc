// The trace (PROBE_TRACE) and the record (PROBE_RECORD): each event
// formatted into a buffer on the stack and written with one raw write
// system call, errno kept. The record's grammar is in harness/recording.h,
// its words in wire.h. Nothing is recorded of a thread that the probe did
// not start (known_thread), nor of a call made quietly (threads.h).
#pragma once

#include "harness/probe/scheduler.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace probe
{

constexpr size_t record_line_size = 1024;  // one line of PROBE_RECORD or PROBE_TRACE
constexpr size_t recorded_text_size = 256; // bytes of a printed line kept in the record

// In a child process that a thread of the program forked: the child's pid
// and the index of the thread that forked it, so that the record names
// the child's threads apart from the parent's; 0 and -1 in the program's
// own process.
extern int forked_pid;
extern int forked_index;

// Registered with pthread_atfork: in the child, sets forked_pid and
// records the child's first moment ("start thread creator=w1 forked=PID").
void forked_child();

// One line of the trace or the record, formatted in place.
class Line
{
  public:
    Line &add(char c)
    {
        if (size_ < sizeof buffer_)
            buffer_[size_++] = c;
        return *this;
    }
    Line &add(const char *s)
    {
        while (*s != '\0')
            add(*s++);
        return *this;
    }
    Line &number(long long v);
    Line &hex(uintptr_t v);
    // "main", "w1", "w2", ...; in a process forked from the program's,
    // "pid<PID>" for the thread that called fork and "pid<PID>.w3" for
    // the others (see forked_child).
    Line &thread(int index);
    // Bytes that cannot stand as they are in a line of words: \xHH.
    Line &escaped(const char *s, size_t n);
    // Copies the line so far into out, ended by a zero byte, cut to fit.
    void copy_to(char *out, size_t size) const
    {
        size_t n = 0;
        for (; n + 1 < size && n < size_; n++)
            out[n] = buffer_[n];
        if (size > 0)
            out[n] = '\0';
    }
    // Writes the line with one system call; errno is left as it was.
    void write_to(int fd);

  private:
    char buffer_[record_line_size]{};
    size_t size_ = 0;
};

// The fields of one recorded event: a few key=value pairs and an optional
// text, kept by pointer until the line is written.
class Fields
{
  public:
    Fields &number(const char *key, long long v) { return put(key, Kind::Number, v, nullptr); }
    Fields &pointer(const char *key, const void *p)
    {
        return put(key, Kind::Pointer, static_cast<long long>(reinterpret_cast<uintptr_t>(p)), nullptr);
    }
    Fields &thread(const char *key, int index) { return put(key, Kind::Thread, index, nullptr); }
    Fields &word(const char *key, const char *w) { return put(key, Kind::Word, 0, w); }
    Fields &merge(const Fields &other)
    {
        for (int i = 0; i < other.count_; i++)
            put(other.fields_[i].key, other.fields_[i].kind, other.fields_[i].value, other.fields_[i].word);
        return *this;
    }
    Fields &text(const char *t, size_t n)
    {
        text_ = t;
        text_size_ = n;
        return *this;
    }

    void append_to(Line &line) const;

  private:
    enum class Kind { Number, Pointer, Thread, Word };
    struct Field {
        const char *key;
        Kind kind;
        long long value;
        const char *word;
    };
    static constexpr int max_fields = 8;

    Fields &put(const char *key, Kind kind, long long value, const char *word)
    {
        if (count_ < max_fields)
            fields_[count_++] = {key, kind, value, word};
        return *this;
    }

    Field fields_[max_fields]{};
    int count_ = 0;
    const char *text_ = nullptr;
    size_t text_size_ = 0;
};

// The real monotonic clock.
long long now_ns();
// The time of a recorded event: virtual under the scheduler.
long long record_time();

// The legacy trace: "<ns> <thread> <event> <call> [value]".
void trace(const char *event, const char *call, long value = 0, bool with_value = false);

bool recording();
// One event of the calling thread.
void record(const char *event, const char *subject, const Fields &fields = Fields());
// Under the scheduler, once per thread: a thread that the probe did not
// start (not main, nor one the trampoline began) runs the program's code.
// Recorded as "unseen thread how=unstarted" by the thread "?".
void record_stranger();

// An access to shared memory that was a scheduling point, made by the
// calling thread once it has the turn, kind being one of
// wire::event::access_kind. A read is recorded at once, with the value
// that it is about to read. A write waits until its value is in memory:
// the line is written at the thread's next access, event or choice, or by
// record_written (the runtime's word after an atomic write). An atomic
// update records the value it replaces too. The line names the thread
// whose stack holds the place (stack, or -1) and how far below that
// stack's top it lies (depth), and says when the access ends a wait of its
// thread's spin (spun).
enum class Way { Reads, Writes, Updates };
struct AccessMarks {
    int stack = -1;
    uintptr_t depth = 0;
    bool spun = false;
};
void record_access(const char *kind, uintptr_t address, unsigned long size, Way way,
                   AccessMarks marks = AccessMarks());
void record_written();

// What the scheduler reports, written into the record.
sched::Reporter reporter();

} // namespace probe
