/*
 * Cuts a log text into lines and shortens each to its first word and its message.
 */
#include "support/log_lines.hpp"

namespace korvane::test {

std::vector<std::string> logMessages(std::string_view logText) {
    std::vector<std::string> messages;
    size_t start = 0;
    while (start < logText.size()) {
        size_t end = logText.find('\n', start);
        std::string_view line = logText.substr(start, end - start);  // prefix date time file:line: message
        size_t cut = 0;
        // Finds the fourth blank, after which the message starts. With fewer blanks cut ends as
        // npos and cut + 1 wraps to 0, so the whole line follows the prefix.
        for (int blanks = 0; blanks < 4 && cut != std::string_view::npos; ++blanks) cut = line.find(' ', cut + 1);
        messages.push_back(std::string(line.substr(0, line.find(' '))) + " " + std::string(line.substr(cut + 1)));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return messages;
}

}  // namespace korvane::test
