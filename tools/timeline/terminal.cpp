/*
 * Draws a view as text: a time column at the left, then a column for each lane, whose gutter shows
 * the lane's state. Screen measures headings and rows first to fix the widths and gutters, then
 * draw builds each row as lines of cells and hands them on. The states step forward only after a
 * row is drawn, so its first line shows the lanes as they were before it. Later puts replace
 * earlier ones, which is how marks, crossings and arrowheads take the place of state glyphs. At
 * the end render turns cells into bytes, dropping trailing blanks and adding colour codes.
 */
#include "terminal.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

namespace terminal
{

namespace
{

using view::Mark;
using view::State;
using view::Tone;

// The two tables below fill these fields by position, so a field added or moved here has to be
// added or moved in both of them, or glyphs land under the wrong names.
struct Glyphs {
    const char *start, *event, *begin, *end, *whole, *cancelled, *exited, *returned, *cut, *process_end;
    const char *running, *waiting, *quiet, *arrow, *right, *left, *cross, *rule, *choice;
};

const Glyphs box = {"\u25CB", "\u25CF", "\u252C", "\u2534", "\u25CF", "\u2715", "\u25A0",
                    "\u25A0", "\u2715", "\u25A0", "\u2502", "\u2506", "\u250A", "\u2500",
                    "\u25B6", "\u25C0", "\u253C", "\u2500", "\u25C7"};
const Glyphs plain = {"o", "*", "+", "+", "*", "X", "#", "#", "X", "#",
                      "|", ":", ".", "-", ">", "<", "+", "-", "?"};

// One column of the screen: a character and how it is coloured.
enum class Ink { Plain, Line, Cancel, Delay, Fault, End, Quiet, Choice, Arrow, Time, Name, Detail };

// The glyph is a string because a box-drawing character takes several bytes in UTF-8 but one
// column on the screen.
struct Cell {
    std::string glyph = " ";
    Ink ink = Ink::Plain;
};

using ScreenLine = std::vector<Cell>;

Ink ink_of(Tone tone)
{
    switch (tone) {
    case Tone::Plain:
        return Ink::Plain;
    case Tone::Line:
        return Ink::Line;
    case Tone::Cancel:
        return Ink::Cancel;
    case Tone::Delay:
        return Ink::Delay;
    case Tone::Fault:
        return Ink::Fault;
    case Tone::End:
        return Ink::End;
    case Tone::Quiet:
        return Ink::Quiet;
    case Tone::Choice:
        return Ink::Choice;
    }
    return Ink::Plain;
}

// Plain has no code of its own, so going back to it relies on the reset that render sends before
// each change of ink.
const char *colour(Ink ink)
{
    switch (ink) {
    case Ink::Plain:
        return "";
    case Ink::Line:
        return "\033[32m";
    case Ink::Cancel:
        return "\033[1;31m";
    case Ink::Delay:
        return "\033[35m";
    case Ink::Fault:
        return "\033[33m";
    case Ink::End:
        return "\033[1m";
    case Ink::Quiet:
    case Ink::Time:
    case Ink::Detail:
        return "\033[2m";
    case Ink::Choice:
        return "\033[34m";
    case Ink::Arrow:
        return "\033[36m";
    case Ink::Name:
        return "\033[1m";
    }
    return "";
}

using view::characters;
using view::width;
using view::wrap;

class Screen
{
  public:
    Screen(const view::View &v, const Options &o) : v_(v), g_(o.ascii ? plain : box)
    {
        // Two blank columns are kept after the time. With virtual time the heading has 10
        // characters, so it starts at 14 - 2 - 10 = 2.
        time_width_ = std::max<size_t>(v.virtual_time ? 14 : 12, view::ms(v.end_ns).size() + 2);
        const size_t lanes = std::max<size_t>(1, v.lanes.size());
        const size_t room = o.columns > time_width_ ? o.columns - time_width_ : 0;
        // A lane costs its width plus three: the gutter, a blank after it and a blank before the
        // next gutter. With 120 columns, a time column of 12 and 3 lanes, 108 / 3 - 3 gives a cap
        // of 33. The test for more than 3 keeps the unsigned subtraction from wrapping. With many
        // lanes the floor of 24 wins, and the screen may then be wider than asked.
        const size_t cap = std::max<size_t>(24, room / lanes > 3 ? room / lanes - 3 : 0);
        widths_.assign(v.lanes.size(), 14);
        for (size_t l = 0; l < v.lanes.size(); l++)
            widths_[l] = std::max(widths_[l], width(heading(v.lanes[l])));
        for (const auto &row : v.rows) {
            if (row.lane < 0)
                continue;
            auto &w = widths_[static_cast<size_t>(row.lane)];
            // Room for the shaft of an arrow to the right, whose head falls on the target's
            // gutter. In a lane at 12 with width 33, a text of 30 characters fills 14 to 43, the
            // shaft 45 to 47, and the head is at 48, the next gutter.
            const size_t reserve = view::arrow_right(row) ? 3 : 0;
            w = std::max(w, std::min(cap, width(row.text) + reserve));
            w = std::max(w, std::min(cap, width(row.detail) + 2));
            // Wider than the cap rather than cut a word.
            w = std::max({w, view::longest_word(row.text) + reserve, view::longest_word(row.detail) + 2});
        }
        size_t x = time_width_;
        for (size_t w : widths_) {
            gutters_.push_back(x);
            x += w + 3;
        }
        total_ = x;
    }

    // Hands each line of the screen to show, a row's lines at a time, so
    // that no more than one row's lines are held at once.
    void draw(const std::function<void(const ScreenLine &)> &show) const
    {
        std::vector<ScreenLine> lines;
        auto flush = [&] {
            for (const auto &line : lines)
                show(line);
            lines.clear();
        };
        header(lines);
        flush();
        view::States states(v_.lanes.size());
        for (size_t i = 0; i < v_.rows.size(); i++) {
            if (v_.rows[i].mark == Mark::Quiet)
                quiet(lines, v_.rows[i], states.now());
            else
                event(lines, v_.rows[i], view::time_of(v_, i), states.now());
            states.step(v_.rows[i]);
            flush();
        }
    }

  private:
    ScreenLine blank() const { return ScreenLine(total_); }

    static void put(ScreenLine &line, size_t x, const std::string &text, Ink ink)
    {
        for (const auto &c : characters(text)) {
            if (x >= line.size())
                line.resize(x + 1);
            line[x++] = {c, ink};
        }
    }

    // For text that wrap has already split into characters, one string to a column.
    static void put(ScreenLine &line, size_t x, const std::vector<std::string> &chars, Ink ink)
    {
        for (const auto &c : chars) {
            if (x >= line.size())
                line.resize(x + 1);
            line[x++] = {c, ink};
        }
    }

    const char *state_glyph(State s) const
    {
        switch (s) {
        case State::Running:
            return g_.running;
        case State::Waiting:
            return g_.waiting;
        case State::Absent:
            return " ";
        }
        return " ";
    }

    const char *mark_glyph(Mark m) const
    {
        switch (m) {
        case Mark::Start:
            return g_.start;
        case Mark::Event:
            return g_.event;
        case Mark::Begin:
            return g_.begin;
        case Mark::End:
            return g_.end;
        case Mark::Whole:
            return g_.whole;
        case Mark::Cancelled:
            return g_.cancelled;
        case Mark::Exited:
            return g_.exited;
        case Mark::Returned:
            return g_.returned;
        case Mark::CutShort:
            return g_.cut;
        case Mark::ProcessEnd:
            return g_.process_end;
        case Mark::Quiet:
            return g_.quiet;
        case Mark::Choice:
            return g_.choice;
        }
        return " ";
    }

    void header(std::vector<ScreenLine> &lines) const
    {
        ScreenLine names = blank();
        const std::string unit = v_.virtual_time ? "virtual ms" : "ms";
        put(names, time_width_ - 2 - unit.size(), unit, Ink::Time);
        for (size_t l = 0; l < v_.lanes.size(); l++) {
            put(names, gutters_[l], v_.lanes[l].name, Ink::Name);
            if (!v_.lanes[l].about.empty())
                put(names, gutters_[l] + v_.lanes[l].name.size(), " (" + v_.lanes[l].about + ")",
                    Ink::Detail);
        }
        lines.push_back(names);
        ScreenLine rule = blank();
        // The last column is left out, as it is only the gap after the last lane.
        for (size_t x = 0; x + 1 < total_; x++)
            rule[x] = {g_.rule, Ink::Time};
        lines.push_back(rule);
    }

    // The lanes' own columns on a line of a row: their state, or the mark.
    void gutters(ScreenLine &line, const std::vector<State> &states,
                 const char *waiting_glyph = nullptr) const
    {
        // With a waiting_glyph, a lane that is not absent gets that glyph whatever its state, a
        // running one too; an absent lane keeps its blank.
        for (size_t l = 0; l < gutters_.size() && l < states.size(); l++) {
            const char *glyph = state_glyph(states[l]);
            if (waiting_glyph != nullptr && states[l] != State::Absent)
                glyph = waiting_glyph;
            put(line, gutters_[l], glyph, waiting_glyph != nullptr ? Ink::Quiet : Ink::Plain);
        }
    }

    void quiet(std::vector<ScreenLine> &lines, const view::Row &row, const std::vector<State> &before) const
    {
        ScreenLine line = blank();
        const std::string text = "+" + view::span(row.quiet_ns);
        // A span too long for the time column starts at 0 instead of letting the subtraction wrap.
        // One of 6 characters in a column of 12 starts at 4. The gutters come afterwards, so they
        // stay visible over a long span.
        put(line, time_width_ > text.size() + 2 ? time_width_ - 2 - text.size() : 0, text, Ink::Quiet);
        gutters(line, before, g_.quiet);
        lines.push_back(line);
    }

    // Lays out the wrapped text with the detail below it, two columns further in. Time, mark and
    // arrows belong to the first line; on the later ones the row's own lane already has its state
    // from after the row. row.lane must be the index of a real lane, as it picks the width and the
    // gutter.
    void event(std::vector<ScreenLine> &lines, const view::Row &row, const std::string &when,
               const std::vector<State> &before) const
    {
        const auto lane = static_cast<size_t>(row.lane);
        const size_t w = widths_[lane];
        const size_t reserve = view::arrow_right(row) ? 3 : 0;
        // The first line is wrapped shorter by the reserve, since that is where the arrow goes;
        // the later lines may use the whole width.
        auto text = wrap(row.text, w > reserve ? w - reserve : 1, w);
        auto detail =
            row.detail.empty() ? std::vector<std::vector<std::string>>() : wrap(row.detail, w - 2, w - 2);
        const Ink ink = ink_of(row.tone);
        std::vector<State> later = before; // the lanes on the row's later lines
        if (lane < later.size())
            later[lane] = row.after;

        for (size_t p = 0; p < text.size() + detail.size(); p++) {
            ScreenLine line = blank();
            if (p == 0) {
                put(line, time_width_ - 2 - when.size(), when, Ink::Time);
                gutters(line, before);
                // A plain mark takes the bold Name ink, so that it stands out from the plain state
                // glyphs around it.
                put(line, gutters_[lane], mark_glyph(row.mark), ink == Ink::Plain ? Ink::Name : ink);
            } else {
                gutters(line, later);
            }
            if (p < text.size())
                put(line, gutters_[lane] + 2, text[p], ink);
            else
                put(line, gutters_[lane] + 4, detail[p - text.size()], Ink::Detail);
            // text[0] holds one string to a character, so this sum is the column just past the
            // text, even where characters take several bytes.
            if (p == 0)
                arrows(line, row, gutters_[lane] + 2 + text[0].size(), before);
            lines.push_back(line);
        }
    }

    // The row's arrows: one to the right and one to the left at most, each
    // as far as the farthest lane on its side, with a head at every lane
    // that it points to.
    void arrows(ScreenLine &line, const view::Row &row, size_t text_end,
                const std::vector<State> &before) const
    {
        std::vector<int> right;
        std::vector<int> left;
        // A target equal to the row's own lane goes to the left list. Alone there, it gives arrow
        // a start beyond its end, and nothing is drawn.
        for (int l : view::targets(row)) {
            if (l > row.lane)
                right.push_back(l);
            else
                left.push_back(l);
        }
        if (!right.empty())
            arrow(line, row, text_end, *std::max_element(right.begin(), right.end()), right, before);
        if (!left.empty())
            arrow(line, row, text_end, *std::min_element(left.begin(), left.end()), left, before);
    }

    // From the end of the row's text to the farthest lane (or, for lanes
    // on the left, from the farthest lane to the row's mark).
    void arrow(ScreenLine &line, const view::Row &row, size_t text_end, int farthest,
               const std::vector<int> &heads, const std::vector<State> &before) const
    {
        const auto target = static_cast<size_t>(farthest);
        size_t from = 0;
        size_t to = 0;
        if (farthest > row.lane) {
            from = text_end + 1;
            to = gutters_[target];
        } else {
            // A left arrow begins just after the target's gutter and stops just before the row's
            // mark: with gutters at 12 and 48 it covers 13 to 47. The target's state glyph stays
            // visible, whereas the head of a right arrow replaces it.
            from = gutters_[target] + 1;
            to = gutters_[static_cast<size_t>(row.lane)] - 1;
        }
        // Text that reaches as far as the target leaves no room, so the arrow is dropped rather
        // than drawn over it.
        if (from >= to)
            return;
        for (size_t x = from; x <= to; x++)
            put(line, x, g_.arrow, Ink::Arrow);
        // Crossings go in before the heads, so on a right arrow a lane in between that is itself a
        // target ends up with a head, not a cross.
        for (size_t l = 0; l < gutters_.size(); l++)
            if (gutters_[l] > from && gutters_[l] < to && before[l] != State::Absent)
                put(line, gutters_[l], g_.cross, Ink::Arrow);
        const bool target_right = farthest > row.lane;
        // With back set and row.target the farthest lane, the arrow points at the row: its single
        // head sits at the row's end, and the targets get none.
        if (row.back && farthest == row.target) {
            put(line, target_right ? from : to, target_right ? g_.left : g_.right, Ink::Arrow);
            return;
        }
        for (int h : heads) {
            const size_t at = gutters_[static_cast<size_t>(h)] + (target_right ? 0 : 1);
            put(line, at, target_right ? g_.right : g_.left, Ink::Arrow);
        }
    }

    // The view is not copied, so it has to outlive the Screen; g_ refers to one of the two
    // constant tables.
    const view::View &v_;
    const Glyphs &g_;
    size_t time_width_ = 10;
    std::vector<size_t> widths_;
    std::vector<size_t> gutters_;
    size_t total_ = 0;
};

} // namespace

void render(const view::View &v, const Options &options, std::FILE *out)
{
    std::string text;
    Screen(v, options).draw([&](const ScreenLine &line) {
        size_t last = line.size();
        while (last > 0 && line[last - 1].glyph == " ")
            last--;
        Ink current = Ink::Plain;
        text.clear();
        for (size_t x = 0; x < last; x++) {
            const Cell &c = line[x];
            // Blanks never change the ink, which saves codes between words. The reset is needed
            // because codes add up: the bold red of Cancel followed by the magenta of Delay alone
            // would give bold magenta.
            if (options.colour && c.ink != current && c.glyph != " ") {
                text += "\033[0m";
                text += colour(c.ink);
                current = c.ink;
            }
            text += c.glyph;
        }
        // Ending in a reset state is what lets current start as Plain on the next line.
        if (options.colour && current != Ink::Plain)
            text += "\033[0m";
        text += "\n";
        std::fwrite(text.data(), 1, text.size(), out);
    });
}

} // namespace terminal
