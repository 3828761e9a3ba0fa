/*
 * Writes text straight to the standard output descriptor, without stdio buffering, and cuts a
 * chunked stream into lines so that each is handed over in one call.
 */
#include "model/console.hpp"

#include <cerrno>
#include <unistd.h>

namespace korvane::model {

void writeStdout(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        // A call interrupted before it wrote anything is repeated; any other error, or a zero
        // result, drops the rest of the text.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

void writeDiagnostic(std::string_view fixedText, std::string_view errorText) {
    std::string line;
    line.reserve(fixedText.size() + errorText.size() + 2);
    line.append(fixedText).append(" ").append(errorText).append("\n");
    writeStdout(line);
}

void StdoutLineCopy::add(std::string_view chunk) {
    while (!chunk.empty()) {
        size_t newline = chunk.find('\n');
        if (newline == std::string_view::npos) {
            held_.append(chunk);
            // A line that reaches the limit without a newline leaves in pieces, which bounds the
            // memory held.
            if (held_.size() >= kMaxHeld) finish();
            return;
        }
        std::string_view lineEnd = chunk.substr(0, newline + 1);
        if (held_.empty()) {
            writeStdout(lineEnd);
        } else {
            held_.append(lineEnd);
            finish();
        }
        chunk.remove_prefix(newline + 1);
    }
}

void StdoutLineCopy::finish() {
    writeStdout(held_);
    held_.clear();
}

}  // namespace korvane::model
