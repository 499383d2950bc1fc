#include "printer.h"

#include <cstring>

namespace common
{

const char *to_string(Grade grade)
{
    switch (grade) {
    case Grade::Expected:
        return "expected";
    case Grade::Unexpected:
        return "UNEXPECTED";
    case Grade::Ungraded:
        return "ungraded";
    case Grade::Deadlock:
        return "deadlock";
    case Grade::TimedOut:
        return "timed out";
    case Grade::NeedsTiming:
        return "needs timing";
    case Grade::Incomplete:
        return "incomplete";
    }
    return "?";
}

Ending ending_of(const runner::Outcome &outcome)
{
    Ending ending;
    ending.timed_out = outcome.timed_out;
    if (outcome.exited)
        ending.status = outcome.code;
    if (outcome.signaled)
        ending.signal = outcome.signal;
    return ending;
}

std::string exit_text(const Ending &ending)
{
    if (ending.status)
        return "exit " + std::to_string(*ending.status);
    if (ending.signal) {
        const char *description = sigdescr_np(*ending.signal);
        return "signal " + std::to_string(*ending.signal) + " (" +
               (description != nullptr ? description : "unknown") + ")";
    }
    return "unknown";
}

std::string Printer::paint(const std::string &text, const char *sgr) const
{
    return colour_ ? std::string("\033[") + sgr + "m" + text + "\033[0m" : text;
}

void Printer::line(const std::string &text) const
{
    std::fprintf(out_, "%s\n", text.c_str());
}

void Printer::field(const char *name, const std::vector<std::string> &values) const
{
    const std::string indent(pad_, ' ');
    for (size_t i = 0; i < values.size(); i++)
        std::fprintf(out_, "%s%-*s%s\n", indent.c_str(), name_width_, i == 0 ? name : "", values[i].c_str());
}

void Printer::field(const char *name, const std::string &value) const
{
    field(name, std::vector<std::string>{value});
}

void Printer::note(const std::string &text) const
{
    std::fprintf(out_, "%s%s\n", std::string(pad_, ' ').c_str(), text.c_str());
}

void Printer::stream(const char *name, const std::vector<std::string> &lines) const
{
    field(name, lines.empty() ? std::vector<std::string>{"(nothing)"} : lines);
}

} // namespace common
