/*
 * Turns the state of an AnswerBook into text and an exit status, without changing the book or
 * writing anything itself. A device's line is put together from the book's outcome, the status
 * code and the message, then cleaned of control characters and last cut to the terminal's width.
 * Results are JSON sent by devices, so fields are looked up through helpers that accept missing
 * members and unexpected types.
 */
#include "ctl/report.hpp"

#include <cstdio>

#include "protocol/keys.hpp"

namespace korvane::ctl {
namespace {

// Takes and returns null, so lookups can be nested without checks between them: if "result" is
// missing, the search for "message" inside it gives null as well. The pointer refers into the
// given object and is valid only as long as that is.
const Json* member(const Json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

// A missing or null value gives an empty string, a string comes without its quotes, and other
// values are written as JSON, so the number 5 shows as "5".
std::string textOf(const Json* value) {
    if (!value || value->is_null()) return "";
    if (value->is_string()) return value->get<std::string>();
    auto written = writeJson(*value);
    return written ? *written : "";
}

std::string seconds(SteadyClock::duration elapsed) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(elapsed).count());
    return text;
}

// The text a finished device is shown with: the answer's message, or the error of the first
// result that failed.
std::string answerText(const AnswerBook& book, size_t index) {
    const Json* primary = book.primaryResult(index);
    if (book.outcome(index) == Outcome::Succeeded) return textOf(member(member(primary, key::result), key::message));
    const DeviceAnswer& answer = book.at(index);
    // Under ReadBackOnly the search is skipped, because the refused change is expected there and
    // would be taken for the failure. Elsewhere the primary result stays the choice if no result
    // failed.
    const Json* failed = primary;
    if (book.rule() != Answers::ReadBackOnly)
        for (const Json& result : answer.results)
            if (!succeeded(result)) {
                failed = &result;
                break;
            }
    const std::string error = textOf(member(member(failed, key::status), key::errMsg));
    return "error: " + (error.empty() ? textOf(member(member(failed, key::result), key::message)) : error);
}

std::string statusText(const AnswerBook& book, size_t index) {
    const Json* code = member(member(book.primaryResult(index), key::status), key::statusCode);
    return code && code->is_number_integer() ? std::to_string(code->get<long long>()) : "---";
}

// Appends the UTF-8 sequence starting at text[i] (or U+FFFD for a control character) and
// returns the index after it.
size_t appendCharacter(std::string& out, std::string_view text, size_t i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would compare as less than
    // 0x20 and be replaced as control characters.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\t') {
        out += ' ';
        return i + 1;
    }
    if (byte < 0x20 || byte == 0x7f) {
        out += "\xEF\xBF\xBD";
        return i + 1;
    }
    // C1 controls, U+0080 to U+009F: 0xC2 0x80..0x9F.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
        out += "\xEF\xBF\xBD";
        return i + 2;
    }
    // Copies one byte. The rest of a longer sequence follows in the next calls, as continuation
    // bytes (0x80 to 0xBF) match none of the tests above.
    out += text[i];
    return i + 1;
}

}  // namespace

std::string printable(std::string_view text) {
    const size_t end = text.find_last_not_of(" \t\r\n\v\f");
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        // "\r\n" counts as one break, so "a\r\nb" becomes "a ⏎ b". A '\r' on its own falls through
        // and is shown as U+FFFD.
        if (text[i] == '\n' || (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += " \xE2\x8F\x8E ";  // ⏎
            i += text[i] == '\r' ? 2 : 1;
            continue;
        }
        i = appendCharacter(out, text, i);
    }
    return out;
}

std::string fitToWidth(std::string text, size_t columns) {
    // Also keeps columns - 1 below from wrapping round.
    if (columns == 0) return {};
    size_t count = 0;
    size_t keep = 0;  // bytes of the first columns - 1 characters
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        // With "héllo" and 4 columns, the fourth character starts at byte 4, so keep is 4 and the
        // result is "hél…".
        if (count == columns - 1) keep = i;
        ++count;
    }
    if (count <= columns) return text;
    text.resize(keep);
    return text + "\xE2\x80\xA6";  // …
}

std::string deviceLine(const AnswerBook& book, size_t index, size_t codeWidth, std::chrono::seconds timeout,
                       std::optional<size_t> width) {
    const DeviceAnswer& answer = book.at(index);
    std::string code = answer.device;
    if (code.size() < codeWidth) code.resize(codeWidth, ' ');
    std::string line;
    // Tested before the outcome, so that a command that never went out is not reported as a device
    // that stayed silent.
    if (answer.sendError) {
        line = code + "  ---  " + seconds({}) + "  not sent: " + *answer.sendError;
    } else if (book.outcome(index) == Outcome::NoAnswer) {
        const char* what = answer.results.empty() ? "no answer" : "no full answer";
        line = code + "  ---  " + seconds(timeout) + "  " + what + " within " + std::to_string(timeout.count()) + " s";
    } else {
        line = code + "  " + statusText(book, index) + "  " + seconds(answer.elapsed) + "  " + answerText(book, index);
    }
    // Cleaned before cutting, because cleaning changes the length: one line break becomes three
    // characters.
    line = printable(line);
    return width ? fitToWidth(std::move(line), *width) : line;
}

std::string summaryLine(const AnswerBook& book, SteadyClock::duration elapsed) {
    // Indexed by Outcome's numeric value and read below as succeeded, failed, did not answer; the
    // enumerators must keep that order, starting at 0.
    size_t counts[3] = {0, 0, 0};
    for (size_t i = 0; i < book.size(); ++i) ++counts[static_cast<int>(book.outcome(i))];
    return std::to_string(book.size()) + (book.size() == 1 ? " device: " : " devices: ") + std::to_string(counts[0]) +
           " succeeded, " + std::to_string(counts[1]) + " failed, " + std::to_string(counts[2]) +
           " did not answer (" + seconds(elapsed) + ")";
}

std::string progressLine(const AnswerBook& book, SteadyClock::duration elapsed) {
    return "waiting: " + std::to_string(book.settled()) + " of " + std::to_string(book.size()) + " answered, " +
           seconds(elapsed);
}

std::string noAnswerJson(const AnswerBook& book, size_t index, std::chrono::seconds timeout) {
    const DeviceAnswer& answer = book.at(index);
    const std::string error = answer.sendError ? "not sent: " + *answer.sendError
                                               : "no answer within " + std::to_string(timeout.count()) + " s";
    auto written = writeJson(Json{{key::assetCode, answer.device}, {key::requestId, answer.requestId}, {"error", error}});
    return written ? *written : "{}";
}

int exitStatus(const AnswerBook& book) {
    int status = kExitSuccess;
    for (size_t i = 0; i < book.size(); ++i) {
        const Outcome outcome = book.outcome(i);
        // A missing answer outranks a failure, so it ends the search, while a failure is only
        // noted: Failed followed by NoAnswer gives 2.
        if (outcome == Outcome::NoAnswer) return kExitNoAnswer;
        if (outcome == Outcome::Failed) status = kExitFailure;
    }
    return status;
}

}  // namespace korvane::ctl
