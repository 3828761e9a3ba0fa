#include "config/config.hpp"

#include <chrono>
#include <cmath>
#include <exception>

#include "common/text.hpp"
#include "config/files.hpp"
#include "formats/yaml.hpp"

namespace korvane::config {

FileKind fileKind(const std::string& fileName) {
    const size_t dot = fileName.rfind('.');
    const std::string_view last = dot == std::string::npos ? std::string_view(fileName)
                                                           : std::string_view(fileName).substr(dot + 1);
    if (last == "yaml") return FileKind::Yaml;
    if (last == "json") return FileKind::Json;
    return FileKind::None;
}

namespace {

constexpr const char* kTotalKey = "total";

// A change holds its file's lock for one read and one write of at most a few megabytes: a
// minute without the lock means the file system hangs, and the command says so.
constexpr std::chrono::seconds kChangeLockPatience{60};

// ---------------------------------------------------------------------------------------------
// The two formats. A document is a configuration object when its top level is a mapping; an
// empty YAML document or a JSON null reads as null.

Expected<Json> parseYamlDocument(std::string_view text) {
    auto value = readYaml(text, kMaxFileValues);
    if (!value) return value.error();
    if (!value->is_object() && !value->is_null())
        return Error{std::string("yaml: the top level is a ") + (value->is_array() ? "sequence" : "scalar") +
                     ", not a mapping"};
    return value;
}

Expected<Json> parseJsonDocument(std::string_view text) {
    auto value = readJson(text, nullptr, kMaxFileValues);
    if (!value) return value.error();
    if (!value->is_object() && !value->is_null()) {
        const std::string_view kind = jsonKindName(*value);
        return Error{std::string("json: the top level is ") + (kind == "array" ? "an " : "a ") + std::string(kind) +
                     ", not an object"};
    }
    return value;
}

// A parameter can nest deeper than the YAML reader reads; written, it would leave a file that no
// later change or read-back could take.
Expected<std::string> writeYamlDocument(const Json& value) {
    if (auto err = checkYamlNesting(value)) return *err;
    return writeYaml(value);
}
Expected<std::string> writeJsonDocument(const Json& value) { return writeJson(value, JsonLayout::Indented); }

struct Format {
    Expected<Json> (*parse)(std::string_view);
    Expected<std::string> (*serialise)(const Json&);
    bool wholeNumbersAsIntegers;
};

// A parameter travels as JSON, where 1e6 and 1000000 are one number; in a YAML file the first
// would turn an integer setting into a float that many readers refuse.
constexpr Format kYaml{parseYamlDocument, writeYamlDocument, true};
constexpr Format kJson{parseJsonDocument, writeJsonDocument, false};

void wholeNumbersAsIntegers(Json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9223372036854775808.0)
            value = static_cast<int64_t>(d);
    } else if (value.is_structured()) {
        for (Json& member : value) wholeNumbersAsIntegers(member);
    }
}

// Values that JSON cannot carry are shown as the YAML words for them.
void deliverableAsJson(Json& value) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isnan(d)) value = ".nan";
        else if (std::isinf(d)) value = d < 0 ? "-.inf" : ".inf";
    } else if (value.is_structured()) {
        for (Json& member : value) deliverableAsJson(member);
    }
}

// ---------------------------------------------------------------------------------------------
// Changes.

// False when a parameter names a member the object lacks; the others are applied all the same.
bool applyParameters(Json& object, const Json& parameters) {
    if (!parameters.is_object()) return true;
    if (auto total = parameters.find(kTotalKey); total != parameters.end()) {
        for (Json& member : object) member = *total;
        return true;
    }
    bool allFound = true;
    for (auto it = parameters.begin(); it != parameters.end(); ++it) {
        auto member = object.find(it.key());
        if (member == object.end()) allFound = false;
        else *member = it.value();
    }
    return allFound;
}

Expected<Location> locate(const Tree& tree, const Target& target, FinalLink finalLink) {
    auto dir = openApplicationDirectory(tree, target.appName, target.path);
    if (!dir) return dir.error();
    return resolveInApplication(dir->get(), target.steps, target.path, finalLink);
}

Error lockTimeout(const Location& location) {
    return Error{"change " + location.path + ": another change of the file has held it for " +
                 std::to_string(kChangeLockPatience.count()) + " s"};
}

Expected<std::string> changeFile(const Tree& tree, const std::string& fileName, const std::string& appName,
                                const Json& paramData, const Format& format) {
    auto target = targetOf(tree, appName, fileName);
    if (!target) return target.error();
    auto echo = writeJson(paramData);
    if (!echo) return echo.error();
    auto location = locate(tree, *target, FinalLink::Follow);
    if (!location) {
        procLog.Error.Printf("Not found file Error: %v\n", location.error());
        return location.error();
    }
    FileLock lock(location->dir.get(), location->name, kChangeLockPatience);
    if (!lock.held()) return lockTimeout(*location);
    auto content = readLocation(tree, *location);
    if (!content) {
        procLog.Error.Printf("Not found file Error: %v\n", content.error());
        return content.error();
    }
    auto object = format.parse(*content);
    if (!object) {
        procLog.Error.Printf("Unmarshal Error: %v\n", object.error());
        return object.error();
    }
    if (object->is_null()) *object = Json::object();
    Json parameters = paramData;
    if (format.wholeNumbersAsIntegers) wholeNumbersAsIntegers(parameters);
    if (!applyParameters(*object, parameters)) return Error{kParameterIncorrect};
    auto text = format.serialise(*object);
    if (!text) return text.error();
    if (auto err = writeLocation(*location, *text)) return *err;
    return std::move(*echo);
}

// ---------------------------------------------------------------------------------------------
// Reading back.

// What the listing shows for one file: a file that cannot be read counts as empty, which is a
// parse error for JSON and null for YAML.
Json listedContent(const Expected<std::string>& read, const Format& format) {
    if (!read) procLog.Error.Printf("Not found file Error: %v\n", read.error());
    auto object = format.parse(read ? std::string_view(*read) : std::string_view());
    if (!object) {
        procLog.Error.Printf("Unmarshal Error: %v\n", object.error());
        return nullptr;
    }
    deliverableAsJson(*object);
    return std::move(*object);
}

// One file, resolved beneath the already opened application directory. A read-back passes what
// is left of its bound on the bytes of all its files.
Json readConfigFile(const Tree& tree, int appDir, std::vector<std::string> steps, const std::string& path,
                    const Format& format, size_t* readBackLeft = nullptr) {
    auto location = resolveInApplication(appDir, std::move(steps), path, FinalLink::Follow);
    return listedContent(
        location ? readLocation(tree, *location, readBackLeft) : Expected<std::string>(location.error()), format);
}

// A file's content in the listing as its JSON text: the tree, many times the text's size, is
// gone once the text is written, so a read-back holds one file's tree at a time.
Json asWrittenJson(Json content) {
    auto text = writeJson(content);
    if (!text) {
        procLog.Error.Printf("Unmarshal Error: %v\n", text.error());
        return nullptr;
    }
    content = nullptr;  // gone before the text is copied into its place
    return writtenJson(*text);
}

Json readOneFile(const Tree& tree, const std::string& appName, const std::string& fileName, const Format& format) {
    auto target = targetOf(tree, appName, fileName);
    if (!target) return nullptr;
    auto dir = openApplicationDirectory(tree, appName, target->path);
    if (!dir) return listedContent(dir.error(), format);
    return readConfigFile(tree, dir->get(), std::move(target->steps), target->path, format);
}

Expected<std::string> addFile(const Tree& tree, const std::string& fileName, const std::string& appName,
                             const Json& paramData) {
    auto target = targetOf(tree, appName, fileName);
    if (!target) return target.error();
    auto echo = writeJson(paramData);
    if (!echo) return echo.error();
    auto text = writeJson(paramData, JsonLayout::Indented);
    if (!text) return text.error();
    auto location = locate(tree, *target, FinalLink::Keep);
    if (!location) return location.error();
    FileLock lock(location->dir.get(), location->name, kChangeLockPatience);
    if (!lock.held()) return lockTimeout(*location);
    if (locationExists(*location)) {
        Error exists{kFileExists};
        procLog.Error.Printf("Found file Error: %v\n", exists);
        return exists;
    }
    if (auto err = writeLocation(*location, *text)) return *err;
    return std::move(*echo);
}

Expected<Json> listConfig(const Tree& tree, const std::string& appName) {
    auto directory = applicationDirectory(tree, appName);
    if (!directory) return directory.error();
    auto dir = openApplicationDirectory(tree, appName, *directory);
    auto names = dir ? directoryNames(dir->get(), *directory) : Expected<std::vector<std::string>>(dir.error());
    if (!names) {
        procLog.Error.Printf("Not found App Error: %v\n", names.error());
        return names.error();
    }
    Json allConfig = Json::object();
    size_t readBackLeft = tree.readBackMaxBytes;
    for (const std::string& name : *names) {
        const FileKind kind = fileKind(name);
        if (kind == FileKind::None) continue;
        const Format& format = kind == FileKind::Yaml ? kYaml : kJson;
        allConfig[name] =
            asWrittenJson(readConfigFile(tree, dir->get(), {name}, *directory + "/" + name, format, &readBackLeft));
    }
    return allConfig;
}

// No exception leaves the module: what a library throws (memory running out on a huge file,
// above all) becomes the operation's error.
template <class T, class Operation>
Expected<T> guarded(Operation operation) {
    try {
        return operation();
    } catch (const std::exception& e) {
        return Error{e.what()};
    }
}

}  // namespace

Expected<std::string> YamlChange(const std::string& fileName, const std::string& appName, const Json& paramData) {
    return guarded<std::string>([&] {
        return changeFile(treeFromSettings(), fileName, appName, paramData, kYaml);
    });
}

Expected<std::string> JsonChange(const std::string& fileName, const std::string& appName, const Json& paramData) {
    return guarded<std::string>([&] {
        return changeFile(treeFromSettings(), fileName, appName, paramData, kJson);
    });
}

Expected<std::string> JsonAdd(const std::string& fileName, const std::string& appName, const Json& paramData) {
    return guarded<std::string>([&] { return addFile(treeFromSettings(), fileName, appName, paramData); });
}

Expected<Json> GetConfig(const std::string& appName) {
    return guarded<Json>([&] { return listConfig(treeFromSettings(), appName); });
}

Json getYaml(const std::string& appName, const std::string& fileName) {
    auto read = guarded<Json>([&] { return readOneFile(treeFromSettings(), appName, fileName, kYaml); });
    return read ? std::move(*read) : Json(nullptr);
}

Json getJson(const std::string& appName, const std::string& fileName) {
    auto read = guarded<Json>([&] { return readOneFile(treeFromSettings(), appName, fileName, kJson); });
    return read ? std::move(*read) : Json(nullptr);
}

}  // namespace korvane::config
