// The timeline of a run laid out for showing: one lane per thread, one row
// per event in order of time, with long quiet stretches marked by rows of
// their own. The terminal view and the SVG picture draw these rows; the
// Trace Event Format file is written from the timeline itself.
#pragma once

#include "harness/recording.h"

#include <algorithm>
#include <string>
#include <vector>

namespace view
{

// What the mark in a row's lane shows.
enum class Mark {
    Start,      // the thread begins
    Event,      // a call that returns at once
    Begin,      // a blocking call begins: the lane waits until its End
    End,        // the blocking call returns
    Whole,      // a blocking call with nothing else in between: one row
    Cancelled,  // the thread is cancelled
    Exited,     // the thread ends in pthread_exit
    Returned,   // the thread's routine returns
    CutShort,   // the thread is still running when the process ends
    ProcessEnd, // this thread ends the process
    Quiet,      // nothing happens for a while (no lane)
    Choice,     // the controlled scheduler chose this thread to go on
};

// How a row is coloured.
enum class Tone { Plain, Line, Cancel, Delay, Fault, End, Quiet, Choice };

// What a lane is doing between rows.
enum class State : unsigned char { Absent, Running, Waiting };

// What a lane is doing once a row with this mark has happened in it.
State state_after(State state, Mark mark);

struct Row {
    long long ns = 0;
    int lane = -1; // -1 for a quiet row
    Mark mark = Mark::Event;
    Tone tone = Tone::Plain;
    std::string text;      // the call or line, as UTF-8 (or ASCII)
    std::string detail;    // a second line: what became of it
    int target = -1;       // the lane that this row's thread acts on, if any
    bool back = false;     // the arrow points from target to this lane (a join's result)
    std::vector<int> woke; // the lanes whose waits this row's call ended: an arrow to each
    long long quiet_ns = 0;
    State after = State::Absent; // its lane's state once it has happened (a quiet row changes none)
};

// Every lane's state as the rows go by, kept a row at a time so that a view
// holds no copy of them for each row: now() is the states just before the
// row that step() is given next.
class States
{
  public:
    explicit States(size_t lanes) : now_(lanes, State::Absent) {}
    const std::vector<State> &now() const { return now_; }
    void step(const Row &row)
    {
        if (row.lane >= 0 && static_cast<size_t>(row.lane) < now_.size())
            now_[static_cast<size_t>(row.lane)] = row.after;
    }

  private:
    std::vector<State> now_;
};

struct Lane {
    std::string name;  // main, w1, ...
    std::string about; // "joinable", "detached", "main thread"
};

// The lanes that the row's arrows point to or come from: its target, then
// the lanes it woke.
inline std::vector<int> targets(const Row &row)
{
    std::vector<int> all;
    if (row.target >= 0 && row.target != row.lane)
        all.push_back(row.target);
    for (int l : row.woke)
        if (l != row.lane && l != row.target)
            all.push_back(l);
    return all;
}

// An arrow leaves the row's text on its right.
inline bool arrow_right(const Row &row)
{
    const std::vector<int> all = targets(row);
    return std::any_of(all.begin(), all.end(), [&](int l) { return l > row.lane; });
}

// "w1 (joinable)", "main".
inline std::string heading(const Lane &lane)
{
    return lane.about.empty() ? lane.name : lane.name + " (" + lane.about + ")";
}

struct View {
    std::vector<Lane> lanes;
    std::vector<Row> rows;
    long long end_ns = 0;
    bool virtual_time = false; // the times are the controlled scheduler's
};

// The time of a row as its time column shows it: empty for a row at the
// same virtual instant as the row before it, whose order is the order of
// the rows.
std::string time_of(const View &view, size_t row);

// "main, w1 or w2".
std::string alternatives(const std::vector<std::string> &threads);

// Text with the program's bytes made readable: printable ASCII as it is,
// bytes above 0x7F read as Windows-1252 (the programs' encoding) in UTF-8,
// or as \xHH when ascii; control bytes as \n, \t, \xHH.
std::string readable(const std::string &bytes, bool ascii);

// Milliseconds with three decimals: "3.101".
std::string ms(long long ns);
// A length of time: "0.071 ms", "2000.1 ms".
std::string span(long long ns);

// The characters of a UTF-8 text, each taking one column, and how many.
std::vector<std::string> characters(const std::string &text);
size_t width(const std::string &text);
// Splits text into pieces of at most first_width columns for the first and
// width for the others, at blanks where it can, else after an opening
// parenthesis, a comma or, inside an identifier, an underscore.
std::vector<std::vector<std::string>> wrap(const std::string &text, size_t first_width, size_t width);
// The columns of the widest part of text that wrap cannot break: a piece
// that wide or wider is never cut in the middle.
size_t longest_word(const std::string &text);

// The rows of the timeline; with fold, a run of rows that repeats in one
// lane (a call, or a few calls in turn, made again and again with nothing
// else in between, no arrow and no wait) is shown as one row that says
// how many times it came: "pthread_mutex_lock(m1) / pthread_mutex_unlock(m1)
// x998".
View lay_out(const recording::Timeline &timeline, bool ascii, bool fold = true);

// Folds the view's repeated rows, as lay_out does with fold.
void fold_repeats(View &view, bool ascii);

} // namespace view
