// The schedule's text, read once for the probe (PROBE_SCHEDULE) and for
// the harness (schedule::parse): words separated by blanks, tabs, line
// ends or commas, each a thread's name ("main", "w1", "w2", ...), marked
// ">w2" for the waiter that a signal wakes or "w2~" for a wake-up from a
// condition wait unsignalled (read as "w2": the mark is for a reader), and
// repeated as "w2*3" (w2 three times).
//
// Freestanding, for the probe: no allocation, no library; each word is
// handed to a sink as it is read.
#pragma once

namespace schedule_text
{

enum class Error {
    None,
    NotAThread, // a word names no thread
    BadRepeat,  // a repeat is not a star and a positive count
};

struct Word {
    int thread = 0;        // main is 0, w1 is 1, ...
    bool signal = false;   // ">w2"
    bool spurious = false; // "w2~"
    long repeat = 1;       // "w2*3"
};

constexpr bool separator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == ',';
}

constexpr bool digit(char c)
{
    return c >= '0' && c <= '9';
}

// The number of a thread's name in [begin, end), or -1 when it names none:
// "main" is 0, "w1" to "w999999" their number.
constexpr int thread_number(const char *begin, const char *end)
{
    if (end - begin == 4 && begin[0] == 'm' && begin[1] == 'a' && begin[2] == 'i' && begin[3] == 'n')
        return 0;
    if (end - begin < 2 || end - begin > 7 || begin[0] != 'w' || begin[1] < '1' || begin[1] > '9')
        return -1;
    int n = 0;
    for (const char *p = begin + 1; p < end; p++) {
        if (!digit(*p))
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// Reads the word [begin, end), which holds no separator.
constexpr Error read_word(const char *begin, const char *end, Word &word)
{
    word = Word{};
    const char *p = begin;
    if (p < end && *p == '>') {
        word.signal = true;
        p++;
    }
    const char *star = p;
    while (star < end && *star != '*')
        star++;
    const char *name_end = star;
    if (name_end > p && name_end[-1] == '~') {
        word.spurious = true;
        name_end--;
    }
    word.thread = thread_number(p, name_end);
    if (word.thread < 0)
        return Error::NotAThread;
    if (star == end)
        return Error::None;
    if (end - (star + 1) < 1 || end - (star + 1) > 6) // a count from 1 to 999999
        return Error::BadRepeat;
    long repeat = 0;
    for (const char *d = star + 1; d < end; d++) {
        if (!digit(*d))
            return Error::BadRepeat;
        repeat = repeat * 10 + (*d - '0');
    }
    if (repeat < 1)
        return Error::BadRepeat;
    word.repeat = repeat;
    return Error::None;
}

// Reads text (null: empty), handing each word to sink(word) in order;
// where a word cannot be read, stops there with its error and sets
// *bad_begin and *bad_end around it. sink returns false to stop early
// (then the result is Error::None and *bad_begin is where it stopped).
template <typename Sink>
constexpr Error parse(const char *text, Sink &&sink, const char **bad_begin, const char **bad_end)
{
    if (text == nullptr)
        return Error::None;
    const char *p = text;
    while (*p != '\0') {
        while (separator(*p))
            p++;
        if (*p == '\0')
            break;
        const char *end = p;
        while (*end != '\0' && !separator(*end))
            end++;
        Word word;
        *bad_begin = p;
        *bad_end = end;
        const Error error = read_word(p, end, word);
        if (error != Error::None)
            return error;
        if (!sink(word))
            return Error::None;
        p = end;
    }
    return Error::None;
}

} // namespace schedule_text
