// Helpers for the parameterised cases of the program tests: readable case
// names, the one real thread-creation failure that can be caused from
// outside a program, and bounds on how long the runs of a batch take.
#pragma once

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace cases
{

// All the bytes of a file, or nothing when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Names a case by the capture it runs through: "pipe", "pty", "file".
inline std::string capture_name(const testing::TestParamInfo<runner::Capture> &info)
{
    return runner::to_string(info.param);
}

// Names a case of a table crossed with the captures: "<row name>_<capture>".
template <typename Row>
std::string row_and_capture_name(const testing::TestParamInfo<std::tuple<Row, runner::Capture>> &info)
{
    return std::string(std::get<0>(info.param).name) + "_" + runner::to_string(std::get<1>(info.param));
}

// A program's name as it appears in the name of a case that runs it:
// "thread_heap_result". Where one test file covers several programs, this
// is how CTest tells whose case it is, and so which labels and cost it gets.
inline std::string stem(const std::string &program)
{
    std::string s = program;
    std::replace(s.begin(), s.end(), '-', '_');
    return s;
}

// Why a program cannot be run under runner::no_room_for_threads in this
// build, or empty when it can: under that limit ThreadSanitizer's runtime
// cannot start its own thread, and often stops at start-up ("unexpected
// memory mapping"), before the program runs.
inline std::string no_room_unavailable()
{
    return probe::sanitizer() == "thread" ? "ThreadSanitizer's own thread cannot start under this stack limit"
                                          : "";
}

// Runs program where every pthread_create fails for real, with EAGAIN.
inline runner::Outcome run_with_no_room_for_threads(const std::string &program, runner::Options options = {})
{
    options.limits.push_back(runner::no_room_for_threads);
    return runner::run(program, options);
}

// A loaded machine can stretch any one run far past the program's own
// sleeps (on two busy processors, once by 1.6 s), so an upper bound on the
// length of a run is mostly held by the median or the fastest run of a
// batch: a program that sleeps when it should not is slow in every run. A
// hang is caught by the runner's timeout.
inline double median_ms(const std::vector<runner::Outcome> &runs)
{
    std::vector<double> ms;
    ms.reserve(runs.size());
    for (const auto &run : runs)
        ms.push_back(run.wall_ms());
    if (ms.empty())
        return 0;
    std::nth_element(ms.begin(), ms.begin() + static_cast<long>(ms.size() / 2), ms.end());
    return ms[ms.size() / 2];
}

inline double fastest_ms(const std::vector<runner::Outcome> &runs)
{
    double fastest = std::numeric_limits<double>::infinity();
    for (const auto &run : runs)
        fastest = std::min(fastest, run.wall_ms());
    return fastest;
}

// An upper bound on how long the runs of a batch take, held by every run,
// by the median run or by the fastest one.
struct LengthBound {
    enum class Held { Never, ByEachRun, ByTheMedianRun, ByTheFastestRun };
    Held held = Held::Never;
    double ms = 0;
    std::string meaning; // what a program that breaks the bound does wrong
};

// Checks the runs of one batch against the bound.
inline void expect_within(const std::vector<runner::Outcome> &runs, const LengthBound &bound)
{
    using Held = LengthBound::Held;
    switch (bound.held) {
    case Held::Never:
        break;
    case Held::ByEachRun:
        for (size_t i = 0; i < runs.size(); i++)
            EXPECT_LT(runs[i].wall_ms(), bound.ms) << "run " << i << ": " << bound.meaning;
        break;
    case Held::ByTheMedianRun:
        EXPECT_LT(median_ms(runs), bound.ms) << "the median run: " << bound.meaning;
        break;
    case Held::ByTheFastestRun:
        EXPECT_LT(fastest_ms(runs), bound.ms) << "the fastest run: " << bound.meaning;
        break;
    }
}

} // namespace cases
