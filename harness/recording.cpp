#include "harness/recording.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace recording
{

namespace
{

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            const int hi = hex_digit(s[i + 2]);
            const int lo = hex_digit(s[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 3;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool parse_line(const std::string &line, Event &e)
{
    std::string head = line;
    const auto text_at = line.find(" text=");
    if (text_at != std::string::npos) {
        head = line.substr(0, text_at);
        e.has_text = true;
        e.text = unescape(line.substr(text_at + 6));
    }
    std::istringstream words(head);
    std::string ns;
    if (!(words >> ns >> e.thread >> e.event >> e.subject))
        return false;
    char *end = nullptr;
    e.ns = std::strtoll(ns.c_str(), &end, 10);
    if (end == nullptr || *end != '\0')
        return false;
    std::string word;
    while (words >> word) {
        const auto eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        e.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return true;
}

bool is_blocking(const std::string &name)
{
    return name == "pthread_join" || name == "nanosleep" || name == "clock_nanosleep" ||
           name == "flockfile" || name == "probe-delay";
}

bool is_print(const std::string &name)
{
    return name == "puts" || name == "printf" || name == "perror";
}

long long parse_number(const std::string &text, long long fallback)
{
    if (text.empty())
        return fallback;
    char *end = nullptr;
    long long v = 0;
    if (text.compare(0, 2, "0x") == 0)
        v = static_cast<long long>(std::strtoull(text.c_str() + 2, &end, 16));
    else
        v = std::strtoll(text.c_str(), &end, 10);
    return (end != nullptr && *end == '\0') ? v : fallback;
}

Thread &thread_named(Timeline &t, const std::string &name)
{
    for (auto &th : t.threads)
        if (th.name == name)
            return th;
    Thread th;
    th.name = name;
    t.threads.push_back(th);
    return t.threads.back();
}

// The lines waiting in stdout's buffer leave the program together.
void write_out(Timeline &t, std::vector<size_t> &waiting, Fate fate, long long at, const std::string &by)
{
    for (size_t i : waiting) {
        t.lines[i].fate = fate;
        t.lines[i].left = at;
        t.lines[i].written_by = by;
    }
    waiting.clear();
}

} // namespace

std::string Event::field(const std::string &key, const std::string &fallback) const
{
    auto it = fields.find(key);
    return it == fields.end() ? fallback : it->second;
}

long long Event::number(const std::string &key, long long fallback) const
{
    return parse_number(field(key), fallback);
}

std::vector<Event> parse(const std::string &contents)
{
    std::vector<Event> events;
    std::istringstream in(contents);
    std::string line;
    while (std::getline(in, line)) {
        Event e;
        if (parse_line(line, e))
            events.push_back(std::move(e));
    }
    return events;
}

std::vector<Event> read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return parse(contents.str());
}

const char *to_string(Ending ending)
{
    switch (ending) {
    case Ending::Returned:
        return "returned";
    case Ending::Exited:
        return "pthread_exit";
    case Ending::Cancelled:
        return "cancelled";
    case Ending::EndedProcess:
        return "ended the process";
    case Ending::CutShort:
        return "cut short by the end of the process";
    }
    return "?";
}

const char *to_string(Fate fate)
{
    switch (fate) {
    case Fate::WrittenInCall:
        return "written inside the call";
    case Fate::Flushed:
        return "written when the buffer was flushed";
    case Fate::FlushedAtExit:
        return "written by the exit-time flush";
    case Fate::Lost:
        return "never written: still in the buffer when the process ended";
    case Fate::NeverWritten:
        return "never written: the call did not return";
    }
    return "?";
}

bool Call::blocking() const
{
    return is_blocking(name);
}

bool Call::injected() const
{
    return name == "probe-delay" || result.count("injected") != 0;
}

long long Call::rc() const
{
    auto it = result.find("rc");
    return it == result.end() ? -1 : parse_number(it->second, -1);
}

const Thread *Timeline::thread(const std::string &name) const
{
    for (const auto &th : threads)
        if (th.name == name)
            return &th;
    return nullptr;
}

int Timeline::index_of(const std::string &name) const
{
    for (size_t i = 0; i < threads.size(); i++)
        if (threads[i].name == name)
            return static_cast<int>(i);
    return -1;
}

std::vector<const Call *> Timeline::calls_of(const std::string &thread, const std::string &name) const
{
    std::vector<const Call *> found;
    for (const auto &c : calls)
        if (c.thread == thread && c.name == name)
            found.push_back(&c);
    return found;
}

Timeline build(std::vector<Event> events, const runner::Outcome *outcome)
{
    if (events.empty())
        throw std::runtime_error("the record holds no event");
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.ns < b.ns; });
    Timeline t;
    t.origin = events.front().ns;
    for (const auto &e : events)
        if (e.event == "begin" && e.subject == "process") {
            t.origin = e.ns;
            t.pid = e.number("pid");
            t.seed = e.field("seed");
            t.delay = e.field("delay");
            t.max_delay_us = e.number("max-delay-us");
            t.virtual_time = e.field("clock") == "virtual";
            t.timing = e.field("timing");
            t.then = e.field("then");
        }
    for (auto &e : events)
        e.ns -= t.origin;

    Thread &main_thread = thread_named(t, "main");
    main_thread.start = 0;

    std::map<std::string, std::vector<size_t>> open; // per thread: calls under way
    std::vector<size_t> waiting;                     // stdout lines kept in the buffer
    for (const auto &e : events) {
        if (e.event == "start" && e.subject == "thread") {
            Thread &th = thread_named(t, e.thread);
            th.start = e.ns;
            th.creator = e.field("creator");
        } else if (e.event == "enter") {
            Call c;
            c.name = e.subject;
            c.thread = e.thread;
            c.begin = e.ns;
            c.args = e.fields;
            c.has_text = e.has_text;
            c.text = e.text;
            t.calls.push_back(c);
            const size_t index = t.calls.size() - 1;
            thread_named(t, e.thread).calls.push_back(index);
            open[e.thread].push_back(index);
            if (is_print(c.name)) {
                Line line;
                line.call = index;
                line.thread = c.thread;
                line.stream = c.args.count("stream") != 0 ? c.args.at("stream") : "stdout";
                line.text = c.text;
                line.handed = c.begin;
                t.lines.push_back(line);
            }
            if (c.name == "pthread_cancel") {
                Cancel k;
                k.by = c.thread;
                k.target = e.field("thread");
                k.requested = c.begin;
                t.cancels.push_back(k);
            }
        } else if (e.event == "return") {
            auto &mine = open[e.thread];
            auto it = std::find_if(mine.rbegin(), mine.rend(),
                                   [&](size_t i) { return t.calls[i].name == e.subject; });
            if (it == mine.rend())
                continue;
            Call &c = t.calls[*it];
            mine.erase(std::next(it).base());
            c.end = e.ns;
            c.returned = true;
            c.result = e.fields;
            const size_t index = static_cast<size_t>(&c - t.calls.data());
            if (c.name == "pthread_create" && c.rc() == 0 && c.result.count("thread") != 0) {
                Thread &made = thread_named(t, c.result.at("thread"));
                made.created = c.end;
                made.detached = c.args.count("detached") != 0 && c.args.at("detached") == "1";
                if (made.creator.empty())
                    made.creator = c.thread;
            } else if (c.name == "pthread_join" && c.rc() == 0 && c.args.count("thread") != 0) {
                Thread &joined = thread_named(t, c.args.at("thread"));
                joined.joined_by = c.thread;
                joined.joined_at = c.end;
            } else if (c.name == "pthread_detach" && c.rc() == 0 && c.args.count("thread") != 0) {
                thread_named(t, c.args.at("thread")).detached_later = true;
            } else if (c.name == "pthread_cancel") {
                for (auto &k : t.cancels)
                    if (k.by == c.thread && k.requested == c.begin) {
                        k.rc = c.rc();
                        k.sent = c.end;
                    }
            } else if (is_print(c.name)) {
                auto line = std::find_if(t.lines.begin(), t.lines.end(),
                                         [&](const Line &l) { return l.call == index; });
                if (line == t.lines.end())
                    continue;
                const size_t li = static_cast<size_t>(line - t.lines.begin());
                const long long flushed = parse_number(c.result["flushed"], 0);
                const long long pending = parse_number(c.result["pending"], 0);
                if (line->stream != "stdout") {
                    line->fate = Fate::WrittenInCall;
                    line->left = c.end;
                    line->written_by = c.thread;
                    continue;
                }
                if (flushed > 0)
                    write_out(t, waiting, Fate::Flushed, c.end, c.thread);
                if (flushed > 0 && pending == 0) {
                    line->fate = Fate::WrittenInCall;
                    line->left = c.end;
                    line->written_by = c.thread;
                } else {
                    waiting.push_back(li);
                }
            }
        } else if (e.event == "end" && e.subject == "thread") {
            Thread &th = thread_named(t, e.thread);
            th.end = e.ns;
            const std::string how = e.field("how");
            th.result = e.field("result");
            auto &mine = open[e.thread];
            if (how == "returned") {
                th.ending = Ending::Returned;
            } else if (how == "exit") {
                th.ending = Ending::Exited;
                for (size_t i : mine)
                    if (t.calls[i].name == "pthread_exit")
                        t.calls[i].end = e.ns;
                mine.erase(std::remove_if(mine.begin(), mine.end(),
                                          [&](size_t i) { return t.calls[i].name == "pthread_exit"; }),
                           mine.end());
            } else if (how == "cancelled") {
                th.ending = Ending::Cancelled;
                th.ended_in = e.field("in");
                for (size_t i : mine) {
                    t.calls[i].end = e.ns;
                    t.calls[i].cancelled = true;
                }
                mine.clear();
                // The target may end before its canceller's pthread_cancel
                // has returned (rc still -1): the request acts inside it.
                for (auto &k : t.cancels)
                    if (k.target == e.thread && k.rc <= 0 && k.struck < 0) {
                        k.struck = e.ns;
                        k.struck_in = th.ended_in;
                    }
            }
        } else if (e.event == "exit" && e.subject == "process") {
            t.end.recorded = true;
            t.end.thread = e.thread;
            const std::string call = e.field("call");
            t.end.how = call == "none" ? "last thread" : call;
            t.end.status = e.number("status", -1);
            t.end.pending = static_cast<long>(e.number("pending"));
            t.end.at = e.ns;
            if (t.end.pending > 0)
                write_out(t, waiting, Fate::FlushedAtExit, e.ns, e.thread);
            else
                write_out(t, waiting, Fate::Flushed, e.ns, e.thread);
        }
    }

    // The process ends at its last recorded moment: threads still running
    // may record events after the exit-time handler.
    const long long last = events.back().ns;
    t.end.at = std::max(t.end.at, last);
    for (size_t i : waiting) {
        t.lines[i].fate = Fate::Lost;
        t.lines[i].left = -1;
    }
    if (t.end.recorded) {
        Thread &ender = thread_named(t, t.end.thread);
        if (t.end.how == "exit") {
            ender.ending = Ending::EndedProcess;
            ender.end = t.end.at;
        } else if (t.end.how == "return" && ender.end < 0) {
            ender.ending = Ending::Returned;
            ender.end = t.end.at;
        }
    }
    for (auto &th : t.threads) {
        const auto &mine = open[th.name];
        for (size_t i : mine) {
            Call &c = t.calls[i];
            if (c.end < 0) {
                c.end = t.end.at;
                c.cut_short = !(th.ending == Ending::EndedProcess && c.name == "exit");
            }
        }
        if (th.end < 0) {
            th.ending = Ending::CutShort;
            th.end = t.end.at;
            if (!mine.empty())
                th.ended_in = t.calls[mine.back()].name;
        }
        if (th.start < 0)
            th.start = th.created >= 0 ? th.created : 0;
    }
    if (outcome != nullptr) {
        t.end.exited = outcome->exited;
        t.end.code = outcome->code;
        t.end.signaled = outcome->signaled;
        t.end.signal = outcome->signal;
    }
    t.events = std::move(events);
    return t;
}

std::string cancel_state_name(long long value)
{
    if (value == PTHREAD_CANCEL_ENABLE)
        return "PTHREAD_CANCEL_ENABLE";
    if (value == PTHREAD_CANCEL_DISABLE)
        return "PTHREAD_CANCEL_DISABLE";
    return std::to_string(value);
}

std::string cancel_type_name(long long value)
{
    if (value == PTHREAD_CANCEL_DEFERRED)
        return "PTHREAD_CANCEL_DEFERRED";
    if (value == PTHREAD_CANCEL_ASYNCHRONOUS)
        return "PTHREAD_CANCEL_ASYNCHRONOUS";
    return std::to_string(value);
}

std::string detach_state_name(long long value)
{
    if (value == PTHREAD_CREATE_JOINABLE)
        return "PTHREAD_CREATE_JOINABLE";
    if (value == PTHREAD_CREATE_DETACHED)
        return "PTHREAD_CREATE_DETACHED";
    return std::to_string(value);
}

std::string result_name(const std::string &pointer)
{
    if (pointer.empty())
        return "?";
    char *end = nullptr;
    const unsigned long long v = std::strtoull(pointer.c_str(), &end, 16);
    if (end == nullptr || *end != '\0')
        return pointer;
    if (reinterpret_cast<void *>(static_cast<uintptr_t>(v)) == PTHREAD_CANCELED)
        return "PTHREAD_CANCELED";
    if (v == 0)
        return "NULL";
    if (v < 0x10000)
        return std::to_string(v) + " (" + pointer + ")";
    return pointer;
}

std::string error_name(long long error)
{
    if (error == 0)
        return "0";
    const char *name = strerrorname_np(static_cast<int>(error));
    return name != nullptr ? name : std::to_string(error);
}

} // namespace recording
