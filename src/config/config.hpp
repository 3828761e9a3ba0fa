// Application configuration: reading, changing and adding the JSON and YAML files that lie
// directly in an application's directory below the application root (settings().appRoot, read
// once at the start of each operation).
//
// Names: appName is one path component (not empty, ".", ".."); fileName, with its "." and ".."
// steps resolved, stays inside the application directory. Refused names read and write nothing.
// Symbolic links inside the directory are followed as long as they stay inside it; the
// application directory itself, when a link, as long as it stays inside the application root.
//
// Writes are atomic (a temporary file in the same directory, fsync, rename), keep an existing
// file's mode and owner and give a new one mode 0644; a failed write leaves the old file whole.
// Changes of one file are serialised inside the agent; changes of different files run in
// parallel, and readers never wait.
//
// Numbers: integers stay integers end to end (an integer beyond 2^53 survives any change), and a
// parameter that is a whole number is written to YAML as an integer, never as 1e+06.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"
#include "formats/json.hpp"
#include "runtime/log.hpp"

namespace korvane::config {

inline constexpr const char* kParameterIncorrect = "The parameter is incorrect. Please check.";
inline constexpr const char* kFileExists = "file already exists";

// The most values (every scalar, list and object counts one) a configuration file may hold to be
// read, for a change or a read-back; past it the file does not parse. A tree takes many times
// its text's size (an empty object, three bytes of "{}," in a list, is a node of about 100
// bytes), so the bounds on bytes alone let one read-back of two 15 MiB files take 1.7 GiB.
inline constexpr size_t kMaxFileValues = 1'000'000;

// Every configuration file of the application: file name -> content (null where a file cannot
// be read or parsed); an empty object when there is none. Each content is held as its JSON text
// (writtenJson), which writeJson writes as it is. The files together are read up to
// settings().readBackMaxBytes: a file past it reads back as null. Fails when the directory
// cannot be listed.
Expected<Json> GetConfig(const std::string& appName);

// Change top-level members of a YAML / JSON file, or add a JSON file. On success the value is
// the parameter object as compact JSON.
Expected<std::string> YamlChange(const std::string& fileName, const std::string& appName, const Json& paramData);
Expected<std::string> JsonChange(const std::string& fileName, const std::string& appName, const Json& paramData);
Expected<std::string> JsonAdd(const std::string& fileName, const std::string& appName, const Json& paramData);

// One file of the listing; null when it cannot be read or parsed. A YAML value that JSON cannot
// carry (.inf, -.inf, .nan) appears as that text, so the listing can always be published.
Json getYaml(const std::string& appName, const std::string& fileName);
Json getJson(const std::string& appName, const std::string& fileName);

// Whether a directory entry is a configuration file: the part after the name's last "." (the
// whole name when it has none) is exactly "yaml" or "json".
enum class FileKind { None, Yaml, Json };
FileKind fileKind(const std::string& fileName);

}  // namespace korvane::config
