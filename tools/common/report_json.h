// What the JSON reports of tally and explore share: the program that was
// run and what it was graded as, a row's kind, and a run's ending. The
// keys keep the order in which they are set.
#pragma once

#include "printer.h"

#include "harness/catalogue.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace common
{

using Json = nlohmann::ordered_json;

// "program", "arguments" and "graded_as" of a report on command.
void put_program(Json &top, const std::vector<std::string> &command, const catalogue::Program *graded);

// "kind", "name" and "explanation" of a row: the kind's, or nulls.
void put_kind(Json &row, const catalogue::Kind *kind);

// The ending's "status", "signal" and "timed_out", and "endless" where a
// run can be stopped as endless.
Json ending_json(const Ending &ending, bool with_endless);

} // namespace common
