/*
 * Turns the histograms of the conditions into what tally shows: totals, a command that makes a
 * row's outcome again, and a report as text or as JSON. Both reports walk the conditions in the
 * order of the result, take each one's rows and then, for a graded program, the kinds it never
 * showed. They share seed_of and replay, so a row carries the same command in either form. Nothing
 * is stored here: each total is summed anew from the conditions, which lets the progress line ask
 * for totals while runs are still being counted, under the lock that main holds when it adds one.
 */
#include "report.h"

#include "harness/probe_client.h"
#include "harness/runner.h"
#include "tools/common/front.h"
#include "tools/common/report_json.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace tally
{

// Counts the runs that were added, not those asked for: main drops interrupted runs before they
// reach a condition, so after an early stop this can be less than conditions times --runs.
int total_runs(const Result &result)
{
    int total = 0;
    for (const auto &c : result.conditions)
        total += c.runs();
    return total;
}

int unexpected_runs(const Result &result)
{
    int total = 0;
    for (const auto &c : result.conditions)
        total += c.unexpected();
    return total;
}

int failed_runs(const Result &result)
{
    int total = 0;
    for (const auto &c : result.conditions)
        total += c.failed();
    return total;
}

int timed_out_runs(const Result &result)
{
    int total = 0;
    for (const auto &c : result.conditions)
        total += c.timed_out();
    return total;
}

// Main exits with 1 when this is above zero, and tests it before it looks at an interruption.
int runs_to_look_at(const Result &result)
{
    return unexpected_runs(result) + failed_runs(result) + timed_out_runs(result);
}

// Rows are matched by key across conditions, so an outcome seen through both a pipe and a pty
// counts once.
int distinct_outcomes(const Result &result)
{
    std::set<std::string> keys;
    for (const auto &c : result.conditions)
        for (const Row *row : c.rows())
            keys.insert(row->key);
    return static_cast<int>(keys.size());
}

// Must stay the same sum that make_runs puts into PROBE_SEED, or a replay would draw another
// perturbation. With seed 1000, run 7 of each perturbed condition has seed 1007. The -1 marks a
// run without a seed, which to_json writes as null.
long long seed_of(const Setup &setup, const Condition &condition, int run)
{
    return condition.perturbed() ? setup.seed + run : -1;
}

// Builds a command for one run. That run has index 0, so its seed is --seed itself: a row first
// seen in run 7 under seed 1000 gets --seed 1007. Capture and perturbation are spelled out since
// the user may have asked for all, or the default may differ from this condition. An option that
// changes how a run behaves or is graded has to be added here too.
std::string replay(const Setup &setup, const Condition &condition, const Row &row)
{
    std::vector<std::string> words{
        setup.tool,  "--runs",           "1", "--capture", runner::to_string(condition.capture()),
        "--perturb", condition.perturb()};
    if (condition.perturbed()) {
        words.emplace_back("--seed");
        words.push_back(std::to_string(seed_of(setup, condition, row.first_run)));
    }
    // The text as the user typed it, such as 0,2-3, which parse_cpus can read again.
    if (!setup.cpus.empty()) {
        words.emplace_back("--cpus");
        words.push_back(setup.cpus);
    }
    if (setup.busy)
        words.emplace_back("--busy");
    if (setup.timeout_given) {
        words.emplace_back("--timeout");
        words.push_back(std::to_string(setup.timeout_ms));
    }
    // Without it the replay would be graded by the program's file name, or not at all.
    if (!setup.as.empty()) {
        words.emplace_back("--as");
        words.push_back(setup.as);
    }
    if (setup.success_given) {
        words.emplace_back("--expect-status");
        words.push_back(std::to_string(setup.success));
    }
    if (!setup.stdin_file.empty()) {
        words.emplace_back("--stdin");
        words.push_back(setup.stdin_file);
    }
    common::append_command(words, setup.command);
    return shell_words(words);
}

namespace
{

std::string describe(const Condition &c)
{
    const runner::Capture capture = c.capture();
    // Whatever is neither Pipe nor Pty is called a file, so a further way of capturing needs a
    // branch of its own.
    std::string text = capture == runner::Capture::Pipe  ? "through a pipe"
                       : capture == runner::Capture::Pty ? "through a pseudo-terminal"
                                                         : "into a regular file";
    return text + (c.perturbed() ? ", perturbed (" + c.perturb() + ")" : ", not perturbed");
}

std::string ending_text(const Setup &setup, const Ending &e)
{
    // Handled here because the limit is in the setup, while exit_text gets only the ending.
    if (e.timed_out)
        return "timed out: killed after " + std::to_string(setup.timeout_ms) +
               " ms, with every process it had started";
    return common::exit_text(e);
}

// One decimal, so a row with 1 run of 3,000 shows 0.0%; its bar still has a mark.
std::string percent(double fraction)
{
    char text[16];
    std::snprintf(text, sizeof text, "%.1f%%", 100.0 * fraction);
    return text;
}

// 1073741824 as "1,073,741,824".
std::string grouped(size_t n)
{
    std::string digits = std::to_string(n);
    // Works from the right, so a comma put in never shifts the places still to come: 1234567
    // becomes 1234,567 and then 1,234,567. Stopping at three digits avoids a leading comma and
    // keeps the unsigned at - 3 from wrapping.
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// The lines of a stream shown as runner::visible shows them, no more than
// ten lines or 2,000 characters, then how much more was kept and, when the
// run wrote more than was kept, how much it wrote.
std::vector<std::string> shown_lines(const std::string &bytes, size_t written)
{
    constexpr size_t most_lines = 10;
    constexpr size_t most_characters = 2000;
    std::vector<std::string> lines;
    size_t characters = 0;
    size_t at = 0;
    while (at < bytes.size() && lines.size() < most_lines && characters < most_characters) {
        std::string line;
        while (at < bytes.size()) {
            // One byte at a time, so that the characters counted are those shown, while at still
            // counts bytes of the stream.
            const std::string shown = runner::visible(bytes.substr(at, 1));
            if (characters + shown.size() > most_characters)
                break;
            line += shown;
            characters += shown.size();
            // The newline is consumed with the line it ends; the next line starts after it.
            if (bytes[at++] == '\n')
                break;
        }
        lines.push_back(line);
    }
    // Counts bytes, not shown characters: of fifty lines of two bytes each, ten are shown and 80
    // bytes remain.
    if (at < bytes.size())
        lines.push_back("... " + grouped(bytes.size() - at) + " more bytes kept (--json has them)");
    // Separate from the note above: a long stream can get both, one for what is kept but not
    // shown, one for what was not kept.
    if (written > bytes.size())
        lines.push_back(grouped(bytes.size()) + " bytes kept of " + grouped(written) + " written");
    return lines;
}

// A row's fields under the width of its count, its share and its bar.
constexpr size_t pad = 28;

using common::Printer;

std::string bar(double fraction)
{
    constexpr int width = 10;
    // Any share above zero gets at least one mark: 0.004 would round to none but shows one, and
    // 0.25 shows three. The fraction must not exceed 1, since width - filled would turn negative
    // and become a huge length.
    const int filled = fraction > 0 ? std::max(1, static_cast<int>(std::lround(fraction * width))) : 0;
    return std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(width - filled), '.');
}

std::string grade_text(const Printer &p, Grade grade)
{
    char text[16];
    // Padded before it is painted; colour codes inside the field would count towards its width and
    // break the columns.
    std::snprintf(text, sizeof text, "%-10s", to_string(grade));
    if (grade == Grade::Expected)
        return p.paint(text, "32");
    if (common::to_look_at(grade))
        return p.paint(text, "1;31");
    return text;
}

void print_condition(const Printer &p, const Setup &setup, const Condition &c, const std::string &name)
{
    p.line("");
    p.line(p.paint(name + ", " + describe(c) + ": " + std::to_string(c.runs()) + " runs", "1"));
    if (c.without_probe() > 0) {
        // Reads "in any of the 300 runs" when all lacked the probe, "in 12 of the 300 runs"
        // otherwise.
        p.line("  the probe did not load in " +
               (c.without_probe() == c.runs()
                    ? "any of the " + std::to_string(c.runs()) + " runs"
                    : std::to_string(c.without_probe()) + " of the " + std::to_string(c.runs()) + " runs") +
               ", so the perturbation had no effect on them:");
        p.line("  " + probe::why_not_loaded());
    }
    for (const Row *row : c.rows()) {
        const double share = c.runs() > 0 ? static_cast<double>(row->count) / c.runs() : 0;
        std::string head;
        // The most telling heading first: a kind's name, then the judge's reason, then the
        // failure. What is left, a success or a timeout, is headed by its ending.
        if (row->kind != nullptr)
            head = "[" + row->kind->id + "] " + row->kind->name;
        else if (row->grade == Grade::Unexpected)
            head = "no allowed outcome: " + row->why;
        else if (row->grade == Grade::Failed)
            head = common::failure_text(row->ending, setup.success);
        else
            head = ending_text(setup, row->ending);
        char numbers[64];
        // The columns take 7 + 1 + 6 + 2 + 10 + 2 = 28 characters, which is pad; a change of this
        // format or of the bar's width has to change pad as well.
        std::snprintf(numbers, sizeof numbers, "%7d %6s  %s  ", row->count, percent(share).c_str(),
                      bar(share).c_str());
        p.line("");
        p.line(numbers + grade_text(p, row->grade) + "  " + head);
        if (row->kind != nullptr)
            p.note(row->kind->explanation);
        p.stream("stdout", shown_lines(row->out, row->out_written));
        p.stream("stderr", shown_lines(row->err, row->err_written));
        p.field("ended", ending_text(setup, row->ending));
        p.field("replay", replay(setup, c, *row));
    }
    if (setup.graded == nullptr)
        return;
    for (const catalogue::Kind *kind : c.not_seen(*setup.graded)) {
        char numbers[64];
        // The same columns as a seen row, with "not seen" padded to the width of a grade so that
        // the names line up.
        std::snprintf(numbers, sizeof numbers, "%7d %6s  %s  %-10s  ", 0, "-", bar(0).c_str(), "not seen");
        p.line("");
        // The parentheses make a std::string first; a char array plus a literal would not compile.
        p.line(numbers + ("[" + kind->id + "] " + kind->name));
        p.note(kind->explanation);
        // After 300 runs the bound reads 3/300 = 1.0%.
        p.note("in none of " + std::to_string(c.runs()) + " runs: its probability here is below 3/" +
               std::to_string(c.runs()) + " = " + percent(rule_of_three(c.runs())) + " (95% confidence)" +
               (kind->must_show ? "" : "; it is rare"));
    }
}

// The verdict on the runs of a program outside the catalogue: "ungraded",
// and how many failed or timed out.
std::string ungraded_verdict(const Printer &p, const Result &result)
{
    // A part with a count of zero is left out: two failures and one timeout give "ungraded, 2
    // failed runs, 1 run timed out".
    const int failed = failed_runs(result);
    const int timed_out = timed_out_runs(result);
    std::string verdict = "ungraded";
    if (failed > 0)
        verdict +=
            ", " + p.paint(std::to_string(failed) + (failed == 1 ? " failed run" : " failed runs"), "1;31");
    if (timed_out > 0)
        verdict +=
            ", " +
            p.paint(std::to_string(timed_out) + (timed_out == 1 ? " run" : " runs") + " timed out", "1;31");
    return verdict;
}

} // namespace

void print_text(std::FILE *out, const Setup &setup, const Result &result, bool colour)
{
    const Printer p(out, colour, pad, 8);
    const std::string name = shell_words(setup.command);
    for (const auto &c : result.conditions)
        print_condition(p, setup, c, name);

    const int runs = total_runs(result);
    const int bad = unexpected_runs(result);
    const int distinct = distinct_outcomes(result);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", result.seconds);
    std::string verdict = std::to_string(runs) + (runs == 1 ? " run, " : " runs, ") +
                          std::to_string(distinct) +
                          (distinct == 1 ? " distinct outcome, " : " distinct outcomes, ");
    if (setup.graded == nullptr)
        verdict += ungraded_verdict(p, result);
    else if (bad == 0)
        verdict += p.paint("no unexpected run", "32");
    else
        verdict += p.paint(std::to_string(bad) + (bad == 1 ? " unexpected run" : " unexpected runs"), "1;31");
    verdict += ", " + std::string(seconds);
    // An interruption is named before an early stop, since both can be true of one result.
    if (result.interrupted)
        verdict = "interrupted: " + verdict;
    else if (result.stopped_early)
        verdict = std::string(setup.graded != nullptr ? "stopped at the first unexpected run: "
                                                      : "stopped at the first failed or timed-out run: ") +
                  verdict;
    p.line("");
    p.line(verdict);
}

std::string to_json(const Setup &setup, const Result &result)
{
    using common::Json;
    Json top;
    common::put_program(top, setup.command, setup.graded);
    top["runs"] = total_runs(result);
    top["unexpected"] = unexpected_runs(result);
    top["failed"] = failed_runs(result);
    top["timed_out"] = timed_out_runs(result);
    // Null for a graded program, whose runs are judged by its kinds.
    top["expect_status"] = setup.graded == nullptr ? Json(setup.success) : Json(nullptr);
    top["seed"] = setup.seed;
    top["seconds"] = result.seconds;
    top["interrupted"] = result.interrupted;
    Json conditions = Json::array();
    Json rows = Json::array();
    Json not_seen = Json::array();
    for (const auto &c : result.conditions) {
        Json condition{{"capture", runner::to_string(c.capture())}, {"perturb", c.perturb()}};
        // A copy, so that the counts stay out of the condition object that each outcome and unseen
        // kind repeats to say where it belongs.
        Json entry = condition;
        entry["runs"] = c.runs();
        entry["without_probe"] = c.without_probe();
        conditions.push_back(entry);
        for (const Row *row : c.rows()) {
            Json o;
            o["condition"] = condition;
            common::put_kind(o, row->kind);
            o["count"] = row->count;
            o["share"] = c.runs() > 0 ? static_cast<double>(row->count) / c.runs() : 0.0;
            o["grade"] = to_string(row->grade);
            o["why"] = row->grade == Grade::Unexpected ? Json(row->why) : Json(nullptr);
            o["ending"] = common::ending_json(row->ending, false);
            o["truncated"] = row->truncated;
            // The whole kept stream, without the text report's limits. It goes through visible
            // because a program may write any bytes, and dump throws on a string that is not valid
            // UTF-8.
            o["stdout"] = runner::visible(row->out);
            o["stderr"] = runner::visible(row->err);
            o["stdout_written"] = row->out_written;
            o["stderr_written"] = row->err_written;
            const long long seed = seed_of(setup, c, row->first_run);
            o["seed"] = seed >= 0 ? Json(seed) : Json(nullptr);
            o["replay"] = replay(setup, c, *row);
            rows.push_back(o);
        }
        if (setup.graded != nullptr)
            for (const catalogue::Kind *kind : c.not_seen(*setup.graded))
                not_seen.push_back({{"condition", condition},
                                    {"kind", kind->id},
                                    {"runs", c.runs()},
                                    {"below", rule_of_three(c.runs())}});
    }
    top["conditions"] = conditions;
    top["outcomes"] = rows;
    top["not_seen"] = not_seen;
    // The newline is added here because main writes the text with fputs, which adds none.
    return top.dump(2) + "\n";
}

} // namespace tally
