// What korvanectl prints: a line per device and a summary for people, or each result as one
// JSON document a line for scripts; and the exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ctl/answers.hpp"

namespace korvane::ctl {

// Device output made safe for a terminal: trailing white space dropped, each line break shown
// as " ⏎ ", tabs as blanks, every other control character (C0, DEL, C1, which a terminal
// would take for escape sequences) as U+FFFD.
std::string printable(std::string_view text);

// Cut to at most columns characters (code points), the last one "…" when anything was cut.
std::string fitToWidth(std::string text, size_t columns);

// "0012  200  0.42 s  Linux dev 6.1.0 ..." (codeWidth pads the asset code), cut to width when
// one is given.
std::string deviceLine(const AnswerBook& book, size_t index, size_t codeWidth, std::chrono::seconds timeout,
                       std::optional<size_t> width);

// "3 devices: 2 succeeded, 1 failed, 0 did not answer (1.52 s)"
std::string summaryLine(const AnswerBook& book, SteadyClock::duration elapsed);

// "waiting: 12 of 20 answered, 3.1 s"
std::string progressLine(const AnswerBook& book, SteadyClock::duration elapsed);

// A device's missing answer for --json: {"assetCode":..., "error":"no answer within 60 s", ...}.
std::string noAnswerJson(const AnswerBook& book, size_t index, std::chrono::seconds timeout);

// 2 when a device did not answer in time, else 1 when one answered with a failure, else 0.
int exitStatus(const AnswerBook& book);

}  // namespace korvane::ctl
