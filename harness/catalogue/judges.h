// What the judges of the programs share: verdicts, the checks of a clean
// exit, and the judge of a program whose outcomes are a few fixed texts.
// For the catalogue's own files.
#pragma once

#include "harness/catalogue.h"
#include "harness/catalogue/entries.h"
#include "harness/judging.h"
#include "harness/runner.h"

#include <string>
#include <utility>
#include <vector>

namespace catalogue::judging
{

using outcomes::Verdict;
using Lines = std::vector<std::string>;

Verdict allowed(const Kind &kind);
Verdict wrong(std::string why);

// Every program ends with status 0 and writes nothing on standard error on
// a normal run: empty when it did, else what is wrong.
std::string clean_exit(const runner::Outcome &o);

// The run's standard output, to add to what is wrong with it.
std::string shown(const runner::Outcome &o);

// Outcomes that are one fixed text, or one of a few fixed texts.
Verdict one_of(const runner::Outcome &o, const std::vector<std::pair<std::string, const Kind &>> &texts);

// Where line is in ls, or -1.
long index_of(const Lines &ls, const std::string &line);

} // namespace catalogue::judging
