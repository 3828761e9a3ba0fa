#include "runtime/log.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include "common/clock.hpp"

namespace korvane {

Logger procLog;

std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args) {
    std::string out;
    out.reserve(format.size() + 64);
    auto next = args.begin();
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        char verb = format[++i];
        if (verb == '%') {
            out += '%';
        } else if (next == args.end()) {
            out += "%!";
            out += verb;
            out += "(MISSING)";
        } else {
            out += (next++)->text();
        }
    }
    if (next != args.end()) {
        out += "%!(EXTRA";
        for (; next != args.end(); ++next) {
            out += ' ';
            out += next->text();
        }
        out += ')';
    }
    return out;
}

std::string joinMessage(std::initializer_list<LogArg> parts) {
    std::string out;
    for (const LogArg& part : parts) {
        if (&part != parts.begin()) out += ' ';
        out += part.text();
    }
    out += '\n';
    return out;
}

static std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string formatLogLine(std::string_view prefix, long long when, std::string_view file, unsigned line,
                          std::string_view message) {
    const CivilTime local = localCivilTime(when);
    char stamp[64];
    int n = std::snprintf(stamp, sizeof stamp, "%04lld/%02d/%02d %02d:%02d:%02d ", static_cast<long long>(local.year),
                          local.month, local.day, local.hour, local.minute, local.second);
    std::string out;
    out.reserve(prefix.size() + static_cast<size_t>(n) + file.size() + message.size() + 16);
    out.append(prefix);
    out.append(stamp, static_cast<size_t>(n));
    out.append(baseName(file));
    out += ':';
    out += std::to_string(line);
    out += ": ";
    out.append(message);
    if (message.empty() || message.back() != '\n') out += '\n';
    return out;
}

namespace {

// The log file is closed at shutdown while detached command tasks may still be logging: writes
// hold the guard shared, the close holds it alone, and a line after the close is dropped rather
// than written to a descriptor number that may since name something else.
std::shared_mutex logFileGuard;
bool logFileClosed = false;  // under logFileGuard

}  // namespace

void closeLogFile(int logFile) {
    std::unique_lock lock(logFileGuard);
    logFileClosed = true;
    ::close(logFile);
}

void LogWriter::write(const std::source_location& where, std::string_view message) const {
    std::string line = formatLogLine(prefix_, wallClockSeconds(), where.file_name(),
                                     static_cast<unsigned>(where.line()), message);
    std::shared_lock lock(logFileGuard);
    if (logFileClosed) return;
    // One write per line keeps lines whole in the shared file (O_APPEND). A failed or short
    // write loses the line: logging never reports to its caller.
    ssize_t rc;
    do {
        rc = ::write(fd_, line.data(), line.size());
    } while (rc < 0 && errno == EINTR);
}

Logger initError(int logFile) {
    // Made once at start-up, before any other thread exists; every module's procLog points at
    // these three for the rest of the process.
    static std::optional<LogWriter> warn, info, error;
    warn.emplace(logFile, "[WARNING] ");
    info.emplace(logFile, "[INFO] ");
    error.emplace(logFile, "[ERROR] ");
    return Logger{LogHandle(&*warn), LogHandle(&*info), LogHandle(&*error)};
}

}  // namespace korvane
