// Texts for messages: shell words, errno's text, and bytes made visible.
#include "harness/runner.h"

#include <cstdio>
#include <system_error>

namespace runner
{

// Three independent functions without shared state. shell_words() leaves a word bare when it is
// made up only of characters from a short list, and otherwise puts it in single quotes, the empty
// word included, which would else vanish from the line. visible() leaves printable ASCII as it is,
// save the backslash, which it doubles so that it can't be mistaken for the start of an escape.
std::string shell_words(const std::vector<std::string> &words)
{
    std::string line;
    for (const auto &word : words) {
        if (!line.empty())
            line += ' ';
        const bool plain =
            !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "0123456789_./=:,+-@%") == std::string::npos;
        if (plain) {
            line += word;
            continue;
        }
        line += '\'';
        for (char c : word) {
            // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped
            // quote added and the quoting reopened: it's becomes 'it'\''s'.
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += '\'';
    }
    return line;
}

std::string error_text(int error)
{
    return std::generic_category().message(error);
}

std::string visible(const std::string &bytes)
{
    std::string shown;
    char hex[8];
    // Unsigned, so that byte 0xE9 prints as \xE9; a negative char would widen to FFFFFFE9.
    for (unsigned char c : bytes) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (c < 0x20 || c > 0x7E) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        } else
            shown += static_cast<char>(c);
    }
    return shown;
}

} // namespace runner
