#include "config/config.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "config/files.hpp"
#include "formats/yaml.hpp"
#include "runtime/settings.hpp"
#include "support/temp_dir.hpp"
#include "unit/config/app_root_fixture.hpp"

using namespace korvane;
namespace fs = std::filesystem;

namespace {

// The application root of the configuration module's tests.
class ConfigTest : public test::AppRootFixture {
protected:
    ConfigTest() : AppRootFixture("config") {}

    std::string file(const std::string& name) const { return content(app(name)); }
    static Json params(const char* text) { return readJson(text).value(); }
};

// A listing as it is published: GetConfig holds each file's content as its JSON text.
Json shown(const Expected<Json>& listing) {
    if (!listing) return "<" + listing.error().message + ">";
    auto text = writeJson(*listing);
    return text ? readJson(*text).value() : Json("<" + text.error().message + ">");
}

void expectOk(const Expected<std::string>& out, const std::string& text) {
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(*out, text);
}

void expectFailed(const Expected<std::string>& out, const std::string& message) {
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message, message);
    EXPECT_EQ(out.error().kind, ErrorKind::Failed);
}

// ---------------------------------------------------------------------------------------------
// Changes

// The module's files work in the tree they are handed, whatever the process-wide settings name.
TEST_F(ConfigTest, FilesAreReadBeneathTheTreeGiven) {
    fs::create_directories(root_ + "/other/cam");
    std::ofstream(root_ + "/other/cam/a.yaml") << "port: 8080\n";
    const config::Tree tree{root_ + "/other", 4};
    auto target = config::targetOf(tree, "cam", "a.yaml");
    ASSERT_TRUE(target.ok()) << target.error().message;
    EXPECT_EQ(target->path, root_ + "/other/cam/a.yaml");
    auto dir = config::openApplicationDirectory(tree, "cam", target->path);
    ASSERT_TRUE(dir.ok()) << dir.error().message;
    auto location = config::resolveInApplication(dir->get(), target->steps, target->path, FinalLink::Follow);
    ASSERT_TRUE(location.ok()) << location.error().message;
    EXPECT_EQ(config::readLocation(tree, *location).error().message,
              "read " + root_ + "/other/cam/a.yaml: file larger than 4 bytes");
    EXPECT_EQ(config::readLocation({tree.appRoot, 64}, *location).value(), "port: 8080\n");
}

TEST_F(ConfigTest, YamlChangeReplacesMembersAndDropsComments) {
    put("app.yaml", "# camera\nport: 8080 # default\nname: cam\n");
    expectOk(config::YamlChange("app.yaml", "cam", params(R"({"port": 9090})")), R"({"port":9090})");
    EXPECT_EQ(file("app.yaml"), "name: cam\nport: 9090\n");

    // A whole nested value is replaced, and takes the parameter's kind.
    put("nested.yaml", "server:\n  host: a\n  port: 1\nlist: [1, 2]\n");
    expectOk(config::YamlChange("nested.yaml", "cam", params(R"({"server": "flat", "list": {"k": [true]}})")),
             R"({"list":{"k":[true]},"server":"flat"})");
    EXPECT_EQ(file("nested.yaml"), "list:\n    k:\n        - true\nserver: flat\n");
    EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, AParameterTheFileLacksLeavesItByteIdentical) {
    const std::string yaml = "# keep me\nport:   8080\nb: {c: 1}\n";
    const std::string json = "{ \"port\":8080,\n \"b\": {\"c\": 1} }";
    put("app.yaml", yaml);
    put("app.json", json);
    for (const char* p : {R"({"port": 9090, "missing": 1})", R"({"b.c": 2})", R"({"Port": 1})"}) {
        expectFailed(config::YamlChange("app.yaml", "cam", params(p)), config::kParameterIncorrect);
        expectFailed(config::JsonChange("app.json", "cam", params(p)), config::kParameterIncorrect);
    }
    EXPECT_EQ(file("app.yaml"), yaml);
    EXPECT_EQ(file("app.json"), json);
    EXPECT_EQ(log(), "");
}

// A parameter may nest deeper (up to the JSON reader's bound) than the YAML reader reads; such a
// change is refused and the file stays readable.
TEST_F(ConfigTest, AYamlChangeNestedDeeperThanYamlReadsIsRefused) {
    put("app.yaml", "port: 8080\n");
    Json deep = 1;  // with the file's top mapping around it, one node more than YAML reads
    for (size_t nodes = 1; nodes < kMaxYamlNesting; ++nodes) deep = Json{{"a", deep}};
    expectFailed(config::YamlChange("app.yaml", "cam", Json{{"port", deep}}), "yaml: nesting too deep");
    EXPECT_EQ(file("app.yaml"), "port: 8080\n");

    auto atTheBound = config::YamlChange("app.yaml", "cam", Json{{"port", deep["a"]}});
    EXPECT_TRUE(atTheBound.ok()) << atTheBound.error().message;
    EXPECT_EQ(shown(config::GetConfig("cam"))["app.yaml"], (Json{{"port", deep["a"]}}));
    EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, TotalSetsEveryExistingMember) {
    put("a.json", R"({"a": 1, "b": {"c": 2}})");
    expectOk(config::JsonChange("a.json", "cam", params(R"({"total": 0, "ignored": 5})")), R"({"ignored":5,"total":0})");
    EXPECT_EQ(file("a.json"), "{\n \"a\": 0,\n \"b\": 0\n}");

    put("a.yaml", "a: 1\nb: {c: 2}\n");
    expectOk(config::YamlChange("a.yaml", "cam", params(R"({"total": null})")), R"({"total":null})");
    EXPECT_EQ(file("a.yaml"), "a: null\nb: null\n");
}

TEST_F(ConfigTest, EmptyOrAbsentParametersRewriteTheFileNormalised) {
    put("a.json", R"({"z":1,"a":{"y":[1,2],"b":"x<y"}})");
    expectOk(config::JsonChange("a.json", "cam", params("{}")), "{}");
    const std::string normalised = "{\n \"a\": {\n  \"b\": \"x\\u003cy\",\n  \"y\": [\n   1,\n   2\n  ]\n },\n \"z\": 1\n}";
    EXPECT_EQ(file("a.json"), normalised);

    put("a.yaml", "z: 1   # c\na:   {c: 2}\n");
    expectOk(config::YamlChange("a.yaml", "cam", Json()), "null");
    EXPECT_EQ(file("a.yaml"), "a:\n    c: 2\nz: 1\n");

    put("empty.yaml", "");
    expectOk(config::YamlChange("empty.yaml", "cam", params("{}")), "{}");
    EXPECT_EQ(file("empty.yaml"), "{}\n");
}

TEST_F(ConfigTest, NumbersKeepTheirKinds) {
    // An integer beyond 2^53 that the change does not touch survives it.
    put("big.json", R"({"id": 9007199254740993, "port": 1})");
    expectOk(config::JsonChange("big.json", "cam", params(R"({"port": 2})")), R"({"port":2})");
    EXPECT_EQ(file("big.json"), "{\n \"id\": 9007199254740993,\n \"port\": 2\n}");
    put("big.yaml", "id: 9007199254740993\nport: 1\nratio: 1.0\n");
    expectOk(config::YamlChange("big.yaml", "cam", params(R"({"port": 18446744073709551615})")),
             R"({"port":18446744073709551615})");
    EXPECT_EQ(file("big.yaml"), "id: 9007199254740993\nport: 18446744073709551615\nratio: 1.0\n");

    // A whole number stays an integer in YAML however the parameter spelled it; fractions keep
    // the shortest general form.
    put("n.yaml", "a: 0\nb: 0\nc: 0\nd: 0\ne: 0\n");
    expectOk(config::YamlChange("n.yaml", "cam", params(R"({"a": 1000000, "b": 1e6, "c": 1000000.0, "d": 0.00001, "e": [2.0, 2.5]})")),
             R"({"a":1000000,"b":1000000,"c":1000000,"d":0.00001,"e":[2,2.5]})");
    EXPECT_EQ(file("n.yaml"), "a: 1000000\nb: 1000000\nc: 1000000\nd: 1e-05\ne:\n    - 2\n    - 2.5\n");

    put("n.json", R"({"a": 0, "b": 0})");
    expectOk(config::JsonChange("n.json", "cam", params(R"({"a": 1000000, "b": 1e-7})")), R"({"a":1000000,"b":1e-7})");
    EXPECT_EQ(file("n.json"), "{\n \"a\": 1000000,\n \"b\": 1e-7\n}");
}

TEST_F(ConfigTest, FilesThatCannotBeReadOrParsedAreLoggedAndRefused) {
    expectFailed(config::YamlChange("none.yaml", "cam", params(R"({"a": 1})")),
                 "open " + app("none.yaml") + ": no such file or directory");
    expectFailed(config::JsonChange("x", "nosuchapp", params("{}")),
                 "open " + root_ + "/app/nosuchapp/x: no such file or directory");
    fs::create_directory(app("dir.json"));
    expectFailed(config::JsonChange("dir.json", "cam", params("{}")), "read " + app("dir.json") + ": is a directory");

    put("list.yaml", "- a\n- b\n");
    put("bad.json", "{\"a\": ");
    const std::string list = file("list.yaml");
    EXPECT_EQ(config::YamlChange("list.yaml", "cam", params("{}")).error().message,
              "yaml: the top level is a sequence, not a mapping");
    EXPECT_FALSE(config::JsonChange("bad.json", "cam", params("{}")).ok());
    EXPECT_EQ(file("list.yaml"), list);

    auto lines = logMessages();
    ASSERT_EQ(lines.size(), 5u) << log();
    EXPECT_EQ(lines[0], "[ERROR] Not found file Error: open " + app("none.yaml") + ": no such file or directory");
    EXPECT_EQ(lines[2], "[ERROR] Not found file Error: read " + app("dir.json") + ": is a directory");
    EXPECT_EQ(lines[3], "[ERROR] Unmarshal Error: yaml: the top level is a sequence, not a mapping");
    EXPECT_EQ(lines[4].substr(0, 24), "[ERROR] Unmarshal Error:");
}

TEST_F(ConfigTest, NamesThatLeaveTheApplicationDirectoryAreRefused) {
    fs::create_directories(root_ + "/app/other");
    std::ofstream(root_ + "/app/other/x.json") << R"({"a": 1})";
    std::ofstream(root_ + "/app/x.json") << R"({"a": 1})";
    std::ofstream(root_ + "/outside.json") << R"({"a": 1})";
    const struct {
        const char* appName;
        const char* fileName;
    } refused[] = {
        {"..", "x.json"}, {".", "x.json"}, {"", "x.json"}, {"cam/..", "x.json"}, {"cam/../other", "x.json"},
        {"cam", "../x.json"}, {"cam", "../other/x.json"}, {"cam", "a/../../x.json"}, {"cam", "../../outside.json"},
        {"cam", ""}, {"cam", "."}, {"cam", "sub/.."},
    };
    for (const auto& [appName, fileName] : refused) {
        SCOPED_TRACE(std::string(appName) + " | " + fileName);
        EXPECT_FALSE(config::JsonChange(fileName, appName, params(R"({"a": 2})")).ok());
        EXPECT_FALSE(config::YamlChange(fileName, appName, params(R"({"a": 2})")).ok());
        EXPECT_FALSE(config::JsonAdd(fileName, appName, params(R"({"a": 2})")).ok());
        EXPECT_TRUE(config::getJson(appName, fileName).is_null());
    }
    EXPECT_FALSE(config::GetConfig("..").ok());
    EXPECT_FALSE(config::GetConfig("").ok());
    for (const char* path : {"/app/other/x.json", "/app/x.json", "/outside.json"})
        EXPECT_EQ(content(root_ + path), R"({"a": 1})") << path;
    EXPECT_EQ(log(), "");  // refused names are not even looked for

    // Steps that stay inside are fine.
    put("in.json", R"({"a": 1})");
    expectOk(config::JsonChange("./sub/../in.json", "cam", params(R"({"a": 3})")), R"({"a":3})");
}

TEST_F(ConfigTest, SymbolicLinksAreFollowedOnlyInsideTheApplicationDirectory) {
    std::ofstream(root_ + "/outside.yaml") << "a: 1\n";
    fs::create_directories(app("conf"));
    put("conf/real.yaml", "a: 1\n");
    fs::create_symlink(root_ + "/outside.yaml", app("absolute.yaml"));
    fs::create_symlink("../../outside.yaml", app("relative.yaml"));
    fs::create_symlink("..", app("conf/up"));
    fs::create_symlink("../..", app("conf/out"));
    fs::create_symlink("conf/real.yaml", app("inside.yaml"));
    fs::create_symlink("../conf/./real.yaml", app("conf/again.yaml"));

    for (const char* name : {"absolute.yaml", "relative.yaml", "conf/out/x.yaml", "conf/up/conf/out/x.yaml"}) {
        SCOPED_TRACE(name);
        auto out = config::YamlChange(name, "cam", params(R"({"a": 2})"));
        ASSERT_FALSE(out.ok());
        EXPECT_NE(out.error().message.find("outside the application directory"), std::string::npos) << out.error().message;
    }
    EXPECT_EQ(content(root_ + "/outside.yaml"), "a: 1\n");

    // Inside links lead to the file they name; the link itself stays a link.
    expectOk(config::YamlChange("inside.yaml", "cam", params(R"({"a": 2})")), R"({"a":2})");
    expectOk(config::YamlChange("conf/again.yaml", "cam", params(R"({"a": 3})")), R"({"a":3})");
    expectOk(config::YamlChange("conf/up/conf/real.yaml", "cam", params(R"({"a": 3})")), R"({"a":3})");
    EXPECT_EQ(file("conf/real.yaml"), "a: 3\n");
    EXPECT_TRUE(fs::is_symlink(app("inside.yaml")));

    // The listing shows an escaping link as a file that cannot be read.
    Json listing = shown(config::GetConfig("cam"));
    EXPECT_TRUE(listing["absolute.yaml"].is_null());
    EXPECT_EQ(listing["inside.yaml"], Json::parse(R"({"a": 3})"));
}

TEST_F(ConfigTest, WritesKeepTheModeAndLeaveNoTemporaryFile) {
    put("private.json", R"({"a": 1})");
    fs::permissions(app("private.json"), fs::perms::owner_read | fs::perms::owner_write);
    expectOk(config::JsonChange("private.json", "cam", params(R"({"a": 2})")), R"({"a":2})");
    EXPECT_EQ(fs::status(app("private.json")).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    ::umask(077);  // a new file gets 0644 whatever the agent's mask
    expectOk(config::JsonAdd("extra.json", "cam", params(R"({"b": [1, "x"], "a": null})")), R"({"a":null,"b":[1,"x"]})");
    ::umask(022);
    EXPECT_EQ(fs::status(app("extra.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(file("extra.json"), "{\n \"a\": null,\n \"b\": [\n  1,\n  \"x\"\n ]\n}");

    expectOk(config::JsonAdd("null.json", "cam", Json()), "null");
    EXPECT_EQ(file("null.json"), "null");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(app())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"extra.json", "null.json", "private.json"}));
}

TEST_F(ConfigTest, JsonAddRefusesATakenName) {
    put("taken.json", "old");
    fs::create_directory(app("dir.json"));
    fs::create_symlink("nowhere.json", app("dangling.json"));
    for (const char* name : {"taken.json", "dir.json", "dangling.json"})
        expectFailed(config::JsonAdd(name, "cam", params(R"({"a": 1})")), config::kFileExists);
    EXPECT_EQ(file("taken.json"), "old");
    EXPECT_FALSE(fs::exists(app("nowhere.json")));
    auto lines = logMessages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[ERROR] Found file Error: file already exists");

    // A missing application directory is a failed write: nothing is logged.
    EXPECT_EQ(config::JsonAdd("a.json", "gone", Json()).error().message,
              "open " + root_ + "/app/gone/a.json: no such file or directory");
    EXPECT_EQ(logMessages().size(), 3u);
}

// Runs fn on a thread without the capabilities that let root ignore file permissions, so a
// read-only directory is read-only for it too. Capabilities belong to the thread.
template <class Fn>
void withoutFileCapabilities(Fn fn) {
    std::thread worker([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            data[cap / 32].effective &= ~(1u << (cap % 32));
        ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
        fn();
    });
    worker.join();
}

TEST_F(ConfigTest, AFailedWriteLeavesTheOldFileWhole) {
    const std::string old = "a: 1\nb: 2\n";
    put("app.yaml", old);
    put("app.json", R"({"a": 1})");
    fs::permissions(app(), fs::perms::owner_read | fs::perms::owner_exec);
    withoutFileCapabilities([&] {
        auto out = config::YamlChange("app.yaml", "cam", params(R"({"a": 5})"));
        expectFailed(out, "open " + app("app.yaml") + ": permission denied");
        EXPECT_EQ(config::JsonAdd("new.json", "cam", Json()).error().message,
                  "open " + app("new.json") + ": permission denied");
    });
    fs::permissions(app(), fs::perms::owner_all);
    EXPECT_EQ(file("app.yaml"), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(app()), fs::directory_iterator()), 2);
    EXPECT_EQ(log(), "");
}

TEST_F(ConfigTest, ConcurrentChangesOfOneFileLoseNothing) {
    constexpr int kChanges = 50;
    std::string json = "{", yaml;
    for (int i = 0; i < kChanges; ++i) {
        json += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\": 0";
        yaml += "k" + std::to_string(i) + ": 0\n";
    }
    put("c.json", json + "}");
    put("c.yaml", yaml);
    put("other.json", R"({"x": 0})");
    std::vector<std::thread> threads;
    for (int i = 0; i < kChanges; ++i) {
        threads.emplace_back([i] {
            Json p = {{"k" + std::to_string(i), i + 1}};
            EXPECT_TRUE(config::JsonChange("c.json", "cam", p).ok());
            EXPECT_TRUE(config::YamlChange("./c.yaml", "cam", p).ok());
            EXPECT_TRUE(config::JsonChange("other.json", "cam", Json{{"x", i}}).ok());
        });
    }
    for (auto& t : threads) t.join();
    Json jsonAfter = readJson(file("c.json")).value();
    Json yamlAfter = config::getYaml("cam", "c.yaml");
    for (int i = 0; i < kChanges; ++i) {
        EXPECT_EQ(jsonAfter["k" + std::to_string(i)], i + 1);
        EXPECT_EQ(yamlAfter["k" + std::to_string(i)], i + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// The read-back

TEST_F(ConfigTest, GetConfigListsTheConfigurationFiles) {
    put("a.yaml", "port: 8080\nratio: .inf\nmap:\n  1: one\n  2: two\n");
    put("b.json", R"({"x": [1, 2.5, "s"]})");
    put("c.yml", "a: 1\n");
    put("d.JSON", "{}");
    put("notes.txt", "text");
    put("json", "{\"bare\": true}");
    put("yaml", "");
    put("broken.json", "{");
    put("list.yaml", "- 1\n");
    put("empty.json", "");
    fs::create_directory(app("x.json"));

    EXPECT_EQ(shown(config::GetConfig("cam")), Json::parse(R"({
        "a.yaml": {"port": 8080, "ratio": ".inf", "map": {"1": "one", "2": "two"}},
        "b.json": {"x": [1, 2.5, "s"]},
        "broken.json": null, "empty.json": null, "json": {"bare": true}, "list.yaml": null,
        "x.json": null, "yaml": null})"));

    // In name order: broken.json and empty.json do not parse, list.yaml is no mapping, x.json
    // cannot be read and so counts as empty, which JSON cannot parse; the empty "yaml" is null.
    auto lines = logMessages();
    ASSERT_EQ(lines.size(), 5u) << log();
    const std::string unmarshal = "[ERROR] Unmarshal Error: ";
    EXPECT_EQ(lines[0].substr(0, unmarshal.size()), unmarshal);
    EXPECT_EQ(lines[1].substr(0, unmarshal.size()), unmarshal);
    EXPECT_EQ(lines[2], unmarshal + "yaml: the top level is a sequence, not a mapping");
    EXPECT_EQ(lines[3], "[ERROR] Not found file Error: read " + app("x.json") + ": is a directory");
    EXPECT_EQ(lines[4].substr(0, unmarshal.size()), unmarshal);
}

TEST_F(ConfigTest, FilesPastTheSizeBoundReadAsUnreadable) {
    Settings bounded = settings();
    bounded.configMaxFileBytes = 1000;
    setSettings(bounded);
    const std::string atBound = "a: " + std::string(996, 'x') + "\n";
    put("at.yaml", atBound);
    put("over.yaml", "a: " + std::string(997, 'x') + "\n");
    // What a few hundred bytes of archive unpack to: a sparse file of 1.5 GiB.
    put("sparse.json", "");
    ASSERT_EQ(::truncate(app("sparse.json").c_str(), off_t{1536} << 20), 0);

    EXPECT_EQ(shown(config::GetConfig("cam")),
              (Json{{"at.yaml", {{"a", std::string(996, 'x')}}}, {"over.yaml", nullptr}, {"sparse.json", nullptr}}));
    auto lines = logMessages();
    ASSERT_EQ(lines.size(), 3u) << log();
    EXPECT_EQ(lines[0], "[ERROR] Not found file Error: read " + app("over.yaml") + ": file larger than 1000 bytes");
    EXPECT_EQ(lines[1], "[ERROR] Not found file Error: read " + app("sparse.json") + ": file larger than 1000 bytes");
    EXPECT_EQ(lines[2].substr(0, 24), "[ERROR] Unmarshal Error:");  // nothing read: empty JSON

    // A change reads through the same bound and leaves the file alone.
    expectFailed(config::YamlChange("over.yaml", "cam", params(R"({"a": 1})")),
                 "read " + app("over.yaml") + ": file larger than 1000 bytes");
    expectOk(config::YamlChange("at.yaml", "cam", params(R"({"a": 1})")), R"({"a":1})");
}

// One read-back reads at most readBackMaxBytes of all its files; a file past what is left reads
// as null, as a file past the bound on one file does, and the files after it still take the rest.
TEST_F(ConfigTest, AReadBackReadsItsFilesUpToABoundOnAllOfThem) {
    Settings bounded = settings();
    bounded.readBackMaxBytes = 1000;
    setSettings(bounded);
    put("a.json", R"({"a":")" + std::string(592, 'x') + R"("})");  // 600 bytes
    put("b.yaml", "b: " + std::string(396, 'y') + "\n");             // 400: the bound reached
    put("c.json", "{}");
    put("d.yaml", "");  // nothing left, and nothing needed

    EXPECT_EQ(shown(config::GetConfig("cam")),
              (Json{{"a.json", {{"a", std::string(592, 'x')}}}, {"b.yaml", {{"b", std::string(396, 'y')}}},
                    {"c.json", nullptr}, {"d.yaml", nullptr}}));
    auto lines = logMessages();
    ASSERT_EQ(lines.size(), 2u) << log();
    EXPECT_EQ(lines[0], "[ERROR] Not found file Error: read " + app("c.json") +
                            ": the files read back take more than 1000 bytes in all");
    EXPECT_EQ(lines[1].substr(0, 24), "[ERROR] Unmarshal Error:");

    // Each read-back has the whole bound to itself.
    expectOk(config::JsonChange("a.json", "cam", params("{}")), "{}");
    EXPECT_EQ(shown(config::GetConfig("cam"))["c.json"], Json::object());
}

// A file of more values than a tree may hold does not parse, for a read-back or a change, in
// either format; one at the bound does.
TEST_F(ConfigTest, FilesOfTooManyValuesDoNotParse) {
    const auto numbers = [](size_t count) {  // the top-level object and its list count too
        std::string text = R"({"l":[)";
        for (size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
        return text + "]}";
    };
    put("at.json", numbers(config::kMaxFileValues - 2));
    put("over.json", numbers(config::kMaxFileValues - 1));
    std::string yaml = "l:\n";  // the key counts in YAML
    for (size_t i = 0; i + 3 < config::kMaxFileValues; ++i) yaml += "- 1\n";
    put("at.yaml", yaml);
    put("over.yaml", yaml + "- 1\n");

    Json listing = shown(config::GetConfig("cam"));
    EXPECT_EQ(listing["at.json"]["l"].size(), config::kMaxFileValues - 2);
    EXPECT_EQ(listing["at.yaml"]["l"].size(), config::kMaxFileValues - 3);
    EXPECT_TRUE(listing["over.json"].is_null());
    EXPECT_TRUE(listing["over.yaml"].is_null());
    const std::string tooMany = "more than " + std::to_string(config::kMaxFileValues);
    auto lines = logMessages();
    ASSERT_EQ(lines.size(), 2u) << log().substr(0, 1000);
    EXPECT_EQ(lines[0], "[ERROR] Unmarshal Error: json: " + tooMany + " values");
    EXPECT_TRUE(lines[1].ends_with(": " + tooMany + " nodes")) << lines[1];

    expectFailed(config::JsonChange("over.json", "cam", params("{}")), "json: " + tooMany + " values");
}

TEST_F(ConfigTest, GetConfigWithoutFilesOrWithoutDirectory) {
    put("notes.txt", "x");
    auto empty = config::GetConfig("cam");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, Json::object());

    auto missing = config::GetConfig("gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "open " + root_ + "/app/gone: no such file or directory");
    EXPECT_EQ(logMessages(), std::vector<std::string>{"[ERROR] Not found App Error: open " + root_ +
                                                      "/app/gone: no such file or directory"});
}

// ---------------------------------------------------------------------------------------------
// The application directory as a link

TEST_F(ConfigTest, AnApplicationDirectoryLinkIsFollowedOnlyInsideTheRoot) {
    fs::create_directories(root_ + "/outside");
    std::ofstream(root_ + "/outside/app.json") << R"({"a": 1})";
    fs::create_symlink("../outside", root_ + "/app/planted");
    fs::create_symlink(root_ + "/outside", root_ + "/app/absolute");
    for (const char* name : {"planted", "absolute"}) {
        SCOPED_TRACE(name);
        const std::string refused = "open " + root_ + "/app/" + name + ": symbolic link leads outside the application root";
        const std::string refusedFile = "open " + root_ + "/app/" + name + "/";
        auto change = config::JsonChange("app.json", name, params(R"({"a": 2})"));
        expectFailed(change, refusedFile + "app.json: symbolic link leads outside the application root");
        auto add = config::JsonAdd("new.json", name, params(R"({"a": 2})"));
        expectFailed(add, refusedFile + "new.json: symbolic link leads outside the application root");
        auto listing = config::GetConfig(name);
        EXPECT_EQ(listing.ok() ? "" : listing.error().message, refused);
        EXPECT_TRUE(config::getJson(name, "app.json").is_null());
    }
    EXPECT_EQ(content(root_ + "/outside/app.json"), R"({"a": 1})");
    EXPECT_FALSE(fs::exists(root_ + "/outside/new.json"));

    // A link to another application below the root leads to that application's files.
    put("app.json", R"({"a": 1})");
    fs::create_symlink("cam", root_ + "/app/alias");
    expectOk(config::JsonChange("app.json", "alias", params(R"({"a": 2})")), R"({"a":2})");
    EXPECT_EQ(shown(config::GetConfig("alias")), Json::parse(R"({"app.json": {"a": 2}})"));
    EXPECT_TRUE(fs::is_symlink(root_ + "/app/alias"));
}

}  // namespace
