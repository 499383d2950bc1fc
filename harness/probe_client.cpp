/*
 * Turns a test's settings (faults, delays, a trace, a record) into the environment of a program
 * run with the probe preloaded, and reads back what the run left. apply() is the centre: failing()
 * fills a Settings for it, and perturbed() calls it and hands back the finished options. After the
 * run, refusal() looks for the probe's own complaint in the outcome, while read_trace() turns a
 * trace file into events for of_thread(), find() and show(). Nothing here is kept between calls
 * but the counter in temp_trace_path().
 */
#include "harness/probe_client.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace probe
{

std::string sanitizer()
{
    return SANITIZER;
}

bool sanitized()
{
    return !sanitizer().empty();
}

int scaled_runs(int count)
{
    // The floor of 10 holds under a sanitizer even when fewer were asked for: 200 becomes 20, but
    // 5 becomes 10.
    return sanitized() ? std::max(10, count / 10) : count;
}

void apply(runner::Options &options, const Settings &settings)
{
    bool needs_malloc = false;
    std::string faults;
    for (const auto &f : settings.faults) {
        if (!faults.empty())
            faults += ",";
        // Each fault becomes call:nth:error and commas part them: a second pthread_create failing
        // with 11 and a first malloc give "pthread_create:2:11,malloc:1:0".
        faults += f.call + ":" + std::to_string(f.nth) + ":" + std::to_string(f.error);
        needs_malloc = needs_malloc || f.call == "malloc";
    }
    // The last ".so" is swapped, so a path ending in probe.so ends in probe-malloc.so; a path
    // without one would make replace() throw.
    std::string library = runner::probe_path();
    if (needs_malloc)
        library.replace(library.rfind(".so"), std::string::npos, "-malloc.so");

    // The probe comes first so that its wrappers see the program's own
    // calls; under AddressSanitizer that needs the runtime's link-order
    // check turned off.
    std::string preload = library;
    if (auto it = options.env.find("LD_PRELOAD"); it != options.env.end() && !it->second.empty())
        preload += ":" + it->second;
    options.env["LD_PRELOAD"] = preload;
    if (sanitized()) {
        // The option goes last because a later ASAN_OPTIONS entry overrides an earlier one of the
        // same name.
        std::string asan = "verify_asan_link_order=0";
        if (const char *current = std::getenv("ASAN_OPTIONS"); current != nullptr && *current != '\0')
            asan = std::string(current) + ":" + asan;
        options.env["ASAN_OPTIONS"] = asan;
    }

    if (!faults.empty())
        options.env[wire::env::fail] = faults;
    if (settings.malloc_size != 0)
        options.env[wire::env::malloc_size] = std::to_string(settings.malloc_size);
    if (!settings.seed.empty())
        options.env[wire::env::seed] = settings.seed;
    if (!settings.delay.empty())
        options.env[wire::env::delay] = settings.delay;
    // Zero is passed on as a real limit; a negative value alone means the default.
    if (settings.max_delay_us >= 0)
        options.env[wire::env::max_delay_us] = std::to_string(settings.max_delay_us);
    if (!settings.trace.empty())
        options.env[wire::env::trace] = settings.trace;
    if (!settings.record.empty())
        options.env[wire::env::record] = settings.record;
    options.handshake = wire::env::handshake;
}

std::optional<std::string> refusal(const runner::Outcome &outcome)
{
    if (!outcome.exited || outcome.code != wire::refusal_status)
        return std::nullopt;
    const std::string &err = outcome.err;
    const auto at = err.rfind(wire::refusal_prefix);
    // Only the last match counts, and it must open a line: the prefix quoted in the middle of one
    // gives nothing.
    if (at == std::string::npos || (at > 0 && err[at - 1] != '\n'))
        return std::nullopt;
    std::string message = err.substr(at);
    if (const auto end = message.find('\n'); end != std::string::npos)
        message.erase(end);
    return message;
}

std::string why_not_loaded()
{
    return "a program linked statically, or one that is set-user-ID, ignores a preloaded library";
}

Settings failing(const std::string &call, int nth, int error)
{
    Settings settings;
    settings.faults.push_back({call, nth, error});
    return settings;
}

runner::Options perturbed(runner::Capture capture, const std::string &delay, int max_delay_us)
{
    runner::Options options;
    options.capture = capture;
    Settings settings;
    settings.seed = "{run}";
    settings.delay = delay;
    settings.max_delay_us = max_delay_us;
    apply(options, settings);
    return options;
}

std::vector<Event> read_trace(const std::string &path)
{
    std::vector<Event> events;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Event e;
        // A line short of four fields, such as one cut off mid-write, is skipped without notice.
        if (!(fields >> e.ns >> e.thread >> e.event >> e.call))
            continue;
        if (fields >> e.value)
            e.has_value = true;
        events.push_back(e);
    }
    return events;
}

std::vector<Event> of_thread(const std::vector<Event> &events, const std::string &thread)
{
    std::vector<Event> mine;
    for (const auto &e : events)
        if (e.thread == thread)
            mine.push_back(e);
    return mine;
}

long find(const std::vector<Event> &events, const std::string &event, const std::string &call, long from)
{
    // A caller that searches on from find(...) + 1 must check for -1 first: a miss plus one is 0
    // and starts over.
    for (long i = from < 0 ? 0 : from; i < static_cast<long>(events.size()); i++)
        if (events[static_cast<size_t>(i)].event == event && events[static_cast<size_t>(i)].call == call)
            return i;
    return -1;
}

std::string show(const std::vector<Event> &events)
{
    std::ostringstream out;
    out << "\ntrace:\n";
    for (const auto &e : events) {
        char when[32];
        std::snprintf(when, sizeof when, "%10.3f ms ", static_cast<double>(e.ns - events.front().ns) / 1e6);
        out << when << e.thread << " " << e.event << " " << e.call;
        if (e.has_value)
            out << " " << e.value;
        out << "\n";
    }
    return out.str();
}

std::string temp_trace_path()
{
    // Parts the names made within one process, from several threads too; no file is created here.
    static std::atomic<int> counter{0};
    const char *dir = std::getenv("TMPDIR");
    // The user's id too: another user's file left behind under the same
    // process id (ids are reused) could be neither written nor removed.
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/probe-trace-" +
           std::to_string(getuid()) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++) +
           ".txt";
}

} // namespace probe
