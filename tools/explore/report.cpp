/*
 * Gathers the runs of each search into distinct outcomes and turns these into the text report, the
 * JSON report and the answer whether there is something to look at. Outcomes::add grades a run,
 * makes a key of what it showed and merges runs with equal keys into one row, which keeps the
 * details of the run with the shortest schedule. After the searches, shown_rows joins the rows of
 * the first search with those that only a later one gave, and both reports and the fault test
 * start from that list. The Report itself is only read here.
 */
#include "report.h"

#include "harness/probe/wire.h"
#include "harness/recording.h"
#include "harness/runner.h"
#include "tools/common/front.h"
#include "tools/common/report_json.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace explore
{

namespace
{

// The run's outcome knows how the process ended, but that it went on without end is known only to
// the schedule's record, so that mark is added here.
Ending ending_of(const schedule::Run &run)
{
    Ending e = common::ending_of(run.outcome);
    e.endless = run.endless;
    return e;
}

// Everything that a run showed: both streams, whether they were cut, and
// its ending.
std::string bytes_key(const schedule::Run &run)
{
    // Each stream is preceded by its length, so that bytes cannot move from one to the other
    // unnoticed: "ab" and "c" give "2:ab1:c", while "a" and "bc" give "1:a2:bc". After them come
    // the mark of a cut stream, the exit code and the signal: "-0/-" for a plain exit with 0,
    // "--/6" for an end by signal 6.
    const runner::Outcome &o = run.outcome;
    std::string key = std::to_string(o.out.size()) + ":" + o.out + std::to_string(o.err.size()) + ":" + o.err;
    key += o.truncated ? "t" : "-";
    key += o.exited ? std::to_string(o.code) : "-";
    key += "/";
    key += o.signaled ? std::to_string(o.signal) : "-";
    return key;
}

// The threads that ended by cancellation, each with the call in which it ended. It looks twice:
// first cheaply through the events, then through the timeline, which alone knows the call.
std::vector<Cancelled> cancelled_in(const schedule::Run &run)
{
    std::vector<Cancelled> found;
    // The timeline is drawn only for a run in which some thread ended
    // cancelled: for a long run it costs far more than the run's reading.
    const bool any = std::any_of(run.events.begin(), run.events.end(), [](const recording::Event &e) {
        return e.event == "end" && e.field("how") == "cancelled";
    });
    if (!any)
        return found;
    const recording::Timeline t = recording::build(run.events, recording::exit_of(run.outcome));
    for (const auto &th : t.threads)
        if (th.ending == recording::Ending::Cancelled)
            found.push_back({th.name, th.ended_in});
    return found;
}

// Fewer choices come first, and equal lengths are settled by comparing the choices themselves.
// Because of that second rule, which schedule a row keeps among those seen does not depend on the
// order in which parallel runs finish.
bool shorter(const schedule::Schedule &a, const schedule::Schedule &b)
{
    if (a.size() != b.size())
        return a.size() < b.size();
    return a < b;
}

// A run of which the scheduler did not see everything: neither a deadlock
// (the waits that the probe found are kept, for a reader) nor an outcome
// that the search can vouch for.
void grade_unseen(const schedule::Run &run, Row &r)
{
    // Fills in the row for such a run in place of the tests in add. Its key holds the unseen
    // things and the waits as well as the output, so runs that differ in what was missed stay
    // separate rows.
    r.grade = Grade::Incomplete;
    r.unseen = run.unseen;
    r.blocked = !run.blocked.empty();
    if (run.deadlock)
        r.waits = run.deadlock->waits;
    r.key = "n";
    for (const auto &u : r.unseen)
        r.key += "|" + u;
    for (const auto &w : r.waits)
        r.key += "|" + schedule::describe(w);
    r.key += bytes_key(run);
}

} // namespace

// Grades one run and merges it into its row. The tests go from the least trustworthy ending to the
// most ordinary: a run not fully seen is never called a deadlock, even if every thread that was
// seen waited, and the judge is asked only about runs that came to an end of their own. Each
// branch begins its key with a letter of its own, so two grades never share a row.
void Outcomes::add(const schedule::Run &run)
{
    Row r;
    const runner::Outcome &o = run.outcome;
    if (!run.unseen.empty()) {
        grade_unseen(run, r);
    } else if (run.deadlock) {
        // The key holds only who waits for what. Two deadlocks with the same waits and different
        // output are one outcome, and the row shows the output of the one with the shortest
        // schedule.
        r.grade = Grade::Deadlock;
        r.waits = run.deadlock->waits;
        r.key = "d";
        for (const auto &w : r.waits)
            r.key += "|" + schedule::describe(w);
    } else if (run.endless) {
        // repeats is left out of the key, so runs that show the same bytes are one row even when
        // they were circling in different places.
        r.grade = Grade::Endless;
        r.memory = memory_points(run);
        r.key = "e" + bytes_key(run);
        r.repeats = run.repeats;
    } else if (o.timed_out) {
        r.grade = Grade::TimedOut;
        r.key = "t" + bytes_key(run);
    } else if (graded_ != nullptr) {
        // An allowed outcome is keyed by its kind alone, so different outputs that the judge
        // accepts as the same kind count together. An unexpected one is keyed by all it showed,
        // since each different wrong output may be a finding of its own.
        const outcomes::Verdict verdict = graded_->judge(o);
        if (verdict.ok) {
            r.grade = Grade::Expected;
            r.kind = graded_->kind(verdict.kind);
            r.key = "k" + verdict.kind;
        } else {
            r.grade = Grade::Unexpected;
            r.why = verdict.why;
            r.key = "u" + bytes_key(run);
        }
    } else {
        // Without a judge only the ending decides the grade, measured against the expected status.
        // The output still separates the rows.
        r.grade = common::ungraded_grade(ending_of(run), success_);
        r.key = (r.grade == Grade::Failed ? "f" : "b") + bytes_key(run);
    }
    // An order that needs timing may end the same way and differ only in
    // where a thread was cancelled.
    r.cancelled = cancelled_in(run);
    for (const auto &c : r.cancelled)
        r.key += "|" + c.thread + " in " + c.in;

    runs_++;
    // Rows are compared by this reduced form of the choices and not by the full list. It can be
    // empty, when the first choice everywhere gives the run.
    const schedule::Schedule shortest = schedule::shortest(run.choices);
    // emplace leaves an existing entry alone and returns it, so at leads to the right row in both
    // cases. For a new key the stored number is the size before the push below, which is the index
    // that the new row will get. An index also stays right when rows_ grows.
    auto [at, fresh] = index_.emplace(r.key, rows_.size());
    if (fresh) {
        rows_.push_back(r);
        rows_.back().shortest = shortest;
    }
    Row &row = rows_[at->second];
    row.count++;
    // Everything copied here comes from one run, so the output, the ending and the schedule
    // printed together belong together. The grade, the kind and the cancelled threads need no
    // copy, because equal keys already mean equal values. fresh is tested as well since a new row
    // holds this very schedule, which is not shorter than itself.
    if (fresh || shorter(shortest, row.shortest)) {
        row.shortest = shortest;
        row.preemptions = schedule::preemptions(run.choices);
        row.virtual_ns = run.end_ns;
        row.why = r.why;
        row.waits = r.waits;
        row.unseen = r.unseen;
        row.blocked = r.blocked;
        row.repeats = r.repeats;
        row.out = o.out;
        row.err = o.err;
        row.truncated = o.truncated;
        row.ending = ending_of(run);
    }
}

// Only rows that the judge accepted have a kind, so an unexpected outcome never counts as reaching
// one.
bool Outcomes::reached(const std::string &kind) const
{
    return std::any_of(rows_.begin(), rows_.end(),
                       [&](const Row &row) { return row.kind != nullptr && row.kind->id == kind; });
}

// The pointers lead into this object's own rows, so they are good only while it lives and no
// further run is added.
std::vector<const Row *> Outcomes::rows() const
{
    std::vector<const Row *> sorted;
    sorted.reserve(rows_.size());
    for (const auto &row : rows_)
        sorted.push_back(&row);
    std::sort(sorted.begin(), sorted.end(), [](const Row *a, const Row *b) {
        // Rows with the same shortest schedule are ordered by key. No two rows share a key, so the
        // order is fully settled and the report lists the same outcomes in the same order each
        // time.
        if (a->shortest != b->shortest)
            return shorter(a->shortest, b->shortest);
        return a->key < b->key;
    });
    return sorted;
}

namespace
{

// Turns a grade's printed name into a word for the command line: "Timed out" would become
// "timed-out". The cast to unsigned char is needed because tolower is undefined for negative
// values.
std::string only_word(Grade grade)
{
    std::string word = to_string(grade);
    for (char &c : word)
        c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return word;
}

// "unexpected" is tested before the names because here it stands for a group: every grade to look
// at, deadlocks and failed runs among them, and not only the grade of that name.
bool selected(Grade grade, const std::string &only)
{
    if (only.empty())
        return true;
    if (only == "unexpected")
        return common::to_look_at(grade);
    return only_word(grade) == only;
}

} // namespace

std::vector<std::string> only_words()
{
    // The group word takes the place of the grade Unexpected, which is why that grade is missing
    // from the list below.
    std::vector<std::string> words{"unexpected"};
    for (Grade g : {Grade::Expected, Grade::Ungraded, Grade::Deadlock, Grade::Failed, Grade::TimedOut,
                    Grade::Endless, Grade::Incomplete, Grade::NeedsTiming})
        words.push_back(only_word(g));
    return words;
}

// The rows to show, each with the grade to show it under and the timing that gave it. The entries
// point into report, which has to outlive them. With an empty only, nothing is filtered; the
// verdict and the exit status use it that way.
std::vector<Shown> shown_rows(const Report &report, const std::string &only)
{
    std::vector<Shown> shown;
    if (report.searches.empty())
        return shown;
    // The first search is the measure for the others. It is the timed one, except in a replay
    // without timing, where it is the only one.
    const Search &timed = report.searches.front();
    for (const Row *row : timed.outcomes.rows())
        shown.push_back({row, row->grade, timed.timing});
    // A later search adds only the rows whose key the first does not have. They are shown as
    // NeedsTiming whatever they are, while the row keeps the grade it earned, which the texts
    // further down still use.
    for (size_t s = 1; s < report.searches.size(); s++)
        for (const Row *row : report.searches[s].outcomes.rows())
            if (!timed.outcomes.has(row->key))
                shown.push_back({row, Grade::NeedsTiming, report.searches[s].timing});
    // Brings the outcomes to look at to the front. The stable form keeps the order by shortest
    // schedule within both halves.
    std::stable_partition(shown.begin(), shown.end(),
                          [](const Shown &s) { return common::to_look_at(s.grade); });
    // Filters by the grade shown and not by the row's own, so that --only needs-timing finds the
    // rows regraded above and --only deadlock does not.
    shown.erase(
        std::remove_if(shown.begin(), shown.end(), [&](const Shown &s) { return !selected(s.grade, only); }),
        shown.end());
    return shown;
}

// The kinds of the catalogue that no search gave; one search is enough to reach a kind. A program
// without a judge has no kinds, so the list is empty for it.
std::vector<const catalogue::Kind *> not_reached(const Setup &setup, const Report &report)
{
    std::vector<const catalogue::Kind *> missing;
    if (setup.graded == nullptr)
        return missing;
    for (const auto &kind : setup.graded->kinds) {
        bool reached = false;
        for (const auto &search : report.searches)
            reached = reached || search.outcomes.reached(kind.id);
        if (!reached)
            missing.push_back(&kind);
    }
    return missing;
}

// all_of is true for an empty list, so a report without searches has to be refused first, or it
// would claim that every order was tried.
bool complete(const Report &report)
{
    return !report.searches.empty() &&
           std::all_of(report.searches.begin(), report.searches.end(),
                       [](const Search &search) { return search.result.complete; });
}

// A program built with --build says so in its begin event, whose memory field then has the value
// for points. This tells whether its accesses to shared memory were scheduled too.
bool memory_points(const schedule::Run &run)
{
    return std::any_of(run.events.begin(), run.events.end(), [](const recording::Event &e) {
        return e.event == ::wire::event::begin && e.field(::wire::field::memory) == ::wire::field::points;
    });
}

// A schedule that both searches of --timing free tried counts in each of them.
long total_schedules(const Report &report)
{
    long total = 0;
    for (const auto &search : report.searches)
        total += search.result.schedules;
    return total;
}

// The reasons that cut the searches, as "a", "a and b" or "a, b and c". A reason that cut both
// searches is named once, and sorting makes the text independent of which search met it first.
// with_unseen false leaves out the unseen threads, for the verdict that has already spoken of
// them.
std::string cut_text(const Report &report, bool with_unseen)
{
    std::vector<explorer::Cut> cuts;
    for (const auto &search : report.searches)
        for (auto cut : search.result.cuts)
            if ((with_unseen || cut != explorer::Cut::Unseen) &&
                std::find(cuts.begin(), cuts.end(), cut) == cuts.end())
                cuts.push_back(cut);
    std::sort(cuts.begin(), cuts.end());
    std::string text;
    for (size_t i = 0; i < cuts.size(); i++) {
        if (i > 0)
            text += i + 1 == cuts.size() ? " and " : ", ";
        text += explorer::to_string(cuts[i]);
    }
    return text;
}

namespace
{

// 20000 as "20,000".
std::string grouped(long n)
{
    // Works from the right, so that a comma put in does not move the places still to come: 1234567
    // becomes "1234,567" and then "1,234,567". With three digits or fewer the loop does not start.
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

std::string preemptions_text(int n)
{
    return std::to_string(n) + (n == 1 ? " preemption" : " preemptions");
}

} // namespace

std::string limit_text(const Report &report)
{
    // The first search that the limit cut speaks for all; without one there is nothing to advise
    // and the text is empty.
    const explorer::Result *cut = nullptr;
    for (const auto &search : report.searches)
        if (std::count(search.result.cuts.begin(), search.result.cuts.end(), explorer::Cut::MaxSchedules) !=
            0) {
            cut = &search.result;
            break;
        }
    if (cut == nullptr)
        return "";
    // Falls back on the number of schedules made when the search recorded no limit.
    const long limit = cut->limit > 0 ? cut->limit : cut->schedules;
    // Both bounds are negative when the search had none, since 0 is a real bound. Then 2 is
    // suggested.
    std::string text;
    // The bound to try next: the one that was cut, or a small one.
    const int next = cut->bound_cut >= 0 ? cut->bound_cut : 2;
    const std::string at = " cut at " + grouped(limit) + " schedules (--max-schedules)";
    // With 1 complete, bound 2 cut and a limit of 20000 this gives "complete up to 1 preemption; 2
    // cut at 20,000 schedules (--max-schedules)", and the advice names --preemptions 2. In the
    // last case the cut begins the sentence, so its leading space is dropped.
    if (cut->bounded_complete >= 0)
        text = "complete up to " + preemptions_text(cut->bounded_complete) + "; " +
               std::to_string(cut->bound_cut) + at;
    else if (cut->bound_cut >= 0)
        text = "the schedules with " + preemptions_text(cut->bound_cut) + at;
    else
        text = at.substr(1);
    text += "; try --preemptions " + std::to_string(next) +
            " with a larger --max-schedules, or --pct 3 --runs 1000";
    return text;
}

// Goes through all rows, also those that --only hides, so the warning in the verdict cannot be
// filtered away. Each text is kept once, in the order of the rows.
std::vector<std::string> unseen_text(const Report &report)
{
    std::vector<std::string> found;
    for (const auto &s : shown_rows(report))
        for (const auto &u : s.row->unseen)
            if (std::find(found.begin(), found.end(), u) == found.end())
                found.push_back(u);
    return found;
}

bool found_fault(const Report &report)
{
    const auto shown = shown_rows(report);
    return std::any_of(shown.begin(), shown.end(),
                       [](const Shown &s) { return common::to_look_at(s.grade); });
}

// The command that draws this row's run. It adds only the options that differ from their defaults,
// and it takes the timing from the row: under --timing free, a row that the timed search gave is
// still drawn with timing. The words are quoted for the shell at the end, so they can be pasted as
// they are.
std::string timeline_command(const Setup &setup, const Shown &shown)
{
    std::vector<std::string> words{setup.timeline, "--schedule", schedule::format(shown.row->shortest)};
    if (shown.timing == schedule::Timing::Free) {
        words.emplace_back("--timing");
        words.emplace_back("free");
    }
    if (setup.capture != "pipe") {
        words.emplace_back("--capture");
        words.push_back(setup.capture);
    }
    if (setup.spurious > 0) {
        words.emplace_back("--spurious");
        words.push_back(std::to_string(setup.spurious));
    }
    if (!setup.stdin_file.empty()) {
        words.emplace_back("--stdin");
        words.push_back(setup.stdin_file);
    }
    common::append_command(words, setup.command);
    return runner::shell_words(words);
}

namespace
{

// Virtual time is counted in nanoseconds: 1500000 gives "1.500 ms".
std::string ms_text(long long ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(ns) / 1e6);
    return text;
}

// How the run ended, in words. The cases in which the probe or explore ended the process come
// first, because the plain exit text at the end would otherwise report their exit status or signal
// as if the program had chosen it.
std::string ending_text(const Setup &setup, const Row &row)
{
    const Ending &e = row.ending;
    if (row.grade == Grade::Deadlock)
        return "deadlock at " + ms_text(row.virtual_ns) +
               " of virtual time: the probe ended the process (status 99); what waited in its buffers "
               "was never written";
    // The waits tell this case from the other incomplete ones: the threads that were seen all
    // stood still, but a deadlock cannot be claimed.
    if (row.grade == Grade::Incomplete && !row.waits.empty())
        return "ended by the probe (status 99) at " + ms_text(row.virtual_ns) +
               " of virtual time: none of the threads it saw could go on, but it did not see them all";
    if (row.blocked)
        return "stopped at " + ms_text(row.virtual_ns) +
               " of virtual time: a thread held the turn in a call that the scheduler does not model, "
               "and the run stood still";
    // With shared memory as points, an ordinary long loop can fill the record too, so the text
    // leaves open whether the run would have ended. The shift by 20 turns bytes into MiB.
    if (e.endless && row.memory)
        return "stopped at " + ms_text(row.virtual_ns) + " of virtual time: its record outgrew " +
               std::to_string(schedule::endless_record_bytes >> 20) +
               " MiB, some 60,000 choices among its accesses to shared memory; it may go on without end, or "
               "only be longer than explore follows (a smaller count explores it)";
    if (e.endless)
        return "stopped at " + ms_text(row.virtual_ns) +
               " of virtual time: it went on without end (its record outgrew " +
               std::to_string(schedule::endless_record_bytes >> 20) + " MiB)" +
               (row.repeats.empty() ? "" : "; at its end " + row.repeats);
    // This one gives real time, from --timeout, since it was the real clock that ended the run.
    if (e.timed_out)
        return "timed out: killed after " + std::to_string(setup.timeout_ms) +
               " ms, with every process it had started; it stalled outside the modelled calls";
    return common::exit_text(e) + " at " + ms_text(row.virtual_ns) + " of virtual time";
}

std::string schedule_text(const Row &row)
{
    std::string text = row.shortest.empty() ? "(empty: the first choice everywhere)"
                                            : "'" + schedule::format(row.shortest) + "'";
    text += "  " + std::to_string(row.shortest.size()) +
            (row.shortest.size() == 1 ? " choice, " : " choices, ") + std::to_string(row.preemptions) +
            (row.preemptions == 1 ? " preemption" : " preemptions");
    return text;
}

// The lines of a stream shown as runner::visible shows them, at most a
// screenful.
std::vector<std::string> shown_lines(const std::string &bytes)
{
    // Text of 20 lines gives the first 16 and "... and 4 more lines". The loop goes on counting
    // past the limit for that number. A last piece without a newline counts as a line, and an
    // empty stream gives no lines.
    constexpr size_t most = 16;
    std::vector<std::string> lines;
    size_t start = 0;
    size_t total = 0;
    while (start < bytes.size()) {
        const size_t end = bytes.find('\n', start);
        // The newline stays with its line, so that visible can show whether the last line had one.
        const size_t stop = end == std::string::npos ? bytes.size() : end + 1;
        if (lines.size() < most)
            lines.push_back(runner::visible(bytes.substr(start, stop - start)));
        total++;
        start = stop;
    }
    if (total > most)
        lines.push_back("... and " + std::to_string(total - most) + " more lines (--json has them all)");
    return lines;
}

// A row's fields under the width of its count and its grade.
constexpr size_t pad = 23;

using common::Printer;

// The numbers are terminal colour codes: 32 green, 33 yellow, 1;31 bold red, 0 none. The switch
// has no default, so that a compiler can warn when a new grade is added and not placed here.
const char *grade_colour(Grade grade)
{
    switch (grade) {
    case Grade::Expected:
        return "32";
    case Grade::NeedsTiming:
        return "33";
    case Grade::Unexpected:
    case Grade::Deadlock:
    case Grade::TimedOut:
    case Grade::Failed:
    case Grade::Endless:
    case Grade::Incomplete:
        return "1;31";
    case Grade::Ungraded:
        break;
    }
    return "0";
}

std::string head_of(const Setup &setup, const Row &row)
{
    // Goes by the row's own grade and not by the one shown, so an outcome that needs timing still
    // says what it is, a deadlock for example.
    if (row.grade == Grade::Incomplete) {
        if (row.blocked)
            return "the run stands still outside the modelled calls";
        // Recognises the cause by words in the texts about what was not seen. A change of their
        // wording would change this heading.
        const bool signals = std::any_of(row.unseen.begin(), row.unseen.end(), [](const std::string &u) {
            return u.find("signal") != std::string::npos || u.find("timer") != std::string::npos;
        });
        return signals ? "a signal or a timer acted outside the schedule"
                       : "a thread or a child process ran outside the schedule";
    }
    if (row.grade == Grade::Deadlock)
        return "no thread can go on, and the process has not ended";
    if (row.grade == Grade::Endless)
        return row.memory ? "the run goes on without end, or past what explore follows"
                          : "the run goes on without end";
    if (row.grade == Grade::TimedOut)
        return "the run stalls";
    if (row.kind != nullptr)
        return "[" + row.kind->id + "] " + row.kind->name;
    if (row.grade == Grade::Unexpected)
        return "no allowed outcome: " + row.why;
    if (row.grade == Grade::Failed)
        return common::failure_text(row.ending, setup.success);
    const std::string ending = ending_text(setup, row);
    // Keeps only what comes before the time: the heading says how the run ended, and the "ended"
    // field below gives the whole text. Without " at " the text stays whole.
    return ending.substr(0, ending.find(" at "));
}

void print_row(const Printer &p, const Setup &setup, const Shown &shown)
{
    const Row &row = *shown.row;
    char grade[16];
    // Padded before it is coloured, since the colour codes would count towards the width. The
    // count takes 9 columns, the grade 12 and the gap 2, which makes the 23 of pad.
    std::snprintf(grade, sizeof grade, "%-12s", to_string(shown.grade));
    char count[32];
    std::snprintf(count, sizeof count, "%7ld  ", row.count);
    p.line("");
    p.line(count + p.paint(grade, grade_colour(shown.grade)) + "  " + head_of(setup, row));
    // The note on timing takes the place of the kind's explanation, because why the outcome is
    // rare matters more here than what it means.
    if (shown.grade == Grade::NeedsTiming)
        p.note("reached only without timing (--timing free): it needs a thread to be late by a whole "
               "sleep, which the program's sleeps are there to rule out; not a fault of the program");
    else if (row.kind != nullptr)
        p.note(row.kind->explanation);
    std::vector<std::string> waits;
    for (const auto &w : row.waits)
        waits.push_back(schedule::describe(w));
    if (!waits.empty())
        p.field("waits", waits);
    if (!row.unseen.empty())
        p.field("unseen", row.unseen);
    std::vector<std::string> cancelled;
    for (const auto &c : row.cancelled)
        cancelled.push_back(c.thread + " inside " + c.in);
    if (!cancelled.empty())
        p.field("cancelled", cancelled);
    p.stream("stdout", shown_lines(row.out));
    p.stream("stderr", shown_lines(row.err));
    if (row.truncated)
        p.note("(cut short: the run wrote more than explore keeps of a stream)");
    p.field("ended", ending_text(setup, row));
    p.field("schedule", schedule_text(row));
    p.field("timeline", timeline_command(setup, shown));
}

// Also used for longer endings than a noun, such as "that needs" and "that need", or a noun with
// the comma that follows it.
std::string plural(long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string search_line(const Search &search)
{
    std::string text =
        std::string(search.timing == schedule::Timing::Timed ? "with timing: " : "without timing: ") +
        plural(search.result.schedules, "schedule", "schedules") + ", " +
        plural(static_cast<long>(search.outcomes.size()), "outcome", "outcomes");
    // A search is either complete or has cuts to name. These stand in the order in which the
    // search gave them.
    if (search.result.complete)
        return text + ", complete";
    std::string cuts;
    for (size_t i = 0; i < search.result.cuts.size(); i++)
        cuts += std::string(i == 0 ? "" : ", ") + explorer::to_string(search.result.cuts[i]);
    return text + ", cut by " + cuts;
}

void print_header(const Printer &p, const Setup &setup, const Report &report)
{
    std::string text = "explore: " + runner::shell_words(setup.command);
    // Said only when the name typed is not the program's name itself, as with a path or with --as.
    if (setup.graded != nullptr && !setup.command.empty() && setup.graded->name != setup.command[0])
        text += " (graded as " + setup.graded->name + ")";
    else if (setup.graded == nullptr)
        text += " (ungraded)";
    text += ", " + setup.strategy;
    // free is asked first, because without_timing is true for such a search as well; alone it
    // means a replay without timing.
    text += setup.free             ? ", with timing and without"
            : setup.without_timing ? ", without timing"
                                   : ", with timing";
    text += ", standard output through " + std::string(setup.capture == "pty"    ? "a pseudo-terminal"
                                                       : setup.capture == "file" ? "a file"
                                                                                 : "a pipe");
    text += ", " + std::to_string(setup.jobs) + " at a time";
    if (!setup.input.empty())
        text += ", " + setup.input;
    p.line(text);
    if (!setup.strategy_reason.empty())
        p.line("  " + setup.strategy_reason);
    // Input that came through explore's own standard input has no file name, so the timeline
    // commands cannot carry a --stdin option for it. The reader has to supply the same bytes.
    if (!setup.input.empty() && setup.stdin_file.empty())
        p.line("  a timeline command below draws the same run when it is given the same standard input");
    // Both searches use the same strategy, so the first note found is enough.
    for (const auto &search : report.searches)
        if (!search.result.note.empty()) {
            p.line("  " + search.result.note);
            break;
        }
}

void print_verdict(const Printer &p, const Setup &setup, const Report &report)
{
    // Taken without the filter: the counts and the verdict are about everything found, and the
    // last line tells how many of these --only has shown.
    const auto shown = shown_rows(report);
    long faults = 0;
    long timing = 0;
    for (const auto &s : shown) {
        faults += common::to_look_at(s.grade) ? 1 : 0;
        timing += s.grade == Grade::NeedsTiming ? 1 : 0;
    }
    p.line("");
    if (report.searches.size() > 1)
        for (const auto &search : report.searches)
            p.line(search_line(search));
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", report.seconds);
    // The rows that need timing are counted apart. With 120 schedules and 4 rows, one of them such
    // a row, this gives "120 schedules, 3 outcomes (and 1 that needs timing)".
    std::string verdict = plural(total_schedules(report), "schedule, ", "schedules, ") +
                          plural(static_cast<long>(shown.size()) - timing, "outcome", "outcomes");
    if (timing > 0)
        verdict += " (and " + plural(timing, "that needs", "that need") + " timing)";
    // Without a judge, finding no fault proves little, so the word is "ungraded" and not "nothing
    // unexpected".
    if (setup.graded == nullptr && faults == 0)
        verdict += ", ungraded";
    else if (faults == 0)
        verdict += ", " + p.paint("nothing unexpected", "32");
    else
        verdict += ", " + p.paint(plural(faults, "outcome", "outcomes") + " to look at", "1;31");
    verdict += ", " + std::string(seconds);
    if (report.interrupted)
        verdict = "interrupted: " + verdict;
    p.line(verdict);
    // Comes before the other endings of the verdict: as long as something ran unseen, neither
    // "complete" nor a plain cut would be true to what is known.
    const auto unseen = unseen_text(report);
    if (!unseen.empty()) {
        std::string text;
        for (const auto &u : unseen)
            text += (text.empty() ? "" : "; ") + u;
        p.line(p.paint("incomplete", "1") + ": " + text +
               "; what the scheduler did not see may give other outcomes, and no run of this search proves a "
               "deadlock");
        const std::string cuts = cut_text(report, false);
        if (!cuts.empty())
            p.line("also cut by " + cuts);
    } else if (setup.replay) {
        // Tested before complete(), so that a single replayed schedule is never described as every
        // order.
        p.line("one schedule replayed; explore without --replay searches them all");
    } else if (complete(report)) {
        // The stronger claim, which takes in shared memory, needs every search to have had those
        // points.
        const bool memory = std::all_of(report.searches.begin(), report.searches.end(),
                                        [](const Search &s) { return s.memory; });
        p.line(p.paint("complete", "1") +
               (memory ? ": every order of these calls and of the accesses to shared memory was tried, "
                         "each atomic; no order of them gives any other outcome"
                       : ": every order of these calls was tried; no order of them gives any "
                         "other outcome"));
        if (memory)
            p.line("as if sequentially consistent: the orders that only a weaker memory model gives are not "
                   "explored (README, \"What the model leaves out\")");
        else
            p.line("not explored: memory that the threads share between these calls; a ThreadSanitizer build "
                   "checks it (README, \"What the model leaves out\")");
    } else {
        p.line(p.paint("cut", "1") + " by " + cut_text(report) +
               ": other orders of these calls may give other outcomes");
        const std::string limit = limit_text(report);
        if (!limit.empty())
            p.line(limit);
    }
    if (!setup.only.empty())
        p.line("shown: " +
               plural(static_cast<long>(shown_rows(report, setup.only).size()), "outcome", "outcomes") +
               " of " + std::to_string(shown.size()) + " (--only " + setup.only + ")");
}

} // namespace

// Prints the header, the rows, the kinds not reached and the verdict, in that order. Since the
// verdict comes last, it is what stays on the screen after a long report.
void print_text(std::FILE *out, const Setup &setup, const Report &report, bool colour)
{
    const Printer p(out, colour, pad, 10);
    print_header(p, setup, report);
    for (const auto &shown : shown_rows(report, setup.only))
        print_row(p, setup, shown);
    // Kinds that were not reached have no row and so no grade that --only could select; with a
    // filter they are left out.
    for (const catalogue::Kind *kind :
         setup.only.empty() ? not_reached(setup, report) : std::vector<const catalogue::Kind *>()) {
        char numbers[64];
        // A count of 0 in the same columns as the rows above it, so that these entries line up
        // with them.
        std::snprintf(numbers, sizeof numbers, "%7d  %-12s  ", 0, "not reached");
        p.line("");
        p.line(numbers + ("[" + kind->id + "] " + kind->name));
        p.note(kind->explanation);
        // That no order gives a kind may be said only after a complete search. Otherwise it may
        // lie among the schedules that were not tried.
        p.note(complete(report) ? "no order of these calls gives it" : "no schedule tried gives it");
    }
    print_verdict(p, setup, report);
}

namespace
{

using common::Json;

// What a search by increasing preemption bounds reached, or null for a
// search that made none.
Json bounds_json(const explorer::Result &r)
{
    // Negative bounds mean that no bound was completed or cut, and they become null in the fields
    // below too. A 0 is kept as a number, since it is the bound without preemptions.
    if (r.bounded_complete < 0 && r.bound_cut < 0 && r.full_schedules == 0)
        return nullptr;
    Json o;
    o["full_search_schedules"] = r.full_schedules;
    o["complete_up_to"] = r.bounded_complete < 0 ? Json(nullptr) : Json(r.bounded_complete);
    o["cut_at_bound"] = r.bound_cut < 0 ? Json(nullptr) : Json(r.bound_cut);
    o["limit"] = r.limit > 0 ? Json(r.limit) : Json(nullptr);
    o["repeated_runs"] = r.repeated;
    return o;
}

Json searches_json(const Report &report)
{
    Json searches = Json::array();
    for (const auto &search : report.searches) {
        // A list here, unlike the joined text in the field "cut" at the top, so that a program can
        // read the reasons of each search one by one.
        Json cuts = Json::array();
        for (auto c : search.result.cuts)
            cuts.push_back(explorer::to_string(c));
        searches.push_back({{"timing", schedule::to_string(search.timing)},
                            {"schedules", search.result.schedules},
                            {"complete", search.result.complete},
                            {"cuts", cuts},
                            {"left_out", search.result.left_out},
                            {"sleep_cut", search.result.sleep_cut},
                            {"memory", search.memory},
                            {"note", search.result.note.empty() ? Json(nullptr) : Json(search.result.note)},
                            {"bounds", bounds_json(search.result)}});
    }
    return searches;
}

// The threads of a deadlock and what each waits for, or null.
Json deadlock_json(const Row &row)
{
    // Looks at the row's own grade, so a deadlock that needs timing keeps its waits. An incomplete
    // run gives null even when it has waits, since it is not known to be a deadlock.
    if (row.grade != Grade::Deadlock)
        return nullptr;
    Json waits = Json::array();
    // A wait without a known target or object gets null rather than an empty string.
    for (const auto &w : row.waits)
        waits.push_back({{"thread", w.thread},
                         {"call", w.call},
                         {"for", w.target.empty() ? Json(nullptr) : Json(w.target)},
                         {"object", w.object.empty() ? Json(nullptr) : Json(w.object)}});
    return waits;
}

Json row_json(const Setup &setup, const Shown &shown)
{
    const Row &row = *shown.row;
    Json o;
    common::put_kind(o, row.kind);
    // The grade is the one shown, which can be needs timing, while "why" below follows the row's
    // own grade. Such an outcome can thus still carry the judge's reason.
    o["grade"] = to_string(shown.grade);
    o["why"] = row.grade == Grade::Unexpected ? Json(row.why) : Json(nullptr);
    o["count"] = row.count;
    o["timing"] = schedule::to_string(shown.timing);
    o["schedule"] = schedule::format(row.shortest);
    o["choices"] = row.shortest.size();
    o["preemptions"] = row.preemptions;
    // Nanoseconds as milliseconds with their fraction: 2500000 gives 2.5.
    o["virtual_ms"] = static_cast<double>(row.virtual_ns) / 1e6;
    Json cancelled = Json::array();
    for (const auto &c : row.cancelled)
        cancelled.push_back({{"thread", c.thread}, {"in", c.in}});
    o["cancelled"] = cancelled;
    o["deadlock"] = deadlock_json(row);
    o["unseen"] = row.unseen;
    o["ending"] = common::ending_json(row.ending, true);
    o["repeats"] = row.repeats.empty() ? Json() : Json(row.repeats);
    o["truncated"] = row.truncated;
    // All that was kept of the stream, without the limit of 16 lines that the text report has.
    // "truncated" tells whether the run wrote more than was kept.
    o["stdout"] = runner::visible(row.out);
    o["stderr"] = runner::visible(row.err);
    o["timeline"] = timeline_command(setup, shown);
    return o;
}

} // namespace

std::string to_json(const Setup &setup, const Report &report)
{
    Json top;
    common::put_program(top, setup.command, setup.graded);
    top["strategy"] = setup.strategy;
    top["timing"] = setup.without_timing ? "free" : "timed";
    top["capture"] = setup.capture;
    // Null for a graded program, whose judge decides instead of the exit status.
    top["expect_status"] = setup.graded == nullptr ? Json(setup.success) : Json(nullptr);
    top["schedules"] = total_schedules(report);
    top["complete"] = complete(report);
    const std::string cut = cut_text(report);
    top["cut"] = cut.empty() ? Json(nullptr) : Json(cut);
    const std::string limit = limit_text(report);
    top["limit"] = limit.empty() ? Json(nullptr) : Json(limit);
    top["only"] = setup.only.empty() ? Json(nullptr) : Json(setup.only);
    // Like the totals above, this covers the whole report. --only narrows just the list of
    // outcomes below.
    top["unseen"] = unseen_text(report);
    top["seconds"] = report.seconds;
    top["interrupted"] = report.interrupted;
    top["searches"] = searches_json(report);
    Json rows = Json::array();
    for (const auto &shown : shown_rows(report, setup.only))
        rows.push_back(row_json(setup, shown));
    top["outcomes"] = rows;
    // An empty list means that every kind was reached, and null that the program has no kinds to
    // reach. Unlike the text report, this is given with --only as well.
    if (setup.graded != nullptr) {
        Json missing = Json::array();
        for (const catalogue::Kind *kind : not_reached(setup, report))
            missing.push_back(kind->id);
        top["not_reached"] = missing;
    } else {
        top["not_reached"] = nullptr;
    }
    return top.dump(2) + "\n";
}

} // namespace explore
