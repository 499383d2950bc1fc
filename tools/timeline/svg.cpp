/*
 * Draws a view, lanes side by side and rows downwards, as one SVG document in a string. A
 * Picture's constructor settles the horizontal layout from the widths of headings and texts;
 * draw() then settles the vertical one, writes the page's frame and headings, and adds the lanes'
 * lines and the rows. The pass that measures the rows and the pass that draws them wrap text to
 * the same character counts per lane, so the space set aside for a row fits the lines drawn in it.
 * No font is measured: widths are estimates from a fixed character width.
 */
#include "svg.h"

#include <algorithm>
#include <cstdio>

namespace svg
{

namespace
{

using view::Mark;
using view::State;
using view::Tone;

// The picture's measures, in pixels, for a 12 px monospace font.
constexpr double char_width = 7.3;
constexpr double line_height = 17;
constexpr double margin = 16;
// Times end 14 px before the first lane's line, at 16 + 78 - 14 = 80 with the line at 94, which
// leaves room for marks reaching 6 px to its left.
constexpr double time_width = 78;
constexpr double gutter = 16; // from a lane's line to its text
constexpr double lane_gap = 26;
// This also caps the room a lane gets for text at 64 * 7.3 = 467.2 px, unless its heading is
// longer.
constexpr size_t max_chars = 64; // a lane's text is wrapped beyond this

// Goes unescaped into a double-quoted attribute, so family names with spaces take single quotes
// here.
const char *const font =
    "ui-monospace, SFMono-Regular, Menlo, Consolas, 'DejaVu Sans Mono', 'Liberation Mono', monospace";

// The switch has no default, so a compiler can warn about a tone without a case; the return after
// it covers values outside the enumerators.
const char *ink(Tone tone)
{
    switch (tone) {
    case Tone::Plain:
        return "#24292f";
    case Tone::Line:
        return "#1a7f37";
    case Tone::Cancel:
        return "#cf222e";
    case Tone::Delay:
        return "#8250df";
    case Tone::Fault:
        return "#9a6700";
    case Tone::End:
        return "#24292f";
    case Tone::Quiet:
        return "#6e7781";
    case Tone::Choice:
        return "#0550ae";
    }
    return "#24292f";
}

// Works byte by byte on the input alone, so the & of an entity just added is not escaped again:
// "a<b" gives "a&lt;b". Bytes of multi-byte UTF-8 characters pass through unchanged.
std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One decimal is enough for pixels: 94 gives "94.0". The decimal sign follows the C locale, and
// SVG needs it to be a point.
std::string num(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", v);
    return text;
}

// Turns a wrapped line, held as a vector of characters, back into text. Until then its size()
// counts characters, not bytes, which the arrows' starting points rely on.
std::string joined(const std::vector<std::string> &chars)
{
    std::string s;
    for (const auto &c : chars)
        s += c;
    return s;
}

// Keeps a reference to the view, which must outlive the Picture; title and status are its own
// copies.
class Picture
{
  public:
    Picture(const view::View &v, std::string title, std::string status)
        : v_(v), title_(std::move(title)), status_(std::move(status))
    {
        // The floor of 12 also keeps the later w - 4 and w - 2 from wrapping below zero, as these
        // counts are unsigned.
        chars_.assign(v.lanes.size(), 12);
        // Headings are drawn on one line and never wrapped, so their width is not capped by
        // max_chars.
        for (size_t l = 0; l < v.lanes.size(); l++)
            chars_[l] = std::max(chars_[l], view::width(heading(v.lanes[l])));
        for (const auto &row : v.rows) {
            if (row.lane < 0)
                continue;
            auto &c = chars_[static_cast<size_t>(row.lane)];
            // An arrow to the right starts after the first line of text, so four characters are
            // kept free for it: a text of 20 asks for 24, one of 63 is capped at 64 and may wrap.
            c = std::max(c, std::min(max_chars, view::width(row.text) + (view::arrow_right(row) ? 4 : 0)));
            c = std::max(c, std::min(max_chars, view::width(row.detail) + 2));
        }
        double x = margin + time_width;
        // With two lanes of 12 characters, the first line stands at 16 + 78 = 94 and the second at
        // 94 + 16 + 87.6 + 26 = 223.6.
        for (size_t c : chars_) {
            lane_x_.push_back(x);
            x += gutter + static_cast<double>(c) * char_width + lane_gap;
        }
        // Takes back the gap added after the last lane and puts the right margin and 8 px more in
        // its place.
        width_ = x + margin - lane_gap + 8;
    }

    std::string draw()
    {
        // First the rows' places, then the lanes' lines behind the marks.
        double y = margin + 72;
        std::vector<double> ys;
        std::vector<size_t> heights;
        for (const auto &row : v_.rows) {
            ys.push_back(y);
            size_t lines = 1;
            if (row.mark != Mark::Quiet) {
                // A row that is not Quiet must name a valid lane, since the index is unchecked.
                // The wrap widths must stay equal to those in draw_row, or rows would overlap or
                // leave holes.
                const size_t w = chars_[static_cast<size_t>(row.lane)];
                lines = view::wrap(row.text, view::arrow_right(row) ? w - 4 : w, w).size() +
                        (row.detail.empty() ? 0 : view::wrap(row.detail, w - 2, w - 2).size());
            }
            heights.push_back(lines);
            // A row of two lines moves the next one down by 2 * 17 + 3 = 37 px, a quiet one by 17
            // + 4 = 21.
            y += static_cast<double>(lines) * line_height + (row.mark == Mark::Quiet ? 4 : 3);
        }
        height_ = y + margin;

        std::string body;
        // SVG paints in document order, so the lines must come before the rows for the marks to
        // cover them.
        lanes(body, ys, heights);
        for (size_t i = 0; i < v_.rows.size(); i++)
            draw_row(body, v_.rows[i], ys[i], view::time_of(v_, i));

        std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        out += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width_) + "\" height=\"" +
               num(height_) + "\" viewBox=\"0 0 " + num(width_) + " " + num(height_) + "\" font-family=\"" +
               font + "\" font-size=\"12\">\n";
        out += "<title>" + escape("timeline of " + title_) + "</title>\n";
        // The head turns with its line's direction, so one marker serves arrows both ways. Its
        // reference point lies just behind the tip, which puts the tip about at the line's end.
        out += "<defs><marker id=\"head\" viewBox=\"0 0 10 10\" refX=\"9\" refY=\"5\" markerWidth=\"7\" "
               "markerHeight=\"7\" orient=\"auto-start-reverse\"><path d=\"M0,0 L10,5 L0,10 z\" "
               "fill=\"#0969da\"/></marker></defs>\n";
        // The half-pixel offset lets the 1 px border fill whole pixels instead of blurring across
        // two.
        out += "<rect x=\"0.5\" y=\"0.5\" width=\"" + num(width_ - 1) + "\" height=\"" + num(height_ - 1) +
               "\" rx=\"6\" fill=\"#ffffff\" stroke=\"#d0d7de\"/>\n";
        out += "<text x=\"" + num(margin) + "\" y=\"" + num(margin + 12) +
               "\" font-weight=\"bold\" font-size=\"13\" fill=\"#24292f\">" + escape(title_) + "</text>\n";
        out += "<text x=\"" + num(margin) + "\" y=\"" + num(margin + 28) + "\" fill=\"#57606a\">" +
               escape("ended with " + status_ +
                      (v_.virtual_time
                           ? "; times in virtual ms, the controlled scheduler's clock, from the start"
                           : "; times in ms from the start of the process")) +
               "</text>\n";
        for (size_t l = 0; l < v_.lanes.size(); l++) {
            out += "<text x=\"" + num(lane_x_[l] - 4) + "\" y=\"" + num(margin + 52) +
                   "\" font-weight=\"bold\" fill=\"#24292f\" xml:space=\"preserve\">" +
                   escape(v_.lanes[l].name) +
                   (v_.lanes[l].about.empty() ? std::string()
                                              : "<tspan font-weight=\"normal\" fill=\"#57606a\">" +
                                                    escape(" (" + v_.lanes[l].about + ")") + "</tspan>") +
                   "</text>\n";
        }
        out += "<line x1=\"" + num(margin) + "\" y1=\"" + num(margin + 60) + "\" x2=\"" +
               num(width_ - margin) + "\" y2=\"" + num(margin + 60) + "\" stroke=\"#d0d7de\"/>\n";
        out += body;
        out += "</svg>\n";
        return out;
    }

  private:
    double text_x(size_t lane) const { return lane_x_[lane] + gutter; }

    // Each lane's line, row by row: solid while running, dashed while it
    // waits, dotted across a quiet stretch.
    void lanes(std::string &out, const std::vector<double> &ys, const std::vector<size_t> &heights) const
    {
        for (size_t l = 0; l < v_.lanes.size(); l++) {
            State s = State::Absent; // the lane's state after rows[i]
            for (size_t i = 0; i < v_.rows.size(); i++) {
                const view::Row &row = v_.rows[i];
                // Only a lane's own rows change its state; rows of other lanes just extend its
                // line with the state it has.
                if (row.lane == static_cast<int>(l))
                    s = row.after;
                // Each segment runs from this row's mark to the next row's, so the last row starts
                // none. A lane whose state turns Absent still has its line down to that row, from
                // the segment before.
                if (s == State::Absent || i + 1 == v_.rows.size())
                    continue;
                const double y0 = ys[i] - 4;
                const double y1 =
                    (i + 1 < ys.size() ? ys[i + 1] : ys[i] + static_cast<double>(heights[i]) * line_height) -
                    4;
                const bool quiet = row.mark == Mark::Quiet;
                std::string style = "stroke=\"#8c959f\" stroke-width=\"2\"";
                // A waiting lane becomes a wide, half-transparent blue band in place of the thin
                // grey line.
                if (s == State::Waiting)
                    style = "stroke=\"#54aeff\" stroke-width=\"6\" stroke-opacity=\"0.45\"";
                if (quiet)
                    style += " stroke-dasharray=\"2 3\"";
                out += "<line x1=\"" + num(lane_x_[l]) + "\" y1=\"" + num(y0) + "\" x2=\"" + num(lane_x_[l]) +
                       "\" y2=\"" + num(y1) + "\" " + style + "/>\n";
            }
        }
    }

    static void mark(std::string &out, const view::Row &row, double x, double y)
    {
        const std::string colour = ink(row.tone == Tone::Plain ? Tone::Plain : row.tone);
        // Text is placed by its baseline; 4 px higher is about the middle of the letters, where
        // the lanes' segments and the arrows meet the mark too.
        const double cy = y - 4;
        switch (row.mark) {
        case Mark::Start:
            out += "<circle cx=\"" + num(x) + "\" cy=\"" + num(cy) +
                   "\" r=\"5\" fill=\"#ffffff\" stroke=\"#24292f\" "
                   "stroke-width=\"2\"/>\n";
            break;
        case Mark::Event:
        case Mark::Whole:
            out += "<circle cx=\"" + num(x) + "\" cy=\"" + num(cy) + "\" r=\"4\" fill=\"" + colour + "\"/>\n";
            break;
        case Mark::Begin:
        case Mark::End:
            out += "<rect x=\"" + num(x - 6) + "\" y=\"" + num(cy - 1.5) +
                   "\" width=\"12\" height=\"3\" fill=\"" + colour + "\"/>\n";
            break;
        case Mark::Cancelled:
        case Mark::CutShort: {
            const std::string c = row.mark == Mark::Cancelled ? ink(Tone::Cancel) : "#57606a";
            out += "<path d=\"M" + num(x - 5) + "," + num(cy - 5) + " L" + num(x + 5) + "," + num(cy + 5) +
                   " M" + num(x + 5) + "," + num(cy - 5) + " L" + num(x - 5) + "," + num(cy + 5) +
                   "\" stroke=\"" + c + "\" stroke-width=\"2.5\"/>\n";
            break;
        }
        case Mark::Exited:
        case Mark::Returned:
        case Mark::ProcessEnd:
            out += "<rect x=\"" + num(x - 5) + "\" y=\"" + num(cy - 5) +
                   "\" width=\"10\" height=\"10\" fill=\"" +
                   (row.mark == Mark::ProcessEnd ? std::string("#24292f") : std::string("#57606a")) +
                   "\"/>\n";
            break;
        case Mark::Choice:
            out += "<path d=\"M" + num(x) + "," + num(cy - 5) + " L" + num(x + 5) + "," + num(cy) + " L" +
                   num(x) + "," + num(cy + 5) + " L" + num(x - 5) + "," + num(cy) +
                   " z\" fill=\"#ffffff\" stroke=\"" + ink(Tone::Choice) + "\" stroke-width=\"1.5\"/>\n";
            break;
        case Mark::Quiet:
            break;
        }
    }

    void draw_row(std::string &out, const view::Row &row, double y, const std::string &when) const
    {
        if (row.mark == Mark::Quiet) {
            out += "<text x=\"" + num(margin + time_width - 14) + "\" y=\"" + num(y + 2) +
                   "\" text-anchor=\"end\" font-style=\"italic\" fill=\"#6e7781\">" +
                   escape("+" + view::span(row.quiet_ns)) + "</text>\n";
            return;
        }
        const auto lane = static_cast<size_t>(row.lane);
        out += "<text x=\"" + num(margin + time_width - 14) + "\" y=\"" + num(y) +
               "\" text-anchor=\"end\" fill=\"#57606a\">" + escape(when) + "</text>\n";
        mark(out, row, lane_x_[lane], y);
        const size_t w = chars_[lane];
        const auto text = view::wrap(row.text, view::arrow_right(row) ? w - 4 : w, w);
        double ty = y;
        const bool bold = row.mark == Mark::ProcessEnd || row.tone == Tone::Cancel;
        for (const auto &piece : text) {
            // Without xml:space, runs of spaces would collapse and the text would no longer match
            // its character count.
            out += "<text x=\"" + num(text_x(lane)) + "\" y=\"" + num(ty) + "\" fill=\"" + ink(row.tone) +
                   "\"" + (bold ? " font-weight=\"bold\"" : "") + " xml:space=\"preserve\">" +
                   escape(joined(piece)) + "</text>\n";
            ty += line_height;
        }
        if (!row.detail.empty())
            for (const auto &piece : view::wrap(row.detail, w - 2, w - 2)) {
                // The indent of two characters is matched by wrapping at w - 2, so details stay
                // within the lane's width.
                out += "<text x=\"" + num(text_x(lane) + 2 * char_width) + "\" y=\"" + num(ty) +
                       "\" font-size=\"11\" fill=\"#57606a\" xml:space=\"preserve\">" +
                       escape(joined(piece)) + "</text>\n";
                ty += line_height;
            }
        for (int t : view::targets(row)) {
            const auto target = static_cast<size_t>(t);
            double x1 = 0;
            double x2 = 0;
            if (t > row.lane) {
                // For a first line of 8 characters in a lane at 94, the arrow starts at 110 + 58.4
                // + 6 = 174.4 and stops 7 px short of the target's line. Arrows to the left start
                // beside the lane's own line, as no text is in the way there.
                x1 = text_x(lane) + static_cast<double>(text.front().size()) * char_width + 6;
                x2 = lane_x_[target] - 7;
            } else {
                x1 = lane_x_[lane] - 8;
                x2 = lane_x_[target] + 7;
            }
            // The head is at the second point, so swapping the ends makes the arrow point from the
            // target to this row. Arrows to the row's other targets keep their direction.
            if (row.back && t == row.target)
                std::swap(x1, x2);
            out += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y - 4) + "\" x2=\"" + num(x2) + "\" y2=\"" +
                   num(y - 4) + "\" stroke=\"#0969da\" stroke-width=\"1.5\" marker-end=\"url(#head)\"/>\n";
        }
    }

    const view::View &v_;
    std::string title_, status_;
    std::vector<size_t> chars_;
    std::vector<double> lane_x_;
    double width_ = 0;
    double height_ = 0;
};

} // namespace

// The Picture lives only within this expression, so its reference to view stays valid throughout.
std::string render(const view::View &view, const std::string &title, const std::string &status)
{
    return Picture(view, title, status).draw();
}

} // namespace svg
