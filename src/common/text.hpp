// Small text and file helpers shared by the modules.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace korvane {

// Words separated by runs of white space (blank, tab, line feed, carriage return, vertical tab,
// form feed); no quoting of any kind.
std::vector<std::string> splitWords(std::string_view text);

// '0' to '9', and nothing else whatever the locale.
inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit (either case), -1 for any other character.
int hexValue(char c);

// ASCII case-insensitive equality.
bool equalFold(std::string_view a, std::string_view b);

// The text with ASCII capitals in lower case; other bytes stay as they are.
std::string asciiLowerCase(std::string_view text);

// A description from the C library as it reads inside a sentence: first letter in lower case
// ("no such file or directory", "killed"), except where the first word is an acronym whose
// capitals carry its meaning ("CPU time limit exceeded", "I/O possible").
std::string lowerInitial(std::string text);

// The description of an errno value in the system's words, through lowerInitial
// ("no such file or directory").
std::string errnoText(int err);

// Reads a whole file. The error names the operation, the path and the reason:
// "open /etc/x.yaml: no such file or directory".
Expected<std::string> readWholeFile(const std::string& path);

// Reads a whole regular file of at most maxBytes, for a caller that names the file in its own
// words: the error is the reason alone ("permission denied", "not a regular file", "larger than
// 4194304 bytes"). A FIFO or a device in the file's place never holds the caller.
Expected<std::string> readSmallFile(const std::string& path, size_t maxBytes);

// Writes all of data to fd, going on after a short write or an interruption. Returns 0, or the
// errno of the write that failed (what was written before it stays written).
int writeFully(int fd, std::string_view data);

// writeFully at a position of the file (pwrite): the descriptor's own position does not move.
int writeFullyAt(int fd, std::string_view data, int64_t offset);

using Environment = std::map<std::string, std::string>;

// The process environment as a map.
Environment currentEnvironment();

// A variable of the process environment; empty when unset, which every reader of the agent
// takes as it takes an empty value.
std::string environmentVariable(const char* name);

// Takes a secret out of the process environment: returns its value (empty when unset), removes
// the variable, and overwrites its text with zero bytes in the block the process started with,
// which removing alone leaves for anyone to read in /proc/<pid>/environ (a child of the process
// included). Call it before any thread or child exists: the environment is not safe to change
// while others read it.
std::string takeEnvironmentVariable(const char* name);

// A variable of env; empty when env lacks it.
std::string environmentValue(const Environment& env, const std::string& name);

}  // namespace korvane
