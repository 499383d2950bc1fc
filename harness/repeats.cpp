#include "harness/repeats.h"

#include "harness/schedule.h"

#include <algorithm>
#include <map>

namespace repeats
{

namespace
{

// How far back from the record's end the calls are read: enough for a few
// turns of a loop of a few calls in each of a few threads.
constexpr size_t window = 256;

std::string call_text(const recording::Event &e)
{
    const std::string object = e.field("object");
    return object.empty() ? e.subject : e.subject + "(" + object + ")";
}

} // namespace

std::string repeated_calls(const std::vector<recording::Event> &events)
{
    std::map<int, std::vector<std::string>> by_thread;
    size_t seen = 0;
    for (auto e = events.rbegin(); e != events.rend() && seen < window; ++e) {
        if (e->event != "enter")
            continue;
        seen++;
        auto &calls = by_thread[schedule::thread_number(e->thread)];
        const std::string text = call_text(*e);
        if (std::find(calls.begin(), calls.end(), text) == calls.end())
            calls.push_back(text);
    }
    std::string text;
    for (auto &[thread, calls] : by_thread) {
        std::reverse(calls.begin(), calls.end());
        text += (text.empty() ? "" : "; ") + schedule::thread_name(thread) + " repeats ";
        for (size_t k = 0; k < calls.size(); k++)
            text += (k == 0 ? "" : ", ") + calls[k];
    }
    return text;
}

} // namespace repeats
