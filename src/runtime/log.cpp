#include "runtime/log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/clock.hpp"
#include "formats/utf8.hpp"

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

namespace {

// A byte that cannot be shown as it is, as \xNN in lower case.
void appendEscapedByte(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char escaped[] = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escaped, sizeof escaped);
}

// The C1 controls, U+0080 to U+009F, in UTF-8: 0xC2 and a byte from 0x80 to 0x9F. A terminal
// takes some of them (U+009B, the single-byte CSI) as the start of an escape sequence.
bool isC1Control(std::string_view text, size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

// The length of the character at text[i] when the log can carry it as it is (printable ASCII,
// tab, well-formed UTF-8 other than a C1 control); 0 for anything else.
size_t plainLength(std::string_view text, size_t i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20) return byte == '\t' ? 1 : 0;
    if (byte == 0x7F) return 0;
    if (byte < 0x80) return 1;
    return isC1Control(text, i) ? 0 : utf8SequenceLength(text, i);
}

}  // namespace

// The message as the log carries it, ending in its one line feed. Outside text (a delivery, an
// archive entry's name, a server's reason phrase) comes inside messages, and must not forge a
// line of its own nor reach the terminal of whoever reads the file: each line break but the last
// is followed by a tab, so that only the agent starts lines, and what a terminal would act on is
// escaped. A backslash stays as it is: the escapes only have to be harmless, not reversible.
static void appendLogMessage(std::string& out, std::string_view message) {
    if (message.ends_with('\n')) message.remove_suffix(1);
    size_t i = 0;
    while (i < message.size()) {
        size_t plainEnd = i;
        while (plainEnd < message.size()) {
            const size_t length = plainLength(message, plainEnd);
            if (length == 0) break;
            plainEnd += length;
        }
        out.append(message.substr(i, plainEnd - i));
        i = plainEnd;
        if (i == message.size()) break;
        if (message[i] == '\n') {
            out += "\n\t";
        } else if (isC1Control(message, i)) {
            appendEscapedByte(out, static_cast<unsigned char>(message[i++]));
            appendEscapedByte(out, static_cast<unsigned char>(message[i]));
        } else {
            appendEscapedByte(out, static_cast<unsigned char>(message[i]));
        }
        ++i;
    }
    out += '\n';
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
    appendLogMessage(out, message);
    return out;
}

namespace {

// The log file is closed at shutdown while detached command tasks may still be logging: writes
// hold the guard shared, the close holds it alone, and a line after the close is dropped rather
// than written to a descriptor number that may since name something else.
std::shared_mutex logFileGuard;
bool logFileClosed = false;  // under logFileGuard

// One line waiting for its commit, on the stack of the thread that logs it. That thread sleeps
// on `wake` until a leader has written the line (committed) or hands it the lead.
struct PendingLine {
    PendingLine(int descriptor, std::string line) : fd(descriptor), text(std::move(line)) {}
    int fd;
    std::string text;
    PendingLine* next = nullptr;
    bool committed = false;
    bool leads = false;
    bool handedTheLead = false;  // by a writer that found lines queued behind its write
    std::condition_variable wake;
};

// A stalled storage must not make the gathering wait long.
constexpr auto kMaxGatherDelay = std::chrono::milliseconds(2);

// Group commit. Every synchronous write costs a trip to the storage, and with thousands of
// commands logging at once one write per line queued them all behind each other's syncs. Here
// the first thread to wait becomes the leader: it takes every line queued at that moment, writes
// them with one appending write (one sync under O_DSYNC), wakes each thread whose line was in it,
// and hands the lead to the first line queued meanwhile. Lines stay whole and in queue order,
// since only the leader writes.
class LogCommitter {
public:
    void commit(PendingLine& line) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queuedBytes_ == 0 || queuedBytes_ + line.text.size() <= kMaxQueuedLogBytes; });
        enqueue(line);
        line.wake.wait(lock, [&] { return line.committed || line.leads; });
        if (line.committed) return;
        if (line.handedTheLead) gatherFollowers(lock);
        PendingLine* batch = takeQueue();
        lock.unlock();
        const auto started = std::chrono::steady_clock::now();
        try {
            writeBatch(batch);
        } catch (...) {
            // The batch is lost, but every thread waiting on it must still wake.
        }
        const auto took = std::chrono::steady_clock::now() - started;
        lock.lock();
        lastWrite_ = took;
        finish(batch);
    }

    size_t waiting() {
        std::lock_guard lock(mutex_);
        return queuedLines_;
    }

private:
    // In a busy spell the threads that the last write released are often about to log again:
    // the command handler logs each next command message as soon as its line for the last one
    // is written, while the commands it started keep the log busy. Waiting a quarter of a write
    // before taking the queue lets such lines join this write rather than wait behind it for the
    // next, which cost the handler two writes per message instead of one (PostgreSQL's
    // commit_delay does the same). A writer that found the log idle writes at once.
    void gatherFollowers(std::unique_lock<std::mutex>& lock) {
        const auto delay = std::min<std::chrono::steady_clock::duration>(lastWrite_ / 4, kMaxGatherDelay);
        lock.unlock();
        std::this_thread::sleep_for(delay);
        lock.lock();
    }

    void enqueue(PendingLine& line) {
        (tail_ ? tail_->next : head_) = &line;
        tail_ = &line;
        queuedBytes_ += line.text.size();
        ++queuedLines_;
        // Whenever lines are queued, a leader is writing or about to: this one when none is.
        if (!leaderActive_) leaderActive_ = line.leads = true;
    }

    PendingLine* takeQueue() {
        PendingLine* batch = head_;
        head_ = tail_ = nullptr;
        queuedBytes_ = queuedLines_ = 0;
        room_.notify_all();
        return batch;
    }

    // Under the lock, so that no woken thread leaves (and frees its line) before it is notified.
    void finish(PendingLine* batch) {
        for (PendingLine* line = batch; line != nullptr;) {
            PendingLine* next = line->next;
            line->committed = true;
            line->wake.notify_one();
            line = next;
        }
        if (head_) {
            head_->leads = head_->handedTheLead = true;
            head_->wake.notify_one();
        } else {
            leaderActive_ = false;
        }
    }

    void writeBatch(PendingLine* batch) {
        std::shared_lock guard(logFileGuard);
        if (logFileClosed) return;
        while (batch != nullptr) {
            // Lines for another descriptor (only tests log to several) start a write of their own.
            PendingLine* end = batch->next;
            while (end != nullptr && end->fd == batch->fd) end = end->next;
            writeRun(batch, end);
            batch = end;
        }
    }

    void writeRun(PendingLine* first, PendingLine* end) {
        if (first->next == end) return writeAll(first->fd, first->text);
        std::string joined;
        try {
            size_t size = 0;
            for (PendingLine* line = first; line != end; line = line->next) size += line->text.size();
            joined.reserve(size);
        } catch (const std::bad_alloc&) {
            // No memory to join them: each line goes on its own, still whole.
            for (PendingLine* line = first; line != end; line = line->next) writeAll(line->fd, line->text);
            return;
        }
        for (PendingLine* line = first; line != end; line = line->next) joined += line->text;
        writeAll(first->fd, joined);
    }

    // A short write goes on from where it stopped: only the leader writes, so nothing can come in
    // between. A failed write loses what is left: logging never reports to its caller. But a line
    // is written whole or not at all: a storage that fills up cuts a write short in the middle of
    // a line, and the next line, once there is room again, would carry on from that half. So the
    // file is cut back to the end of the last whole line written; where that cannot be done (not
    // a regular file, a failed truncation), the next write to it begins with a line break.
    void writeAll(int fd, std::string_view data) {
        struct stat before {};
        const bool truncatable = ::fstat(fd, &before) == 0 && S_ISREG(before.st_mode);
        if (fd == unfinishedLineFd_) {
            if (writeCounted(fd, "\n").error != 0) return;
            unfinishedLineFd_ = -1;
            if (truncatable) ++before.st_size;
        }
        const WriteOutcome outcome = writeCounted(fd, data);
        if (outcome.error == 0 || outcome.written == 0) return;
        const size_t lastBreak = data.substr(0, outcome.written).rfind('\n');
        const size_t wholeLines = lastBreak == std::string_view::npos ? 0 : lastBreak + 1;
        if (wholeLines == outcome.written) return;
        if (truncatable && cutBack(fd, before.st_size, outcome.written, wholeLines)) return;
        unfinishedLineFd_ = fd;
    }

    // Cuts the file back to start + keep, where the write began at start and wrote `written`
    // bytes; unless the file is no longer as that write left it (a log rotation that copies and
    // truncates it in place), which a cut would fill with zeros up to the old size.
    static bool cutBack(int fd, off_t start, size_t written, size_t keep) {
        struct stat after {};
        if (::fstat(fd, &after) != 0 || after.st_size != start + static_cast<off_t>(written)) return false;
        return ::ftruncate(fd, start + static_cast<off_t>(keep)) == 0;
    }

    struct WriteOutcome {
        int error;       // 0, or the errno of the write that failed
        size_t written;  // the bytes written before it
    };
    static WriteOutcome writeCounted(int fd, std::string_view data) {
        size_t written = 0;
        while (written < data.size()) {
            const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {n < 0 ? errno : EIO, written};
            written += static_cast<size_t>(n);
        }
        return {0, written};
    }

    std::mutex mutex_;
    std::condition_variable room_;  // the queue was taken: room for lines that did not fit
    PendingLine* head_ = nullptr;   // the queue, oldest first, linked through the lines themselves
    PendingLine* tail_ = nullptr;
    size_t queuedBytes_ = 0;
    size_t queuedLines_ = 0;
    bool leaderActive_ = false;
    std::chrono::steady_clock::duration lastWrite_{};  // how long the last group write took
    // The descriptor whose last write left a cut line behind that could not be taken back; only
    // the leader reads and writes it, and the lead passes under mutex_.
    int unfinishedLineFd_ = -1;
};

// Never destroyed: detached command tasks may still log while the process exits.
LogCommitter& committer() {
    static LogCommitter* instance = new LogCommitter;
    return *instance;
}

}  // namespace

void closeLogFile(int logFile) {
    std::unique_lock lock(logFileGuard);
    logFileClosed = true;
    ::close(logFile);
}

size_t logLinesWaiting() { return committer().waiting(); }

void LogWriter::write(const std::source_location& where, std::string_view message) const {
    try {
        PendingLine line(fd_, formatLogLine(prefix_, wallClockSeconds(), where.file_name(),
                                            static_cast<unsigned>(where.line()), message));
        committer().commit(line);
    } catch (const std::exception&) {
        // Out of memory for the line (or a thread resource): the line is lost, the caller goes on.
    }
}

Logger initError(int logFile) {
    // Made once at start-up, before any other thread exists; procLog points at these three for
    // the rest of the process.
    static std::optional<LogWriter> warn, info, error;
    warn.emplace(logFile, "[WARNING] ");
    info.emplace(logFile, "[INFO] ");
    error.emplace(logFile, "[ERROR] ");
    return Logger{LogHandle(&*warn), LogHandle(&*info), LogHandle(&*error)};
}

}  // namespace korvane
