// The container operations report to standard output, which other threads write too: each line
// leaves in one write of its own, so lines of different commands never mix within a line.
#pragma once

#include <string>
#include <string_view>

namespace korvane::model {

// Writes text as it is; failures are ignored (standard output may be closed).
void writeStdout(std::string_view text);

// The fixed text, one blank and the error's text: "[ERROR] imagePull " + " " + text + "\n".
void writeDiagnostic(std::string_view fixedText, std::string_view errorText);

// Copies a stream to standard output unchanged, a whole line per write; only a partial last
// line is held, and no more than kMaxHeld bytes of it.
class StdoutLineCopy {
public:
    static constexpr size_t kMaxHeld = 64 * 1024;
    void add(std::string_view chunk);
    void finish();  // writes what is held

private:
    std::string held_;
};

}  // namespace korvane::model
