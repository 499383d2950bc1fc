/*
 * Classifies how a run ended and lays out the text of a report. An outcome is first reduced to an
 * Ending, from which both the grade and the wording of a failure are derived, so the two follow
 * the same expected status. The printer holds only its output stream and layout settings, and
 * writes each line as it is asked to.
 */
#include "printer.h"

#include <csignal>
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
    case Grade::Failed:
        return "failed";
    case Grade::Endless:
        return "endless";
    case Grade::Incomplete:
        return "incomplete";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

bool to_look_at(Grade grade)
{
    switch (grade) {
    case Grade::Unexpected:
    case Grade::Deadlock:
    case Grade::TimedOut:
    case Grade::Failed:
    case Grade::Endless:
    case Grade::Incomplete:
        return true;
    case Grade::Expected:
    case Grade::Ungraded:
    case Grade::NeedsTiming:
        break;
    }
    return false;
}

Ending ending_of(const runner::Outcome &outcome)
{
    // endless stays false here, because an Outcome is not asked about it; a caller that knows
    // better sets it afterwards.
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
        // sigdescr_np returns null for a number that is no known signal.
        const char *description = sigdescr_np(*ending.signal);
        return "signal " + std::to_string(*ending.signal) + " (" +
               (description != nullptr ? description : "unknown") + ")";
    }
    return "unknown";
}

Grade ungraded_grade(const Ending &ending, int success)
{
    // Tested first, because a run killed at the timeout may also carry a signal and would then be
    // graded Failed.
    if (ending.timed_out)
        return Grade::TimedOut;
    // With success 3, exit 3 is Ungraded and exit 0 is Failed; an ending with neither status nor
    // signal is Ungraded.
    if (ending.signal || (ending.status && *ending.status != success))
        return Grade::Failed;
    return Grade::Ungraded;
}

std::string failure_text(const Ending &ending, int success)
{
    const std::string text = exit_text(ending);
    // Must come before the general signal case, which would also match SIGABRT.
    if (ending.signal && *ending.signal == SIGABRT)
        return "killed by " + text + ": it called abort(), as a failed assert does";
    if (ending.signal)
        return "killed by " + text;
    return text + ", where success is exit " + std::to_string(success);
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
    // The padding counts bytes, so a name with colour codes in it would be padded too little.
    // Later values get an empty name of the same width, which keeps them in one column.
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
    // field prints nothing at all for an empty list, so the placeholder keeps the stream's name in
    // the report.
    field(name, lines.empty() ? std::vector<std::string>{"(nothing)"} : lines);
}

} // namespace common
