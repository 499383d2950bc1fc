// Judging a run of one of the programs against its allowed outcomes.
//
// A program whose output depends on the schedule has several allowed
// outcomes; judge() says whether an outcome is one of them and, if so,
// which one (its kind, listed in the catalogue), so that tests can insist
// that every kind shows up and tools can count how often each does.
#pragma once

#include "harness/judging.h"
#include "harness/runner.h"

#include <string>

namespace outcomes
{

// Judges a normal run (nothing injected) of the named program, by its
// judge in the catalogue.
Verdict judge(const std::string &program, const runner::Outcome &outcome);

} // namespace outcomes
