// Helpers for the parameterised cases of the program tests: readable case
// names, and the one real thread-creation failure that can be caused from
// outside a program.
#pragma once

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace cases
{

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

} // namespace cases
