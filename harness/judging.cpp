/*
 * Cuts text at newlines in a single pass.
 */
#include "harness/judging.h"

namespace outcomes
{

std::vector<std::string> lines(const std::string &out)
{
    std::vector<std::string> result;
    size_t start = 0;
    // Output ending in a newline leaves start at out.size(), so no empty last line is added;
    // "a\n\nb" gives "a", "" and "b\<cut>".
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) {
            result.push_back(out.substr(start) + "\\<cut>");
            break;
        }
        result.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

} // namespace outcomes
