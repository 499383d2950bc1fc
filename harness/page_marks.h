// The marks in the pages (the programs' README.md files and docs/): HTML
// comments on lines of their own, which the forges do not show.
//
//   <!-- output: WORDS -->      what the block of output after it claims
//   <!-- generated: WORDS -->   the start of a region that a tool writes,
//   <!-- end generated -->      and its end
//
// refresh-pages writes the generated regions between their marks; the
// pages' tests read both kinds of mark.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace page_marks
{

// The line without the blanks around it (and a carriage return at its end).
std::string trim(const std::string &line);

// The words of a mark "<!-- kind: WORDS -->" on this line, or none when the
// line is no such mark.
std::vector<std::string> words(const std::string &line, const std::string &kind);

// Whether the line begins as a mark of this kind, well formed or not.
bool begins(const std::string &line, const std::string &kind);

// Whether the line is the end mark of a generated region.
bool is_end(const std::string &line);

// A generated region: the lines strictly between its begin mark and its end
// mark.
struct Region {
    std::vector<std::string> mark; // the words after "generated:", e.g. {"timeline", "t1-lost"}
    size_t begin = 0;              // index of the begin mark's line
    size_t end = 0;                // index of the end mark's line
};

// A page's marks that do not make regions: the line (from 1) and what is
// wrong there.
struct BadMarks : std::runtime_error {
    BadMarks(size_t line, const std::string &what) : std::runtime_error(what), line(line) {}
    size_t line;
};

// The generated regions of a page's lines, in order; throws BadMarks for a
// mark that is not well formed, a region that begins inside another, an end
// mark without a region, or a region never closed.
std::vector<Region> regions(const std::vector<std::string> &lines);

} // namespace page_marks
