// refresh-pages: measure the outcome tables, explore the schedules and
// redraw the timeline pictures of the programs' pages, between the marks
// that set the generated parts of a page apart from its hand-written text.
//
// A page is <root>/<program>/README.md. Its generated regions are
//
//   <!-- generated: outcomes [-n RUNS] -->
//   <!-- generated: exploration [--pct D --runs N --seed S] -->
//   <!-- generated: timeline KIND [--capture WAY] -->
//
// each closed by <!-- end generated --> (harness/page_marks.h reads the
// marks). An outcomes region gets a table of how often each allowed outcome
// showed, from `tally --json` run without perturbation and perturbed, each
// through a pipe, a terminal and a file.
// An exploration region gets a line that says what `explore --json` found
// over the program's schedules under the probe's controlled scheduler: how
// many it tried, whether that was all of them, and which outcomes they
// give (its options, for a program whose tree is too large to search
// whole, fix its bounded search). A timeline region gets the picture of
// the run that the shortest schedule of that exploration that gives KIND
// makes, from `timeline --schedule S --svg`, kept in <root>/docs/, with the
// schedule in its caption: the same command draws the same picture again.
// Everything outside the regions is left exactly as it was.
//
// When no schedule that the exploration tried gives KIND, the picture and
// the region stay as they were; a region that has no picture yet says so.
// When tally or explore finds a run that no allowed outcome explains, the
// table or the line stays as it was and the run is shown.
//
// The page for a program of the reader's own, <root>/docs/your-own-program.md,
// shows the tools on the examples built in bin/examples/. Its regions are
//
//   <!-- generated: example-explore EXAMPLE -->
//   <!-- generated: example-timeline EXAMPLE GRADE -->
//
// An example-explore region gets a block of what `explore EXAMPLE` prints,
// as a reader's terminal shows it, command line first; an example-timeline
// region gets the picture that `timeline --schedule S` draws of the
// shortest schedule S that the exploration graded GRADE (a deadlock, say),
// kept in <root>/docs/ as EXAMPLE-GRADE.svg, with its commands in the
// caption. Its paths read as they do from the source tree after the run
// workflow: build/release/bin/...

#include "harness/catalogue.h"
#include "harness/page_marks.h"
#include "harness/runner.h"
#include "tools/common/front.h"

#include <CLI/CLI.hpp>
#include <gnu/libc-version.h>
#include <nlohmann/json.hpp>
#include <sys/personality.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;

// A page could not be read or refreshed: the message says where and why.
struct PageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// tally found a run that none of the program's allowed outcomes explains.
struct Unexplained : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using page_marks::Region;
using page_marks::trim;

// A page cut into its lines, and its generated regions.
struct Page {
    fs::path path;
    std::vector<std::string> lines;
    std::vector<Region> regions;
};

Page read_page(const fs::path &path)
{
    std::ifstream in(path);
    if (!in)
        throw PageError(path.string() + ": cannot be read");
    Page page{path, {}, {}};
    for (std::string line; std::getline(in, line);)
        page.lines.push_back(line);

    try {
        page.regions = page_marks::regions(page.lines);
    } catch (const page_marks::BadMarks &e) {
        throw PageError(path.string() + ":" + std::to_string(e.line) + ": " + e.what());
    }
    return page;
}

void write_page(const Page &page)
{
    const fs::path temp = page.path.string() + ".new";
    {
        std::ofstream out(temp);
        for (const auto &line : page.lines)
            out << line << '\n';
        if (!out.flush())
            throw PageError(temp.string() + ": cannot be written");
    }
    fs::rename(temp, page.path);
}

std::vector<std::string> body(const Page &page, const Region &region)
{
    return {page.lines.begin() + static_cast<long>(region.begin) + 1,
            page.lines.begin() + static_cast<long>(region.end)};
}

// Replaces the lines between the marks of regions[index] and moves the
// regions after it.
void replace_body(Page &page, size_t index, const std::vector<std::string> &lines)
{
    Region &region = page.regions[index];
    auto first = page.lines.begin() + static_cast<long>(region.begin) + 1;
    auto last = page.lines.begin() + static_cast<long>(region.end);
    page.lines.erase(first, last);
    page.lines.insert(page.lines.begin() + static_cast<long>(region.begin) + 1, lines.begin(), lines.end());
    const long shift = static_cast<long>(lines.size()) - static_cast<long>(region.end - region.begin - 1);
    region.end = region.begin + 1 + lines.size();
    for (size_t i = index + 1; i < page.regions.size(); i++) {
        page.regions[i].begin = static_cast<size_t>(static_cast<long>(page.regions[i].begin) + shift);
        page.regions[i].end = static_cast<size_t>(static_cast<long>(page.regions[i].end) + shift);
    }
}

// The words of a command, for showing on the page and on standard error,
// as a shell would take them: a word with a blank or a star, or none, is
// quoted.
std::string shown(const std::string &tool, const std::vector<std::string> &args)
{
    std::string text = tool;
    for (const auto &arg : args) {
        const bool plain =
            !arg.empty() && arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                  "0123456789_./=:-") == std::string::npos;
        text += " " + (plain ? arg : "'" + arg + "'");
    }
    return text;
}

// What the pages say about the machine that measured them.
std::string machine()
{
    std::string model;
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; model.empty() && std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
            model = trim(line.substr(line.find(':') + 1));
    utsname name{};
    uname(&name);
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    std::string text = "a machine with " + std::to_string(processors) + " processors (";
    if (!model.empty())
        text += model + ", ";
    text += std::string(name.machine) + "), " + name.sysname + " " + name.release + ", glibc " +
            gnu_get_libc_version();
    return text;
}

struct Tools {
    std::string tally;
    std::string timeline;
    std::string explore;
    std::string machine;
};

runner::Outcome run_tool(const std::string &path, const std::vector<std::string> &args)
{
    if (access(path.c_str(), X_OK) != 0)
        throw PageError(path + " cannot be run: " + runner::error_text(errno) + " (build it first)");
    std::fprintf(stderr, "refresh-pages: %s\n", shown(fs::path(path).filename().string(), args).c_str());
    runner::Options options;
    options.args = args;
    options.timeout = std::chrono::hours(2);
    return runner::run(path, options);
}

// ---- the outcomes table ----------------------------------------------------

const std::vector<std::string> perturbations = {"none", "mix"};

std::string capture_title(const std::string &capture)
{
    return capture == "pty" ? "terminal" : capture;
}

std::string percent(double share)
{
    char text[32];
    const double pct = share * 100;
    if (pct == 0 || pct == 100)
        std::snprintf(text, sizeof text, "%.0f %%", pct);
    else if (pct >= 0.1)
        std::snprintf(text, sizeof text, "%.1f %%", pct);
    else
        std::snprintf(text, sizeof text, "%.2f %%", pct);
    return text;
}

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// One run of tally, read from its JSON report. (The check below sees a throw
// in json's move constructor, which is noexcept.)
struct Measurement { // NOLINT(bugprone-exception-escape)
    std::vector<std::string> args;
    json report;
};

std::string condition_key(const json &condition)
{
    return condition.at("capture").get<std::string>() + "/" + condition.at("perturb").get<std::string>();
}

Measurement measure(const Tools &tools, const std::string &program, const std::string &runs,
                    const std::string &perturb)
{
    Measurement m;
    m.args = {program, "-n", runs, "--capture", "all", "--perturb", perturb, "--seed", "1", "--json"};
    runner::Outcome o = run_tool(tools.tally, m.args);
    const std::string command = shown("tally", m.args);
    if (o.timed_out || !o.exited || (o.code != 0 && o.code != 1))
        throw PageError(command + " failed (" + o.status() + "): " + o.err);
    try {
        m.report = json::parse(o.out);
    } catch (const json::exception &e) {
        throw PageError(command + " wrote no JSON report: " + std::string(e.what()));
    }
    try {
        if (m.report.at("program").get<std::string>() != program)
            throw PageError(command + " reported on " + m.report.at("program").get<std::string>());
        std::string unexplained;
        for (const auto &outcome : m.report.at("outcomes"))
            if (outcome.at("grade").get<std::string>() != "expected")
                unexplained += "\n  " + outcome.at("grade").get<std::string>() + ", " +
                               std::to_string(outcome.at("count").get<long>()) + " runs through " +
                               condition_key(outcome.at("condition")) + ": " + outcome.value("name", "") +
                               "\n    stdout: " + outcome.value("stdout", "") +
                               "\n    stderr: " + outcome.value("stderr", "") +
                               "\n    replay: " + outcome.value("replay", "");
        if (unexplained.empty() && o.code == 1)
            unexplained = " tally exited with 1, yet its report shows none";
        if (!unexplained.empty())
            throw Unexplained(command +
                              ": runs that no allowed outcome explains, so the table is kept:" + unexplained);
    } catch (const json::exception &e) {
        throw PageError(command + ": the report lacks what a table needs: " + e.what());
    }
    return m;
}

// The runs in each condition that an outcomes mark asks for: 300, or -n RUNS.
std::string runs_of(const std::vector<std::string> &mark)
{
    std::string runs = "300";
    for (size_t i = 1; i < mark.size(); i++) {
        if (mark[i] == "-n" && i + 1 < mark.size())
            runs = mark[++i];
        else
            throw PageError("the outcomes mark takes only -n RUNS, not " + mark[i]);
    }
    return runs;
}

// What the reports show: columns in the order the reports give their
// conditions, and a cell per kind and column, from the outcomes seen and
// the kinds not seen.
struct Table {
    std::vector<std::string> columns;
    std::map<std::string, std::string> titles;
    std::map<std::string, std::map<std::string, std::string>> cells; // kind id -> column -> text

    std::string column(const json &condition)
    {
        std::string key = condition_key(condition);
        if (titles.count(key) == 0) {
            columns.push_back(key);
            const std::string perturb = condition.at("perturb").get<std::string>();
            titles[key] = capture_title(condition.at("capture").get<std::string>()) +
                          (perturb == "none" ? "" : ", perturbed");
        }
        return key;
    }
};

Table table_of(const std::vector<Measurement> &measurements, const catalogue::Program &program)
{
    Table table;
    try {
        for (const auto &m : measurements) {
            for (const auto &outcome : m.report.at("outcomes")) {
                const std::string column = table.column(outcome.at("condition"));
                const std::string kind = outcome.at("kind").get<std::string>();
                if (program.kind(kind) == nullptr)
                    throw PageError("tally reported the kind " + kind + ", which the catalogue lacks");
                table.cells[kind][column] = percent(outcome.at("share").get<double>());
            }
            for (const auto &missing : m.report.at("not_seen")) {
                const std::string column = table.column(missing.at("condition"));
                std::string text = "not seen";
                const auto below = missing.find("below");
                if (below != missing.end() && below->is_number())
                    text += " (< " + percent(below->get<double>()) + ")";
                table.cells[missing.at("kind").get<std::string>()][column] = text;
            }
        }
    } catch (const json::exception &e) {
        throw PageError(std::string("tally's report lacks what a table needs: ") + e.what());
    }
    return table;
}

// The table in Markdown: a row per kind of the program, in the catalogue's
// order.
std::vector<std::string> table_lines(Table &table, const catalogue::Program &program)
{
    std::vector<std::string> lines;
    std::string header = "| outcome |";
    std::string rule = "|---|";
    for (const auto &column : table.columns) {
        header += " " + table.titles[column] + " |";
        rule += "--:|";
    }
    lines.push_back(header);
    lines.push_back(rule);
    for (const auto &kind : program.kinds) {
        std::string row = "| `" + kind.id + "`: " + kind.name + " |";
        for (const auto &column : table.columns) {
            auto it = table.cells[kind.id].find(column);
            row += " " + (it == table.cells[kind.id].end() ? std::string("not seen") : it->second) + " |";
        }
        lines.push_back(row);
    }
    return lines;
}

// The note under the table: how it was measured, where, and how long it
// took.
std::string table_note(const Tools &tools, const std::vector<Measurement> &measurements)
{
    const json &first = measurements.front().report;
    // "runs" counts the runs of every condition; a column is one condition.
    const long per_column = first.at("conditions").at(0).at("runs").get<long>();
    std::string note = "Each column is " + std::to_string(per_column) + " runs, measured with `" +
                       shown("tally", measurements.front().args) + "`";
    for (size_t i = 1; i < measurements.size(); i++)
        note += " and again with `--perturb " + perturbations[i] + "`";
    note += ", on " + tools.machine + ", in ";
    for (size_t i = 0; i < measurements.size(); i++)
        note += (i > 0 ? " and " : "") + seconds(measurements[i].report.at("seconds").get<double>());
    note += ". A terminal is a pseudo-terminal; \"perturbed\" is `--perturb mix`.";
    return note;
}

std::vector<std::string> outcomes_table(const Tools &tools, const catalogue::Program &program,
                                        const std::vector<std::string> &mark)
{
    const std::string runs = runs_of(mark);
    std::vector<Measurement> measurements;
    measurements.reserve(perturbations.size());
    for (const auto &perturb : perturbations)
        measurements.push_back(measure(tools, program.name, runs, perturb));

    Table table = table_of(measurements, program);
    std::vector<std::string> lines = table_lines(table, program);
    lines.push_back("");
    lines.push_back(table_note(tools, measurements));
    return lines;
}

// ---- the exploration of the schedules ----------------------------------------

// One run of explore, read from its JSON report. (The check below sees a
// throw in json's move constructor, which is noexcept.)
struct Exploration { // NOLINT(bugprone-exception-escape)
    std::vector<std::string> args;
    json report;
    std::string unexplained; // the schedules that no allowed outcome explains, shown
};

// The options of an exploration mark, which fix a bounded search.
std::vector<std::string> exploration_options(const std::vector<std::string> &mark)
{
    std::vector<std::string> options;
    for (size_t i = 1; i < mark.size(); i += 2) {
        if (i + 1 == mark.size() || (mark[i] != "--pct" && mark[i] != "--runs" && mark[i] != "--seed"))
            throw PageError("the exploration mark takes --pct, --runs and --seed with a value, not " +
                            mark[i]);
        options.push_back(mark[i]);
        options.push_back(mark[i + 1]);
    }
    return options;
}

Exploration explore(const Tools &tools, const catalogue::Program &program,
                    const std::vector<std::string> &options)
{
    Exploration e;
    e.args = {program.name};
    e.args.insert(e.args.end(), options.begin(), options.end());
    std::vector<std::string> args = e.args;
    args.emplace_back("--json");
    runner::Outcome o = run_tool(tools.explore, args);
    const std::string command = shown("explore", e.args);
    if (o.timed_out || !o.exited || (o.code != 0 && o.code != 1))
        throw PageError(command + " failed (" + o.status() + "): " + o.err);
    try {
        e.report = json::parse(o.out);
        if (e.report.at("program").get<std::string>() != program.name)
            throw PageError(command + " reported on " + e.report.at("program").get<std::string>());
        std::string unexplained;
        for (const auto &outcome : e.report.at("outcomes"))
            if (outcome.at("grade").get<std::string>() != "expected")
                unexplained += "\n  " + outcome.at("grade").get<std::string>() + ", " +
                               std::to_string(outcome.at("count").get<long>()) +
                               " schedules, the shortest '" + outcome.at("schedule").get<std::string>() +
                               "'\n    stdout: " + outcome.value("stdout", "") +
                               "\n    stderr: " + outcome.value("stderr", "");
        if (unexplained.empty() && o.code == 1)
            unexplained = " explore exited with 1, yet its report shows nothing unexpected";
        if (!unexplained.empty())
            e.unexplained =
                command + ": schedules that no allowed outcome explains, so the line is kept:" + unexplained;
    } catch (const json::exception &x) {
        throw PageError(command + " wrote no report that a page can use: " + std::string(x.what()));
    }
    return e;
}

// The kinds that the exploration reached, in the catalogue's order.
std::vector<std::string> reached(const Exploration &e, const catalogue::Program &program)
{
    std::vector<std::string> kinds;
    for (const auto &kind : program.kinds)
        for (const auto &outcome : e.report.at("outcomes"))
            if (outcome.at("kind").is_string() && outcome.at("kind").get<std::string>() == kind.id) {
                kinds.push_back(kind.id);
                break;
            }
    return kinds;
}

// "`a`, `b` and `c`".
std::string listed(const std::vector<std::string> &ids)
{
    std::string text;
    for (size_t i = 0; i < ids.size(); i++)
        text += (i == 0 ? "" : i + 1 == ids.size() ? " and " : ", ") + ("`" + ids[i] + "`");
    return text;
}

// Whether virtual time passed in a run of the exploration: the program
// sleeps.
bool sleeps(const Exploration &e)
{
    const json &outcomes = e.report.at("outcomes");
    return std::any_of(outcomes.begin(), outcomes.end(),
                       [](const json &outcome) { return outcome.value("virtual_ms", 0.0) > 0; });
}

std::vector<std::string> exploration_line(const Exploration &e, const catalogue::Program &program)
{
    if (!e.unexplained.empty())
        throw Unexplained(e.unexplained);
    try {
        const long schedules = e.report.at("schedules").get<long>();
        const std::string count = std::to_string(schedules) + (schedules == 1 ? " schedule" : " schedules");
        const std::vector<std::string> kinds = reached(e, program);
        const std::string took = seconds(e.report.at("seconds").get<double>());
        const std::string command = "`" + shown("explore", e.args) + "`";
        std::string line;
        if (e.report.at("complete").get<bool>()) {
            line = "An exhaustive exploration of every order of its thread calls (" + count + ") reaches " +
                   (kinds.size() == 1 ? "exactly this outcome: " : "exactly these outcomes: ") +
                   listed(kinds) + ", and no other" +
                   (sleeps(e) ? ", in virtual time, where a sleep lasts exactly its length" : "") + " (" +
                   command + ", " + took + ").";
        } else {
            line = "Its tree of schedules is too large for an exhaustive exploration: " + command +
                   " makes a bounded search, " + e.report.at("strategy").get<std::string>() + " (" + count +
                   ", " + took + "), which reached " + listed(kinds) +
                   "; other orders of its thread calls may give other outcomes.";
        }
        line += " A print is one step there: what happens inside a call, such as a line cut short, is below "
                "what it sees.";
        return {"", line, ""};
    } catch (const json::exception &x) {
        throw PageError(std::string("explore's report lacks what a line needs: ") + x.what());
    }
}

// ---- the timeline pictures ---------------------------------------------------

bool has_picture(const std::vector<std::string> &lines)
{
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string &line) { return line.find("![") != std::string::npos; });
}

// Runs make() with the addresses of the processes it starts left as they
// are laid out, not randomized, so that the pointers that a picture shows
// (a thread's result) are the same every time and the picture with them.
template <typename Make> runner::Outcome without_address_randomization(Make make)
{
    const int before = personality(0xffffffff);
    const bool changed =
        before != -1 && personality(static_cast<unsigned long>(before) | ADDR_NO_RANDOMIZE) != -1;
    runner::Outcome o = make();
    if (changed)
        personality(static_cast<unsigned long>(before));
    return o;
}

// The shortest schedule of the exploration that gives the kind, if one does.
std::optional<std::string> schedule_for(const Exploration &e, const std::string &kind)
{
    try {
        for (const auto &outcome : e.report.at("outcomes"))
            if (outcome.at("kind").is_string() && outcome.at("kind").get<std::string>() == kind &&
                outcome.at("grade").get<std::string>() == "expected")
                return outcome.at("schedule").get<std::string>();
    } catch (const json::exception &x) {
        throw PageError(std::string("explore's report lacks what a picture needs: ") + x.what());
    }
    return std::nullopt;
}

// Refreshes one timeline region; returns false when no schedule of the
// exploration gives that kind and the region stays as it was (or says so).
bool timeline_picture(const Tools &tools, const fs::path &root, const catalogue::Program &program, Page &page,
                      size_t index, const Exploration &exploration)
{
    const std::vector<std::string> mark = page.regions[index].mark;
    if (mark.size() < 2)
        throw PageError("the timeline mark names no kind");
    const catalogue::Kind *kind = program.kind(mark[1]);
    if (kind == nullptr)
        throw PageError("the timeline mark names " + mark[1] + ", which is no kind of " + program.name);
    std::vector<std::string> options;
    for (size_t i = 2; i < mark.size(); i += 2) {
        if (i + 1 == mark.size() || mark[i] != "--capture")
            throw PageError(
                "the timeline mark takes only --capture WAY (a picture is drawn from a schedule), not " +
                mark[i]);
        options = {mark[i], mark[i + 1]};
    }
    const std::string file = program.name + "-" + kind->id + ".svg";
    const auto schedule = schedule_for(exploration, kind->id);
    if (!schedule) {
        const bool kept = has_picture(body(page, page.regions[index]));
        const std::string what = kept ? "kept docs/" + file : "the page has no picture of it yet";
        std::fprintf(stderr, "refresh-pages: no schedule that %s tried gives %s; %s\n",
                     shown("explore", exploration.args).c_str(), kind->id.c_str(), what.c_str());
        if (!kept)
            replace_body(page, index,
                         {"",
                          "*No picture yet: no schedule that `" + shown("explore", exploration.args) +
                              "` tried gives this outcome.*",
                          ""});
        return false;
    }
    const fs::path docs = root / "docs";
    fs::create_directories(docs);
    // timeline may tell the picture's format from its name: keep .svg last.
    const fs::path temp = docs / ("." + program.name + "-" + kind->id + ".new.svg");
    std::vector<std::string> args = {program.name, "--schedule", *schedule};
    args.insert(args.end(), options.begin(), options.end());
    const std::vector<std::string> shown_args = args;
    args.emplace_back("--svg");
    args.push_back(temp.string());

    runner::Outcome o = without_address_randomization([&] { return run_tool(tools.timeline, args); });
    const std::string command = shown("timeline", shown_args);
    if (!o.exited || o.code != 0 || !fs::exists(temp)) {
        fs::remove(temp);
        throw PageError(command + " failed (" + o.status() + "): " + o.err);
    }
    fs::rename(temp, docs / file);
    replace_body(page, index,
                 {"",
                  "![A run of " + program.name + " that ended: " + kind->name +
                      ", drawn by timeline](../docs/" + file + ")",
                  "",
                  "*" + kind->name + ": " + kind->explanation + ". Drawn by `" + command +
                      "`, in virtual time: the shortest schedule that gives it in `" +
                      shown("explore", exploration.args) + "`.*",
                  ""});
    return true;
}

// ---- the page for a program of the reader's own ------------------------------

const char own_page_name[] = "your-own-program";
// Where the tools and the examples are, as the page shows them.
const char shown_bin[] = "build/release/bin/";

// The command that explores an example, as the page shows it.
std::string explore_command(const std::string &example)
{
    return shown(std::string(shown_bin) + "explore", {std::string(shown_bin) + "examples/" + example});
}

// An explore of one example, as text for a reader and as JSON for the
// pictures, each made once per page.
class ExampleExplorations
{
  public:
    ExampleExplorations(const Tools &tools, std::string examples)
        : tools_(tools), examples_(std::move(examples))
    {
    }

    std::string path(const std::string &example) const { return examples_ + "/" + example; }

    // What explore printed, its paths as the page shows them.
    const std::string &text(const std::string &example)
    {
        auto it = texts_.find(example);
        if (it == texts_.end())
            it = texts_.emplace(example, as_shown(run(example, false).out)).first;
        return it->second;
    }

    const json &report(const std::string &example)
    {
        if (reports_.count(example) == 0) {
            const runner::Outcome o = run(example, true);
            json parsed;
            try {
                parsed = json::parse(o.out);
            } catch (const json::exception &e) {
                throw PageError(explore_command(example) + " --json wrote no JSON report: " + e.what());
            }
            reports_.emplace(example, std::move(parsed));
        }
        return reports_.at(example);
    }

    // The build tree's folders as the page shows them.
    std::string as_shown(std::string text) const
    {
        const std::string bin = fs::path(tools_.explore).parent_path().string() + "/";
        for (const auto &[from, to] :
             {std::pair<std::string, std::string>{examples_ + "/", std::string(shown_bin) + "examples/"},
              {bin, shown_bin}})
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        return text;
    }

  private:
    runner::Outcome run(const std::string &example, bool as_json) const
    {
        std::vector<std::string> args;
        if (as_json)
            args.emplace_back("--json");
        args.push_back(path(example));
        runner::Outcome o = run_tool(tools_.explore, args);
        // 1: it found a deadlock, which is what some examples are for.
        if (o.timed_out || !o.exited || (o.code != 0 && o.code != 1))
            throw PageError(explore_command(example) + " failed (" + o.status() + "): " + o.err);
        return o;
    }

    const Tools &tools_;
    std::string examples_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, json> reports_;
};

std::vector<std::string> example_explore(ExampleExplorations &explorations,
                                         const std::vector<std::string> &mark)
{
    if (mark.size() != 2)
        throw PageError("the example-explore mark names one example, and nothing else");
    std::vector<std::string> lines = {"", "```text", "$ " + explore_command(mark[1])};
    std::istringstream in(explorations.text(mark[1]));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    lines.emplace_back("```");
    lines.emplace_back("");
    return lines;
}

// The shortest schedule that the exploration of the example graded so.
std::string schedule_graded(ExampleExplorations &explorations, const std::string &example,
                            const std::string &grade)
{
    try {
        // Outcomes come shortest schedule first.
        for (const auto &outcome : explorations.report(example).at("outcomes"))
            if (outcome.at("grade").get<std::string>() == grade)
                return outcome.at("schedule").get<std::string>();
    } catch (const json::exception &x) {
        throw PageError(std::string("explore's report lacks what a picture needs: ") + x.what());
    }
    throw PageError("no schedule that " + explore_command(example) + " tried is graded " + grade);
}

std::vector<std::string> example_timeline(const Tools &tools, const fs::path &root,
                                          ExampleExplorations &explorations,
                                          const std::vector<std::string> &mark)
{
    if (mark.size() != 3)
        throw PageError("the example-timeline mark names an example and a grade, and nothing else");
    const std::string &example = mark[1];
    const std::string &grade = mark[2];
    if (grade.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") != std::string::npos)
        throw PageError("the example-timeline mark's grade is one word, such as deadlock, not " + grade);
    const std::string schedule = schedule_graded(explorations, example, grade);
    const std::string file = example + "-" + grade + ".svg";
    const fs::path docs = root / "docs";
    // timeline may tell the picture's format from its name: keep .svg last.
    const fs::path temp = docs / ("." + example + "-" + grade + ".new.svg");
    runner::Outcome o = run_tool(
        tools.timeline, {"--schedule", schedule, "--svg", temp.string(), "--", explorations.path(example)});
    const std::string command =
        shown(std::string(shown_bin) + "timeline",
              {"--schedule", schedule, "--", std::string(shown_bin) + "examples/" + example});
    if (!o.exited || o.code != 0 || !fs::exists(temp)) {
        fs::remove(temp);
        throw PageError(command + " failed (" + o.status() + "): " + o.err);
    }
    fs::rename(temp, docs / file);
    return {"",
            "![A run of " + example + " graded " + grade + " by explore, drawn by timeline](" + file + ")",
            "",
            "*The shortest schedule that `" + explore_command(example) + "` graded " + grade +
                ", drawn by `" + command + "`, in virtual time.*",
            ""};
}

bool refresh_own_page(const Tools &tools, const fs::path &root, const std::string &examples)
{
    const fs::path path = root / "docs" / (std::string(own_page_name) + ".md");
    bool done = true;
    try {
        Page page = read_page(path);
        ExampleExplorations explorations(tools, examples);
        for (size_t i = 0; i < page.regions.size(); i++) {
            const auto &mark = page.regions[i].mark;
            try {
                if (mark[0] == "example-explore")
                    replace_body(page, i, example_explore(explorations, mark));
                else if (mark[0] == "example-timeline")
                    replace_body(page, i, example_timeline(tools, root, explorations, mark));
                else
                    throw PageError("nothing is known to generate for '" + mark[0] + "' on this page");
            } catch (const PageError &e) {
                std::fprintf(stderr, "refresh-pages: %s:%zu: %s\n", path.c_str(), page.regions[i].begin + 1,
                             e.what());
                done = false;
            }
        }
        write_page(page);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "refresh-pages: %s\n", e.what());
        return false;
    }
    return done;
}

// ---- one page ----------------------------------------------------------------

enum class Result { Done, Unexplained, Failed };

// The page's exploration, made once for its line and its pictures, with
// the options of its exploration mark.
class PageExploration
{
  public:
    PageExploration(const Tools &tools, const catalogue::Program &program, const Page &page)
        : tools_(tools), program_(program)
    {
        for (const auto &region : page.regions)
            if (region.mark[0] == "exploration")
                options_ = exploration_options(region.mark);
    }

    const Exploration &get()
    {
        if (!made_) {
            made_ = true;
            try {
                exploration_ = explore(tools_, program_, options_);
            } catch (const PageError &e) {
                failure_ = e.what();
            }
        }
        if (!failure_.empty())
            throw PageError(failure_);
        return exploration_;
    }

  private:
    const Tools &tools_;
    const catalogue::Program &program_;
    std::vector<std::string> options_;
    bool made_ = false;
    Exploration exploration_;
    std::string failure_;
};

void refresh_region(const Tools &tools, const fs::path &root, const catalogue::Program &program, Page &page,
                    size_t i, PageExploration &exploration)
{
    const auto &mark = page.regions[i].mark;
    if (mark[0] == "outcomes") {
        auto lines = outcomes_table(tools, program, mark);
        lines.insert(lines.begin(), "");
        lines.emplace_back("");
        replace_body(page, i, lines);
    } else if (mark[0] == "exploration") {
        replace_body(page, i, exploration_line(exploration.get(), program));
    } else if (mark[0] == "timeline") {
        timeline_picture(tools, root, program, page, i, exploration.get());
    } else {
        throw PageError("nothing is known to generate for '" + mark[0] + "'");
    }
}

Result refresh(const Tools &tools, const fs::path &root, const catalogue::Program &program)
{
    const fs::path path = root / program.name / "README.md";
    Result result = Result::Done;
    try {
        Page page = read_page(path);
        PageExploration exploration(tools, program, page);
        for (size_t i = 0; i < page.regions.size(); i++) {
            try {
                refresh_region(tools, root, program, page, i, exploration);
            } catch (const Unexplained &e) {
                std::fprintf(stderr, "refresh-pages: %s:%zu: %s\n", path.c_str(), page.regions[i].begin + 1,
                             e.what());
                result = result == Result::Failed ? result : Result::Unexplained;
            } catch (const PageError &e) {
                std::fprintf(stderr, "refresh-pages: %s:%zu: %s\n", path.c_str(), page.regions[i].begin + 1,
                             e.what());
                result = Result::Failed;
            }
        }
        write_page(page);
    } catch (const PageError &e) {
        std::fprintf(stderr, "refresh-pages: %s\n", e.what());
        return Result::Failed;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "refresh-pages: %s: %s\n", path.c_str(), e.what());
        return Result::Failed;
    }
    return result;
}

// What the command line asks for: the tools, the source tree and the pages.
struct Request {
    Tools tools;
    std::string root = ".";
    std::string examples;
    std::vector<std::string> names;
};

// Parses the command line. Returns the status to exit with at once (help,
// or a mistake in it), or nothing to go on.
std::optional<int> parse(int argc, char **argv, Request &r)
{
    CLI::App app{
        "Measures the outcome tables, explores the schedules and redraws the timeline pictures of\n"
        "the programs' pages, between their <!-- generated: ... --> and <!-- end generated --> marks.\n\n"
        "exit status: 0 when every region was refreshed, or a picture kept because no schedule gives\n"
        "its outcome, 1 when tally or explore found a run that no allowed outcome explains (that table\n"
        "or line is kept), 2 when a page or a tool could not be used.",
        "refresh-pages"};
    r.tools.tally = runner::program_path("tally");
    r.tools.timeline = runner::program_path("timeline");
    r.tools.explore = runner::program_path("explore");
    r.examples = runner::own_dir() + "/examples";
    app.add_option("--root", r.root, "the source tree, which holds a folder per program and docs/")
        ->capture_default_str()
        ->check(CLI::ExistingDirectory);
    app.add_option("--tally", r.tools.tally, "the tally to measure with")->capture_default_str();
    app.add_option("--timeline", r.tools.timeline, "the timeline to draw with")->capture_default_str();
    app.add_option("--explore", r.tools.explore, "the explore to search the schedules with")
        ->capture_default_str();
    app.add_option("--examples", r.examples, "the folder of the built examples of docs/your-own-program.md")
        ->capture_default_str();
    app.add_option("pages", r.names,
                   "the pages to refresh: programs, or your-own-program for docs/your-own-program.md "
                   "(default: all of them)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    return std::nullopt;
}

int run(int argc, char **argv)
{
    Request r;
    if (auto status = parse(argc, argv, r))
        return *status;

    std::vector<const catalogue::Program *> programs;
    bool own_page = r.names.empty();
    for (const auto &name : r.names) {
        if (name == own_page_name) {
            own_page = true;
            continue;
        }
        const catalogue::Program *program = catalogue::find(name);
        if (program == nullptr) {
            std::fprintf(stderr, "refresh-pages: no program is named %s\n", name.c_str());
            return 2;
        }
        programs.push_back(program);
    }
    if (r.names.empty())
        for (const auto &program : catalogue::programs())
            programs.push_back(&program);

    r.tools.machine = machine();
    int status = 0;
    for (const auto *program : programs) {
        switch (refresh(r.tools, r.root, *program)) {
        case Result::Done:
            break;
        case Result::Unexplained:
            status = status == 2 ? 2 : 1;
            break;
        case Result::Failed:
            status = 2;
            break;
        }
    }
    if (own_page && !refresh_own_page(r.tools, r.root, r.examples))
        status = 2;
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    return common::guarded("refresh-pages", [&] { return run(argc, argv); });
}
