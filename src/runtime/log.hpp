// The agent's loggers: three writers on the one log file, differing only in their prefix.
//
// Each line is "[INFO] 2024/03/05 07:08:09 file.cpp:42: message" with the source location of
// the logging call. Every line that starts at the first column is one the agent wrote: within a
// message, each line feed but a final one is followed by a tab (the output of a failed install
// script reads as indented lines under its own), and control characters other than tab (C0, DEL,
// C1) and bytes of ill-formed UTF-8 are written as \xNN ("\x1b"). Well-formed UTF-8 stays as
// it is. Safe for concurrent use; a failed write is ignored. Lines are committed in
// groups: the lines of all threads waiting at one moment reach the file in one appending write
// (one sync on the O_DSYNC log file), whole and never interleaved, and every logging call
// returns only once its own line has been written. At most kMaxQueuedLogBytes wait for the next
// write; a thread whose line does not fit waits for room (a longer line alone is still written).
//
//   procLog.Info.Printf("Topic: %s", topic);          // format message: %s text, %v error
//   procLog.Error.Println(err);                        // joined message: parts joined by a blank
#pragma once

#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace korvane {

// One value of a log message: a text as it is, an error as its message text.
class LogArg {
public:
    LogArg(const char* text) : text_(text) {}
    LogArg(std::string_view text) : text_(text) {}
    LogArg(const std::string& text) : text_(text) {}
    LogArg(const Error& error) : text_(error.message) {}
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

// A message argument that remembers where the logging call stands.
template <class T>
struct Located {
    template <class U>
    Located(const U& v, std::source_location where = std::source_location::current())
        : value(v), location(where) {}
    T value;
    std::source_location location;
};

// Fills %s and %v from args in order; "%%" is a percent sign. Placeholders without a value
// and values without a placeholder are shown as Go's fmt would ("%!s(MISSING)", "%!(EXTRA ...)").
std::string formatMessage(std::string_view format, std::initializer_list<LogArg> args);
// Parts joined with one blank between each two, always, and a line feed after the last.
std::string joinMessage(std::initializer_list<LogArg> parts);

class LogWriter {
public:
    LogWriter(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}
    // Builds the whole line (adding a final line feed when missing) and returns once it is written.
    void write(const std::source_location& where, std::string_view message) const;

private:
    int fd_;
    std::string prefix_;
};

// A logger as modules hold it; a logger that was never set up drops its lines.
class LogHandle {
public:
    LogHandle() = default;
    explicit LogHandle(const LogWriter* writer) : writer_(writer) {}

    template <class... Args>
    void Printf(Located<std::string_view> format, const Args&... args) const {
        if (writer_) writer_->write(format.location, formatMessage(format.value, {LogArg(args)...}));
    }
    template <class... Args>
    void Println(Located<LogArg> first, const Args&... rest) const {
        if (writer_) writer_->write(first.location, joinMessage({first.value, LogArg(rest)...}));
    }

private:
    const LogWriter* writer_ = nullptr;
};

// The three loggers, as one set.
struct Logger {
    LogHandle Warn;
    LogHandle Info;
    LogHandle Error;
};

// The process's one logger set, which every module logs through: set once by start-up, before
// any other thread exists, and only read afterwards. Until then its lines are dropped.
extern Logger procLog;

// Makes the three loggers on logFile and returns the set; the writers live for the process.
Logger initError(int logFile);

// The bound on the bytes of the lines waiting for the next group write. It bounds the memory
// one write joins, and so the time one write holds the storage.
inline constexpr size_t kMaxQueuedLogBytes = 1u << 20;

// The number of lines waiting for the next group write, not yet taken by a writer: for tests.
size_t logLinesWaiting();

// Closes the log file at shutdown; lines logged afterwards, by tasks still running, are dropped.
void closeLogFile(int logFile);

// The one line layout, exposed for tests: prefix, local date and time of `when`, base name of
// the source file, line, message (line breaks indented and controls escaped, as above), and a
// line feed when the message has none.
std::string formatLogLine(std::string_view prefix, long long when, std::string_view file, unsigned line,
                          std::string_view message);

}  // namespace korvane
