/*
 * Groups the runs of a condition into rows of like results and keeps totals by grade.
 * Condition::add grades a run, derives a key from its kind or its bytes, and uses index_ to find
 * the row or start one. The other methods only read that state: rows sorts pointers to the rows,
 * and not_seen looks for kinds without a key.
 */
#include "histogram.h"

#include "harness/outcomes.h"
#include "harness/probe_client.h"

#include <algorithm>
#include <functional>

namespace tally
{

namespace
{

// Rows of unexplained or ungraded runs are told apart by everything that
// the run showed: both streams, whether they were cut, and the ending.
std::string bytes_key(const runner::Outcome &o)
{
    const Ending e = ending_of(o);
    // The lengths keep the streams apart: "a" and "b" with exit status 0 give "b1:a1:b-0/-/". The
    // leading b cannot clash with the k of kind keys.
    std::string key = "b";
    key += std::to_string(o.out.size()) + ":" + o.out;
    key += std::to_string(o.err.size()) + ":" + o.err;
    key += o.truncated ? "t" : "-";
    key += e.status ? std::to_string(*e.status) : "-";
    key += "/";
    key += e.signal ? std::to_string(*e.signal) : "-";
    key += e.timed_out ? "/timeout" : "/";
    return key;
}

} // namespace

bool Condition::add(int run, const runner::Outcome &outcome, const catalogue::Program *program, int success)
{
    // This grade stands only when there is no program to judge the run.
    Grade grade = common::ungraded_grade(ending_of(outcome), success);
    const catalogue::Kind *kind = nullptr;
    std::string why;
    if (program != nullptr) {
        const outcomes::Verdict verdict = program->judge(outcome);
        if (verdict.ok) {
            grade = Grade::Expected;
            kind = program->kind(verdict.kind);
        } else {
            grade = Grade::Unexpected;
            why = verdict.why;
        }
    }
    const std::string key = kind != nullptr ? "k" + kind->id : bytes_key(outcome);
    // The current size is the position the new row will take. If the key exists, emplace changes
    // nothing and returns the old entry.
    auto [at, fresh] = index_.emplace(key, rows_.size());
    if (fresh) {
        rows_.emplace_back();
        rows_.back().key = key;
        rows_.back().grade = grade;
        rows_.back().kind = kind;
    }
    Row &row = rows_[at->second];
    row.count++;
    // The lowest run number supplies the example, so the order in which runs are added does not
    // matter.
    if (row.first_run < 0 || run < row.first_run) {
        row.first_run = run;
        row.why = why;
        row.out = outcome.out;
        row.err = outcome.err;
        row.truncated = outcome.truncated;
        row.out_written = outcome.out_written;
        row.err_written = outcome.err_written;
        row.ending = ending_of(outcome);
    }
    runs_++;
    if (perturbed() && !probe::loaded(outcome))
        without_probe_++;
    unexpected_ += grade == Grade::Unexpected ? 1 : 0;
    failed_ += grade == Grade::Failed ? 1 : 0;
    timed_out_ += grade == Grade::TimedOut ? 1 : 0;
    return common::to_look_at(grade);
}

std::vector<const Row *> Condition::rows() const
{
    // The pointers lead into rows_, so a later add may invalidate them.
    std::vector<const Row *> sorted;
    sorted.reserve(rows_.size());
    for (const auto &row : rows_)
        sorted.push_back(&row);
    // Kinds point into their program's list, so their order there is their
    // address order.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Row *a, const Row *b) {
        if (a->count != b->count)
            return a->count > b->count;
        if ((a->kind == nullptr) != (b->kind == nullptr))
            return a->kind != nullptr;
        if (a->kind != nullptr && a->kind != b->kind)
            return std::less<const catalogue::Kind *>()(a->kind, b->kind);
        return a->first_run < b->first_run;
    });
    return sorted;
}

std::vector<const catalogue::Kind *> Condition::not_seen(const catalogue::Program &program) const
{
    std::vector<const catalogue::Kind *> missing;
    for (const auto &kind : program.kinds)
        if (index_.count("k" + kind.id) == 0)
            missing.push_back(&kind);
    return missing;
}

// If something never occurred in 300 runs, its probability is below about 3/300 = 0.01 with 95%
// confidence. No runs give the bound 1.
double rule_of_three(int runs)
{
    return runs > 0 ? 3.0 / runs : 1.0;
}

} // namespace tally
