/*
 * Finds the marked regions in a page's lines, each opened by an HTML comment that holds a kind and
 * some words. regions walks the lines once, spotting marks with begins and reading them with
 * words, and throws BadMarks at the first one that is malformed, nested or unpaired.
 */
#include "page_marks.h"

#include <sstream>

namespace page_marks
{

namespace
{

const std::string mark_end = " -->";

std::string begin_of(const std::string &kind)
{
    return "<!-- " + kind + ": ";
}

std::vector<std::string> split(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

} // namespace

std::string trim(const std::string &line)
{
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // The carriage return is dropped at the end only, so marks in CRLF text still match.
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

bool begins(const std::string &line, const std::string &kind)
{
    return trim(line).rfind(begin_of(kind), 0) == 0;
}

std::vector<std::string> words(const std::string &line, const std::string &kind)
{
    const std::string begin = begin_of(kind);
    const std::string t = trim(line);
    // The size test keeps the length below from wrapping and the two ends from sharing a space:
    // "<!-- x: -->" has 11 characters, needs 12, and gives no words.
    if (t.rfind(begin, 0) != 0 || t.size() < begin.size() + mark_end.size() ||
        t.compare(t.size() - mark_end.size(), mark_end.size(), mark_end) != 0)
        return {};
    return split(t.substr(begin.size(), t.size() - begin.size() - mark_end.size()));
}

bool is_end(const std::string &line)
{
    return trim(line) == "<!-- end generated -->";
}

std::vector<Region> regions(const std::vector<std::string> &lines)
{
    std::vector<Region> found;
    bool open = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (begins(lines[i], "generated")) {
            if (open)
                throw BadMarks(i + 1, "a generated region begins inside another");
            // words returns empty both for a missing --> and for a mark without words, so the
            // ending is tested first.
            const std::string t = trim(lines[i]);
            if (t.size() < begin_of("generated").size() + mark_end.size() ||
                t.compare(t.size() - mark_end.size(), mark_end.size(), mark_end) != 0)
                throw BadMarks(i + 1, "the mark does not end with -->");
            auto mark = words(t, "generated");
            if (mark.empty())
                throw BadMarks(i + 1, "the mark names nothing to generate");
            // Indexes count from 0, while BadMarks gets i + 1; end stays 0 until the end mark is
            // met.
            found.push_back({mark, i, 0});
            open = true;
        } else if (is_end(lines[i])) {
            if (!open)
                throw BadMarks(i + 1, "an end mark without a region");
            found.back().end = i;
            open = false;
        }
    }
    // Nesting is refused, so the open region is the last one found.
    if (open)
        throw BadMarks(found.back().begin + 1, "the generated region is never closed");
    return found;
}

} // namespace page_marks
