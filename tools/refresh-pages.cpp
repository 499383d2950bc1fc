// refresh-pages: measure the outcome tables and redraw the timeline
// pictures of the programs' pages, between the marks that set the generated
// parts of a page apart from its hand-written text.
//
// A page is <root>/<program>/README.md. Its generated regions are
//
//   <!-- generated: outcomes [-n RUNS] -->
//   <!-- generated: timeline KIND [--capture WAY] [--perturb HOW] [--seed N] -->
//
// each closed by <!-- end generated -->. An outcomes region gets a table of
// how often each allowed outcome showed, from `tally --json` run without
// perturbation and perturbed, each through a pipe, a terminal and a file. A
// timeline region gets the picture of a run that ended as KIND, from
// `timeline --until KIND --svg`, kept in <root>/docs/. Everything outside the
// regions is left exactly as it was.
//
// When timeline finds no such run within its limit, the picture and the
// region stay as they were; a region that has no picture yet says so. When
// tally finds a run that no allowed outcome explains, the table stays as it
// was and the run is shown.

#include "harness/catalogue.h"
#include "harness/runner.h"

#include <CLI/CLI.hpp>
#include <gnu/libc-version.h>
#include <nlohmann/json.hpp>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using nlohmann::json;

const char begin_mark[] = "<!-- generated: ";
const char mark_end[] = " -->";
const char end_mark[] = "<!-- end generated -->";

// A page could not be read or refreshed: the message says where and why.
struct PageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// tally found a run that none of the program's allowed outcomes explains.
struct Unexplained : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

std::string trim(const std::string &s)
{
    size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A page cut into its lines; a generated region is the lines strictly
// between a begin mark and its end mark.
struct Region {
    std::vector<std::string> mark; // the words after "generated:", e.g. {"timeline", "t1-lost"}
    size_t begin = 0;              // index of the begin mark's line
    size_t end = 0;                // index of the end mark's line
};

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

    bool open = false;
    for (size_t i = 0; i < page.lines.size(); i++) {
        const std::string line = trim(page.lines[i]);
        const std::string where = path.string() + ":" + std::to_string(i + 1) + ": ";
        if (line.rfind(begin_mark, 0) == 0) {
            if (open)
                throw PageError(where + "a generated region begins inside another");
            if (line.size() < sizeof begin_mark + sizeof mark_end - 2 ||
                line.compare(line.size() - (sizeof mark_end - 1), sizeof mark_end - 1, mark_end) != 0)
                throw PageError(where + "the mark does not end with -->");
            auto mark = words(line.substr(sizeof begin_mark - 1,
                                          line.size() - (sizeof begin_mark - 1) - (sizeof mark_end - 1)));
            if (mark.empty())
                throw PageError(where + "the mark names nothing to generate");
            page.regions.push_back({mark, i, 0});
            open = true;
        } else if (line == end_mark) {
            if (!open)
                throw PageError(where + "an end mark without a region");
            page.regions.back().end = i;
            open = false;
        }
    }
    if (open)
        throw PageError(path.string() + ":" + std::to_string(page.regions.back().begin + 1) +
                        ": the generated region is never closed");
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

// The words of a command, for showing on the page and on standard error.
std::string shown(const std::string &tool, const std::vector<std::string> &args)
{
    std::string text = tool;
    for (const auto &arg : args)
        text += " " + arg;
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

std::vector<std::string> outcomes_table(const Tools &tools, const catalogue::Program &program,
                                        const std::vector<std::string> &mark)
{
    std::string runs = "300";
    for (size_t i = 1; i < mark.size(); i++) {
        if (mark[i] == "-n" && i + 1 < mark.size())
            runs = mark[++i];
        else
            throw PageError("the outcomes mark takes only -n RUNS, not " + mark[i]);
    }

    std::vector<Measurement> measurements;
    measurements.reserve(perturbations.size());
    for (const auto &perturb : perturbations)
        measurements.push_back(measure(tools, program.name, runs, perturb));

    // Columns in the order the reports give their conditions; a cell per
    // kind and column, from the outcomes seen and the kinds not seen.
    std::vector<std::string> columns;
    std::map<std::string, std::string> titles;
    std::map<std::string, std::map<std::string, std::string>> cells; // kind id -> column -> text
    auto add_column = [&](const json &condition) {
        std::string key = condition_key(condition);
        if (titles.count(key) == 0) {
            columns.push_back(key);
            const std::string perturb = condition.at("perturb").get<std::string>();
            titles[key] = capture_title(condition.at("capture").get<std::string>()) +
                          (perturb == "none" ? "" : ", perturbed");
        }
        return key;
    };
    try {
        for (const auto &m : measurements) {
            for (const auto &outcome : m.report.at("outcomes")) {
                const std::string column = add_column(outcome.at("condition"));
                const std::string kind = outcome.at("kind").get<std::string>();
                if (program.kind(kind) == nullptr)
                    throw PageError("tally reported the kind " + kind + ", which the catalogue lacks");
                cells[kind][column] = percent(outcome.at("share").get<double>());
            }
            for (const auto &missing : m.report.at("not_seen")) {
                const std::string column = add_column(missing.at("condition"));
                std::string text = "not seen";
                const auto below = missing.find("below");
                if (below != missing.end() && below->is_number())
                    text += " (< " + percent(below->get<double>()) + ")";
                cells[missing.at("kind").get<std::string>()][column] = text;
            }
        }
    } catch (const json::exception &e) {
        throw PageError(std::string("tally's report lacks what a table needs: ") + e.what());
    }

    std::vector<std::string> lines;
    std::string header = "| outcome |";
    std::string rule = "|---|";
    for (const auto &column : columns) {
        header += " " + titles[column] + " |";
        rule += "--:|";
    }
    lines.push_back(header);
    lines.push_back(rule);
    for (const auto &kind : program.kinds) {
        std::string row = "| `" + kind.id + "`: " + kind.name + " |";
        for (const auto &column : columns) {
            auto it = cells[kind.id].find(column);
            row += " " + (it == cells[kind.id].end() ? std::string("not seen") : it->second) + " |";
        }
        lines.push_back(row);
    }
    lines.push_back("");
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
    lines.push_back(note);
    return lines;
}

// ---- the timeline pictures ---------------------------------------------------

bool has_picture(const std::vector<std::string> &lines)
{
    return std::any_of(lines.begin(), lines.end(),
                       [](const std::string &line) { return line.find("![") != std::string::npos; });
}

// Refreshes one timeline region; returns false when timeline found no run
// of that kind and the region stays as it was (or says so).
bool timeline_picture(const Tools &tools, const fs::path &root, const catalogue::Program &program, Page &page,
                      size_t index)
{
    const std::vector<std::string> mark = page.regions[index].mark;
    if (mark.size() < 2)
        throw PageError("the timeline mark names no kind");
    const catalogue::Kind *kind = program.kind(mark[1]);
    if (kind == nullptr)
        throw PageError("the timeline mark names " + mark[1] + ", which is no kind of " + program.name);

    std::map<std::string, std::string> options = {{"--perturb", "mix"}, {"--seed", "1"}};
    for (size_t i = 2; i < mark.size(); i += 2) {
        if (i + 1 == mark.size() || (mark[i] != "--capture" && mark[i] != "--perturb" && mark[i] != "--seed"))
            throw PageError("the timeline mark takes --capture, --perturb and --seed with a value, not " +
                            mark[i]);
        options[mark[i]] = mark[i + 1];
    }
    const std::string file = program.name + "-" + kind->id + ".svg";
    const fs::path docs = root / "docs";
    fs::create_directories(docs);
    // timeline may tell the picture's format from its name: keep .svg last.
    const fs::path temp = docs / ("." + program.name + "-" + kind->id + ".new.svg");

    std::vector<std::string> args = {program.name};
    for (const auto &[option, value] : options) {
        args.push_back(option);
        args.push_back(value);
    }
    args.push_back("--until");
    args.push_back(kind->id);
    std::vector<std::string> shown_args = args;
    args.push_back("--svg");
    args.push_back(temp.string());

    runner::Outcome o = run_tool(tools.timeline, args);
    const std::string command = shown("timeline", shown_args);
    if (o.exited && o.code == 1) {
        fs::remove(temp);
        const bool kept = has_picture(body(page, page.regions[index]));
        const std::string what = kept ? "kept docs/" + file : "the page has no picture of it yet";
        std::fprintf(stderr, "refresh-pages: %s found no run that ended %s within its limit; %s\n",
                     command.c_str(), kind->id.c_str(), what.c_str());
        if (!kept)
            replace_body(
                page, index,
                {"", "*No picture yet: `" + command + "` found no run that ended this way within its limit.*",
                 ""});
        return false;
    }
    if (!o.exited || o.code != 0 || !fs::exists(temp)) {
        fs::remove(temp);
        throw PageError(command + " failed (" + o.status() + "): " + o.err);
    }
    fs::rename(temp, docs / file);
    replace_body(page, index,
                 {"",
                  "![A run of " + program.name + " that ended: " + kind->name +
                      ", drawn by timeline](../docs/" + file + ")",
                  "", "*" + kind->name + ": " + kind->explanation + ". Drawn by `" + command + "`.*", ""});
    return true;
}

// ---- one page ----------------------------------------------------------------

enum class Result { Done, Unexplained, Failed };

Result refresh(const Tools &tools, const fs::path &root, const catalogue::Program &program)
{
    const fs::path path = root / program.name / "README.md";
    Result result = Result::Done;
    try {
        Page page = read_page(path);
        for (size_t i = 0; i < page.regions.size(); i++) {
            const auto &mark = page.regions[i].mark;
            try {
                if (mark[0] == "outcomes")
                    replace_body(page, i, [&] {
                        auto lines = outcomes_table(tools, program, mark);
                        lines.insert(lines.begin(), "");
                        lines.emplace_back("");
                        return lines;
                    }());
                else if (mark[0] == "timeline")
                    timeline_picture(tools, root, program, page, i);
                else
                    throw PageError("nothing is known to generate for '" + mark[0] + "'");
            } catch (const Unexplained &e) {
                std::fprintf(stderr, "refresh-pages: %s:%zu: %s\n", path.c_str(), page.regions[i].begin + 1,
                             e.what());
                result = Result::Unexplained;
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

int run(int argc, char **argv)
{
    CLI::App app{"Measures the outcome tables and redraws the timeline pictures of the programs' pages,\n"
                 "between their <!-- generated: ... --> and <!-- end generated --> marks.\n\n"
                 "exit status: 0 when every region was refreshed or kept as timeline asked, 1 when tally\n"
                 "found a run that no allowed outcome explains (that table is kept), 2 when a page or a\n"
                 "tool could not be used.",
                 "refresh-pages"};
    std::string root = ".";
    Tools tools;
    tools.tally = runner::program_path("tally");
    tools.timeline = runner::program_path("timeline");
    std::vector<std::string> names;
    app.add_option("--root", root, "the source tree, which holds a folder per program and docs/")
        ->capture_default_str()
        ->check(CLI::ExistingDirectory);
    app.add_option("--tally", tools.tally, "the tally to measure with")->capture_default_str();
    app.add_option("--timeline", tools.timeline, "the timeline to draw with")->capture_default_str();
    app.add_option("programs", names, "the pages to refresh (default: all nine)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    std::vector<const catalogue::Program *> programs;
    for (const auto &name : names) {
        const catalogue::Program *program = catalogue::find(name);
        if (program == nullptr) {
            std::fprintf(stderr, "refresh-pages: no program is named %s\n", name.c_str());
            return 2;
        }
        programs.push_back(program);
    }
    if (programs.empty())
        for (const auto &program : catalogue::programs())
            programs.push_back(&program);

    tools.machine = machine();
    int status = 0;
    for (const auto *program : programs) {
        switch (refresh(tools, root, *program)) {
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
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "refresh-pages: %s\n", e.what());
        return 2;
    }
}
