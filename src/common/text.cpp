#include "common/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace korvane {

static bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> splitWords(std::string_view text) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSpace(text[i])) ++i;
        size_t start = i;
        while (i < text.size() && !isSpace(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

static char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLowerCase(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = lowerAscii(c);
    return lower;
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

static bool isUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

std::string lowerInitial(std::string text) {
    if (text.empty()) return text;
    const auto firstWordEnd = text.begin() + static_cast<std::ptrdiff_t>(std::min(text.find(' '), text.size()));
    if (std::none_of(text.begin() + 1, firstWordEnd, isUpperAscii)) text[0] = lowerAscii(text[0]);
    return text;
}

std::string errnoText(int err) {
    char buf[128];
    // GNU strerror_r: returns the text, which need not be in buf.
    return lowerInitial(strerror_r(err, buf, sizeof buf));
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Calls write(bytes, count) until all of data is written; write returns as write(2) does.
template <class Write>
static int writeEach(std::string_view data, Write write) {
    while (!data.empty()) {
        ssize_t n = write(data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // no progress: never spin
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int writeFully(int fd, std::string_view data) {
    return writeEach(data, [fd](const char* bytes, size_t count) { return ::write(fd, bytes, count); });
}

int writeFullyAt(int fd, std::string_view data, int64_t offset) {
    return writeEach(data, [fd, &offset](const char* bytes, size_t count) {
        const ssize_t n = ::pwrite(fd, bytes, count, static_cast<off_t>(offset));
        if (n > 0) offset += n;
        return n;
    });
}

// Appends what fd holds to content, up to maxBytes in all. Returns 0, an errno, or EFBIG when
// there is more than maxBytes.
static int readAll(int fd, std::string& content, size_t maxBytes) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (static_cast<size_t>(n) > maxBytes - content.size()) return EFBIG;
        content.append(buf, static_cast<size_t>(n));
    }
}

Expected<std::string> readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error{"open " + path + ": " + errnoText(errno)};
    std::string content;
    const int err = readAll(fd, content, content.max_size());
    ::close(fd);
    if (err) return Error{"read " + path + ": " + errnoText(err)};
    return content;
}

// The reason a descriptor is not a regular file to read, or nothing.
static MaybeError notARegularFile(int fd, struct stat& st) {
    if (::fstat(fd, &st) != 0) return Error{errnoText(errno)};
    if (S_ISDIR(st.st_mode)) return Error{errnoText(EISDIR)};
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file"};
    return std::nullopt;
}

Expected<std::string> readSmallFile(const std::string& path, size_t maxBytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Error{errnoText(errno)};
    std::string content;
    struct stat st {};
    MaybeError failure = notARegularFile(fd, st);
    if (!failure) {
        // Sized up front, so that the content (a private key, maybe) is not copied as it grows.
        content.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxBytes)));
        if (int err = readAll(fd, content, maxBytes))
            failure = Error{err == EFBIG ? "larger than " + std::to_string(maxBytes) + " bytes" : errnoText(err)};
    }
    ::close(fd);
    if (failure) return *failure;
    return content;
}

Environment currentEnvironment() {
    Environment env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        env.insert_or_assign(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return env;
}

std::string environmentVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

namespace {

// The environment block the process started with, which the kernel shows to other processes as
// /proc/<pid>/environ: fields 50 and 51 (env_start, env_end) of /proc/self/stat, counted after
// the command name in parentheses, which may itself hold blanks and parentheses.
struct AddressRange {
    uintptr_t begin = 0, end = 0;
    bool holds(const char* text) const {
        const auto at = reinterpret_cast<uintptr_t>(text);
        return at >= begin && at < end && std::strlen(text) < end - at;
    }
};

AddressRange initialEnvironmentBlock() {
    auto stat = readWholeFile("/proc/self/stat");
    if (!stat) return {};
    const size_t nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos) return {};
    const std::vector<std::string> fields = splitWords(std::string_view(*stat).substr(nameEnd + 1));
    constexpr size_t kEnvStart = 50 - 3;  // the first field after the name is field 3
    if (fields.size() <= kEnvStart + 1) return {};
    return {static_cast<uintptr_t>(std::strtoull(fields[kEnvStart].c_str(), nullptr, 10)),
            static_cast<uintptr_t>(std::strtoull(fields[kEnvStart + 1].c_str(), nullptr, 10))};
}

}  // namespace

std::string takeEnvironmentVariable(const char* name) {
    std::string value = environmentVariable(name);
    const size_t nameLength = std::strlen(name);
    std::vector<char*> entries;
    for (char** entry = environ; *entry; ++entry)
        if (std::strncmp(*entry, name, nameLength) == 0 && (*entry)[nameLength] == '=') entries.push_back(*entry);
    ::unsetenv(name);
    // Only the start-up block is overwritten: an entry that setenv made belongs to the C library.
    const AddressRange block = initialEnvironmentBlock();
    for (char* entry : entries)
        if (block.holds(entry)) ::explicit_bzero(entry, std::strlen(entry));
    return value;
}

std::string environmentValue(const Environment& env, const std::string& name) {
    auto found = env.find(name);
    return found == env.end() ? std::string() : found->second;
}

}  // namespace korvane
