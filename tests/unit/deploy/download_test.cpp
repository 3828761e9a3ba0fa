// Deployment end to end: archives served by a real HTTP server on loopback (directly and through
// tinyproxy), unpacked into the test's application root, installed by their own script with
// the fake systemctl on PATH.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "deploy/deploy.hpp"
#include "deploy/download.hpp"
#include "deploy_support.hpp"

namespace korvane {
namespace {

using namespace korvane::testing;

// Deploys archives from a local HTTP server into a test's own application root and checks what is
// left there, what was logged and what was requested. serveApp packs a small application around
// this script, deploy::Deploy fetches, unpacks and installs it, and the script writes a unit file
// for the fake systemctl, with the main pid taken from MAIN_PID or else 4242. The helpers
// rootEntries, log and requests then show the effects, including those that must not occur. The
// closing tests check redirect targets and the choice of a proxy, partly without any server.
const std::string kInstallScript = R"(#!/bin/bash
echo "installing $1"
echo "to standard error" >&2
printf '[Service]\nExecStart=/bin/true\nX-FakeMainPID=%s\n' "${MAIN_PID:-4242}" > "$FAKE_SYSTEMD_UNIT_DIR/$1.service"
systemctl start "$1"
)";

class Deploy : public DeployFixture {
protected:
    // The base has to run first, since it sets dir_, the settings and the PATH that everything
    // below relies on.
    void SetUp() override {
        DeployFixture::SetUp();
        served_ = dir_ / "served";
        fs::create_directories(served_);
        server_ = std::make_unique<Background>(std::vector<std::string>{
            "/usr/bin/python3", std::string(KORVANE_FAKES_ROOT) + "/archive_server.py", served_.string(),
            (dir_ / "requests.log").string()});
        // The server's first output line is its port, so reading it also waits until the server
        // has got that far, for at most 30 seconds.
        port_ = firstLineOf(*server_);
        ASSERT_FALSE(port_.empty()) << "the HTTP server did not start";
        base_ = "http://127.0.0.1:" + port_;
    }
    // Resetting the server sends it SIGTERM and waits for it, so it is gone before the base closes
    // the log and restores the environment.
    void TearDown() override {
        server_.reset();
        DeployFixture::TearDown();
    }

    static std::string firstLineOf(Background& process) { return process.firstLine(); }

    // Packs directory `top` holding install.sh (and a configuration file) as served/name.
    void serveApp(const std::string& name, const std::string& top = "myapp",
                  const std::string& script = kInstallScript, std::vector<std::string> tarFlags = {"-czf"}) {
        // The sources go into a directory named after the archive, so several archives in one test
        // do not mix their files.
        fs::path src = dir_ / "src" / name;
        writeFile(src / top / "install.sh", script, 0755);
        writeFile(src / top / "app.yaml", "port: 8080\n");
        // The archive path follows the flags directly, so the last flag has to end in f, as in
        // -czf or in -I lz4 -cf.
        std::vector<std::string> argv{"tar"};
        argv.insert(argv.end(), tarFlags.begin(), tarFlags.end());
        argv.push_back((served_ / name).string());
        argv.push_back(top);
        // Running tar inside src makes the entries start with the top directory, such as
        // myapp/install.sh, and not with a path of the test machine.
        runTool(argv, src);
    }

    std::string requests() const { return readFile(dir_ / "requests.log"); }

    // A root that does not exist yields an empty list, the same as an empty root; tests that care
    // about the difference ask fs::exists. The names are sorted because directory order is
    // unspecified.
    std::vector<std::string> rootEntries() const {
        std::vector<std::string> names;
        if (fs::exists(appRoot_))
            for (const auto& entry : fs::directory_iterator(appRoot_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path served_;
    std::unique_ptr<Background> server_;
    std::string port_, base_;
};

template <class T>
std::string errorText(const Expected<T>& outcome) { return outcome ? "<none>" : outcome.error().message; }

TEST_F(Deploy, InstallsUnderTheApplicationName) {
    serveApp("myapp-1.2.tar.gz");
    // The first argument names the directory inside the archive and the last one the application,
    // so myapp in the archive ends up as demo.
    auto outcome = deploy::Deploy("myapp", "tar.gz", "deploy", base_ + "/files/myapp-1.2.tar.gz", "demo");
    ASSERT_TRUE(outcome.installed.ok()) << errorText(outcome.installed) << "\n" << log();
    EXPECT_TRUE(outcome.installed.ok());
    // The repository path joins the first argument and the file name up to its first dot:
    // myapp-1.2.tar.gz gives myapp-1, without the .2.
    EXPECT_EQ(outcome.appRepoPath, "myapp:myapp-1");
    ASSERT_TRUE(outcome.installed.ok());
    EXPECT_EQ(outcome.installed->name, "demo");
    // The script's default main pid, read back through the fake systemctl.
    EXPECT_EQ(outcome.installed->pid, 4242);
    // The size reported is that of the downloaded archive, not of the unpacked tree.
    EXPECT_EQ(outcome.installed->size, static_cast<int64_t>(fs::file_size(served_ / "myapp-1.2.tar.gz")));
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"demo"});  // archive file gone, directory moved
    EXPECT_EQ(readFile(appRoot_ / "demo" / "app.yaml"), "port: 8080\n");
    EXPECT_TRUE(fs::exists(unitDir_ / "demo.service"));
    std::string text = log();
    EXPECT_NE(text.find("[INFO] "), std::string::npos);
    EXPECT_NE(text.find(": Start Deploy:  " + (appRoot_ / "demo" / "install.sh").string() + "\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find(": End Deploy..\n"), std::string::npos) << text;
}

// The download works in the root it is handed, whatever the process-wide settings name.
TEST_F(Deploy, DownloadGoesToTheRootItIsGiven) {
    serveApp("myapp.tar.gz");
    const fs::path otherRoot = dir_ / "other";
    fs::create_directories(otherRoot);
    // fileDownload takes its root as an argument, while the fixture's settings still name
    // appRoot_.
    auto outcome = deploy::fileDownload(base_ + "/files/myapp.tar.gz", "myapp", "demo", {otherRoot.string(), 60});
    ASSERT_TRUE(outcome.placed.ok()) << errorText(outcome.placed);
    EXPECT_EQ(outcome.placed->path, (otherRoot / "demo").string());
    EXPECT_EQ(readFile(otherRoot / "demo" / "app.yaml"), "port: 8080\n");
    // Nothing may appear in the root that the settings name.
    EXPECT_EQ(rootEntries(), std::vector<std::string>{});
}

TEST_F(Deploy, QueryAfterTheFileNameAndEveryArchiveFormat) {
    struct Case {
        std::string file;
        std::vector<std::string> flags;
    };
    // The flags choose gzip, bzip2, xz, lz4 and no compression. The type argument passed below is
    // "x" throughout, so the format cannot come from it.
    const Case cases[] = {
        {"a.tar.gz", {"-czf"}}, {"b.tar.bz2", {"-cjf"}}, {"c.tar.xz", {"-cJf"}},
        {"d.tar.lz4", {"-I", "lz4", "-cf"}}, {"e.tar", {"-cf"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A fresh name per archive makes each case a first installation; a repeated one would take
        // the path for upgrades.
        std::string app = "app" + std::to_string(n++);
        serveApp(c.file, "myapp", kInstallScript, c.flags);
        // The query holds a slash and a .zip ending, so a file name cut from the last slash of the
        // whole URL would come out as b.zip.
        auto outcome = deploy::Deploy("myapp", "x", "", base_ + "/files/" + c.file + "?token=a/b.zip", app);
        ASSERT_TRUE(outcome.installed.ok()) << errorText(outcome.installed) << "\n" << log();
        EXPECT_TRUE(fs::exists(appRoot_ / app / "install.sh"));
    }
    // Five applications and nothing else: no archive file or staging directory was left behind.
    EXPECT_EQ(rootEntries().size(), 5u);
}

TEST_F(Deploy, RefusedDownloadsLeaveNothing) {
    // 204 and 206 lie in the success range but bring no complete file, so they are refused like
    // the 404.
    const std::pair<std::string, std::string> cases[] = {
        {"404", "Download error: 404 Not Found"},
        {"204", "Download error: 204 No Content"},
        {"206", "Download error: 206 Partial Content"},
    };
    for (const auto& [code, error] : cases) {
        SCOPED_TRACE(code);
        auto outcome = deploy::Deploy("myapp", "tar.gz", "", base_ + "/status/" + code + "/myapp-2.tar.gz", "demo");
        EXPECT_EQ(errorText(outcome.installed), error);
        EXPECT_FALSE(outcome.installed.ok());
        // The repository path is reported for a failed download too.
        EXPECT_EQ(outcome.appRepoPath, "myapp:myapp-2");
        EXPECT_FALSE(outcome.installed.ok());
        EXPECT_EQ(rootEntries(), std::vector<std::string>{});
        EXPECT_NE(log().find(": Download Error: " + error + "\n"), std::string::npos) << log();
    }
}

// The server's request log shows the path of each step, which is how the test sees the target that
// was really asked for.
TEST_F(Deploy, RedirectsAreFollowedWithTheDecodedPathAsTarget) {
    serveApp("myapp.tar.gz");
    // Differs from the first archive in one letter's case, so the encoded redirect below cannot
    // succeed with the wrong file.
    serveApp("myApp.tar.gz");
    // The number in the path counts down to 0, and /redirect/0 then leads to /files, so this chain
    // has four redirects.
    auto chain = deploy::Deploy("myapp", "t", "", base_ + "/redirect/3/myapp.tar.gz", "one");
    ASSERT_TRUE(chain.installed.ok()) << errorText(chain.installed);
    EXPECT_NE(requests().find("/redirect/0/myapp.tar.gz via=\n/files/myapp.tar.gz via=\n"), std::string::npos)
        << requests();

    // %41 is the letter A, so the request that follows the redirect must ask for myApp.tar.gz.
    auto encoded = deploy::Deploy("myapp", "t", "", base_ + "/moved/my%41pp.tar.gz", "two");
    ASSERT_TRUE(encoded.installed.ok()) << errorText(encoded.installed);
    EXPECT_NE(requests().find("\n/files/myApp.tar.gz via=\n"), std::string::npos) << requests();

    // A decoded space goes out encoded again: a raw one would split the request line.
    serveApp("a b.tar.gz");
    auto spaced = deploy::Deploy("myapp", "t", "", base_ + "/moved/a%20b.tar.gz", "spaced");
    ASSERT_TRUE(spaced.installed.ok()) << errorText(spaced.installed);
    EXPECT_NE(requests().find("\n/files/a%20b.tar.gz via=\n"), std::string::npos) << requests();

    // A chain starting at 11 is longer than the limit of ten. The error names the URL first asked
    // for, not the one where following stopped.
    auto tooMany = deploy::Deploy("myapp", "t", "", base_ + "/redirect/11/myapp.tar.gz", "three");
    EXPECT_EQ(errorText(tooMany.installed),
              "Get \"" + base_ + "/redirect/11/myapp.tar.gz\": stopped after 10 redirects");
    EXPECT_FALSE(fs::exists(appRoot_ / "three"));
}

TEST_F(Deploy, GzipTransferEncodingIsUndone) {
    serveApp("myapp-3.tar.gz");
    auto outcome = deploy::Deploy("myapp", "tar.gz", "", base_ + "/gzip/myapp-3.tar.gz", "demo");
    ASSERT_TRUE(outcome.installed.ok()) << errorText(outcome.installed) << "\n" << log();
    // The size is counted after the encoding is undone, so it equals the served file and not the
    // bytes on the wire.
    EXPECT_EQ(outcome.installed->size, static_cast<int64_t>(fs::file_size(served_ / "myapp-3.tar.gz")));
}

TEST_F(Deploy, ATransferCutShortInstallsNothing) {
    // Large enough that half of it is a damaged but readable start of the archive.
    fs::path src = dir_ / "src" / "big";
    writeFile(src / "myapp" / "install.sh", kInstallScript, 0755);
    // Random bytes hardly compress, so the archive stays close to 3 MB and half of it is a long
    // piece, not a few missing bytes at the end.
    runTool({"sh", "-c", "head -c 3000000 /dev/urandom > myapp/blob"}, src);
    runTool({"tar", "-czf", (served_ / "big.tar.gz").string(), "myapp"}, src);
    auto outcome = deploy::Deploy("myapp", "tar.gz", "", base_ + "/half/big.tar.gz", "demo");
    EXPECT_FALSE(outcome.installed.ok());
    EXPECT_FALSE(outcome.installed.ok());
    // Neither a partial tree nor the archive file may stay, and without the unit file below it is
    // clear that the script did not run.
    EXPECT_EQ(rootEntries(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(unitDir_ / "demo.service"));
}

TEST_F(Deploy, FailuresBeforeAnyDownload) {
    struct Case {
        std::string url, app, appName, repoPath;
    };
    // The cases have no file name in the URL, a directory or application name that would leave its
    // place (".." and a/b), an empty name, or a name from the agent's own staging directories.
    const Case cases[] = {
        {base_ + "/files/", "myapp", "demo", "myapp:"},
        {base_ + "/files/a.tar.gz", "..", "demo", "..:a"},
        {base_ + "/files/a.tar.gz", "myapp", "a/b", "myapp:a"},
        {base_ + "/files/a.tar.gz", "myapp", "", "myapp:a"},
        {base_ + "/files/..", "myapp", "demo", "myapp:"},
        {base_ + "/files/a.tar.gz", "myapp", ".korvane-staging-demo", "myapp:a"},
        {base_ + "/files/a.tar.gz", ".korvane-staging-demo", "demo", ".korvane-staging-demo:a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.app + " " + c.appName);
        auto outcome = deploy::Deploy(c.app, "tar.gz", "", c.url, c.appName);
        EXPECT_FALSE(outcome.installed.ok());
        EXPECT_FALSE(outcome.installed.ok());
        // Even a refused request gets its repository path; where the URL gives no usable file
        // name, the part after the colon is empty.
        EXPECT_EQ(outcome.appRepoPath, c.repoPath);
    }
    // These checks come before any effect: the root has not been created and the server's log is
    // empty.
    EXPECT_FALSE(fs::exists(appRoot_));
    EXPECT_EQ(requests(), "");

    // The port was found free and nothing listens on it, so the connection itself fails and no
    // HTTP status exists to report.
    auto refused = deploy::Deploy("myapp", "t", "", "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/a.tar.gz", "d");
    EXPECT_FALSE(refused.installed.ok());
    EXPECT_NE(log().find(": fileDownload URL get file error:  Get \""), std::string::npos) << log();
    EXPECT_EQ(rootEntries(), std::vector<std::string>{});

    auto noRoot = settings();
    noRoot.appRoot = (dir_ / "missing" / "app").string();  // one level is made, not two
    // This changes the process-wide settings; the fixture's SetUp sets them anew for the next
    // test.
    setSettings(noRoot);
    auto missing = deploy::Deploy("myapp", "t", "", base_ + "/files/a.tar.gz", "demo");
    EXPECT_FALSE(missing.installed.ok());
    EXPECT_NE(log().find(": fileDownload file creation error:  "), std::string::npos) << log();
}

TEST_F(Deploy, AFailingInstallScriptReportsItsOutput) {
    // The script alternates between standard output and standard error, so the expected text also
    // proves that both arrive in one stream in the order written.
    serveApp("bad.tar.gz", "myapp", "#!/bin/bash\necho out line\necho err line >&2\necho second out\nexit 3\n");
    auto outcome = deploy::Deploy("myapp", "tar.gz", "", base_ + "/files/bad.tar.gz", "demo");
    // The caller gets the script's output as the error, while the exit status appears in the log.
    EXPECT_EQ(errorText(outcome.installed), "out line\nerr line\nsecond out\n");
    EXPECT_FALSE(outcome.installed.ok());
    EXPECT_EQ(outcome.appRepoPath, "myapp:bad");
    // The script's lines follow the agent's own, each indented: none starts a line of the log.
    EXPECT_NE(log().find(": Fail deploy:  exit status 3 \n\tout line\n\terr line\n\tsecond out\n"), std::string::npos)
        << log();
}

TEST_F(Deploy, AScriptThatLeavesNoRunningServiceReportsTheJournal) {
    serveApp("dies.tar.gz");
    // The script inherits this variable and writes a main pid of 0 into the unit, which makes a
    // service that dies at once.
    ScopedEnv mainPid("MAIN_PID", "0");
    auto outcome = deploy::Deploy("myapp", "tar.gz", "", base_ + "/files/dies.tar.gz", "demo");
    // The script printed lines of its own, but the error is the journal's text, which tells why
    // the service is not running.
    EXPECT_EQ(errorText(outcome.installed),
              "Started demo.service.\ndemo.service: Main process exited, code=exited, status=1/FAILURE\n");
    EXPECT_FALSE(outcome.installed.ok());
    EXPECT_NE(log().find(": Not found process: \n"), std::string::npos) << log();
}

TEST_F(Deploy, ASingleCompressedFileIsNoArchive) {
    // The file is gzip around plain text with no tar inside, so decompressing alone would succeed.
    runTool({"sh", "-c", "echo data | gzip > " + (served_ / "app.gz").string()});
    auto outcome = deploy::Deploy("myapp", "gz", "", base_ + "/files/app.gz", "demo");
    EXPECT_FALSE(outcome.installed.ok());
    // With no application directory unpacked, the failure surfaces at the install script that is
    // not there.
    EXPECT_NE(errorText(outcome.installed).find("install.sh"), std::string::npos) << errorText(outcome.installed);
    EXPECT_NE(log().find(": Unzip error:  "), std::string::npos) << log();
}

// An upgrade never replaces what exists: one that meets an installed file takes away what it
// created and runs the earlier install script again; one that fails otherwise says why.
TEST_F(Deploy, AnInstalledApplicationIsNotReplaced) {
    // The extra line adds v1 to the file runs each time this script is executed, so the test can
    // count runs and tell which version ran.
    serveApp("v1.tar.gz", "myapp", kInstallScript + "echo v1 >> \"$FAKE_SYSTEMD_STATE/runs\"\n");
    ASSERT_TRUE(deploy::Deploy("myapp", "t", "", base_ + "/files/v1.tar.gz", "myapp").installed.ok());
    // v2 brings new files and directories first, then meets the installed install.sh.
    fs::path src = dir_ / "src" / "v2";
    writeFile(src / "myapp" / "new.txt", "new\n");
    writeFile(src / "myapp" / "sub" / "deeper" / "x.txt", "x\n");
    writeFile(src / "myapp" / "install.sh", "#!/bin/bash\necho v2 >> \"$FAKE_SYSTEMD_STATE/runs\"\n", 0755);
    // The entries are named one by one to fix their order: new.txt and sub are written before
    // install.sh meets the installed file, which leaves something to take back.
    runTool({"tar", "-czf", (served_ / "v2.tar.gz").string(), "myapp/new.txt", "myapp/sub", "myapp/install.sh"}, src);

    auto outcome = deploy::Deploy("myapp", "t", "", base_ + "/files/v2.tar.gz", "myapp");
    // The deployment still counts as installed, because the earlier script ran again and its
    // service is up.
    EXPECT_TRUE(outcome.installed.ok()) << errorText(outcome.installed);
    // The second v1 comes from that repeated run; a v2 line would mean that the new script had
    // replaced the old one.
    EXPECT_EQ(readFile(state_ / "runs"), "v1\nv1\n");
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(appRoot_)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    // The listing is recursive, so new.txt as well as sub, deeper and x.txt must be gone.
    EXPECT_EQ(left, (std::vector<std::string>{"app.yaml", "install.sh", "myapp"}));
    EXPECT_NE(log().find("Unzip error:  \"myapp/install.sh\": exists already\n"), std::string::npos) << log();

    // An upgrade may write below its own application's directory alone: an entry beside it (here
    // a link that would take the name of another application) fails before anything is written.
    fs::path beside = dir_ / "src" / "v3";
    writeFile(beside / "myapp" / "extra.txt", "extra\n");
    fs::create_symlink("myapp", beside / "other");
    // extra.txt stands before the offending entry, so its absence below shows that the archive's
    // entries are checked before the first one is written.
    runTool({"tar", "-czf", (served_ / "v3.tar.gz").string(), "myapp/extra.txt", "other"}, beside);
    auto outside = deploy::Deploy("myapp", "t", "", base_ + "/files/v3.tar.gz", "myapp");
    EXPECT_EQ(errorText(outside.installed), "unpack v3.tar.gz: \"other\": lies outside myapp/");
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"myapp"});
    EXPECT_FALSE(fs::exists(appRoot_ / "myapp" / "extra.txt"));
    // Unlike a clash with an installed file, this failure does not run the earlier script again.
    EXPECT_EQ(readFile(state_ / "runs"), "v1\nv1\n");
}

// The archive's directory of another name than the application's is unpacked into the installed
// application, as a first installation renames it: a deployment of the same archive again runs
// the installed script, and nothing lands beside the application.
TEST_F(Deploy, AnUpgradeOfAnotherNameWritesIntoTheInstalledApplication) {
    serveApp("v1.tar.gz", "sysapp", kInstallScript + "echo v1 >> \"$FAKE_SYSTEMD_STATE/runs\"\n");
    // The archive's directory is sysapp, but the installed one is called renamed, so later
    // archives have to be mapped from one name to the other.
    ASSERT_TRUE(deploy::Deploy("sysapp", "t", "", base_ + "/files/v1.tar.gz", "renamed").installed.ok()) << log();
    fs::path src = dir_ / "src" / "v2";
    writeFile(src / "sysapp" / "added.txt", "added\n");
    // This archive brings one new file and no install.sh, so it meets nothing that exists and the
    // installed script has to serve.
    runTool({"tar", "-czf", (served_ / "v2.tar.gz").string(), "sysapp/added.txt"}, src);
    auto again = deploy::Deploy("sysapp", "t", "", base_ + "/files/v1.tar.gz", "renamed");
    EXPECT_TRUE(again.installed.ok()) << errorText(again.installed);
    EXPECT_TRUE(deploy::Deploy("sysapp", "t", "", base_ + "/files/v2.tar.gz", "renamed").installed.ok()) << log();
    EXPECT_EQ(readFile(appRoot_ / "renamed" / "added.txt"), "added\n");
    // One line for the first installation, one for the same archive again and one for v2, which
    // used the installed script.
    EXPECT_EQ(readFile(state_ / "runs"), "v1\nv1\nv1\n");
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"renamed"});
}

// An archive file name is never an application's: the download has a private name, so an
// application may be called after its own archive, and an archive file that takes the agent's
// own names is refused before anything is locked or fetched.
TEST_F(Deploy, ArchiveFileNamesMeetNoNameOfTheTree) {
    serveApp("web.tar.gz", "web");
    // The application is named exactly like the archive file, so a download stored under its plain
    // name would stand where the application's directory has to go.
    auto outcome = deploy::Deploy("web", "t", "", base_ + "/files/web.tar.gz", "web.tar.gz");
    ASSERT_TRUE(outcome.installed.ok()) << errorText(outcome.installed) << "\n" << log();
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"web.tar.gz"});
    EXPECT_TRUE(fs::exists(appRoot_ / "web.tar.gz" / "install.sh"));

    for (const char* file : {".korvane-staging-foo.tar.gz", ".korvane-download-foo.tar.gz"}) {
        SCOPED_TRACE(file);
        // The application name is acceptable here; the refusal comes from the file name in the
        // URL.
        auto own = deploy::Deploy("myapp", "t", "", base_ + "/files/" + file, "foo.tar.gz");
        EXPECT_EQ(errorText(own.installed), std::string("unusable archive file name \"") + file +
                                                "\": names beginning with .korvane- are the agent's own");
    }
    // The file names would appear in the server's log if a request had been sent.
    EXPECT_EQ(requests().find(".korvane-"), std::string::npos) << requests();
}

// A download that would leave less than the reserve free on the root's file system is refused
// before its body, and leaves no archive file of any size.
TEST_F(Deploy, ADownloadThatWouldEatTheReserveIsRefusedAtOnce) {
    serveApp("big-1.tar.gz");
    const auto size = fs::file_size(served_ / "big-1.tar.gz");
    // The root has to exist before stat can tell which file system it is on.
    fs::create_directories(appRoot_);
    // The format %m prints the mount point, which the expected message names. Its closing line
    // break is cut off below.
    const std::string mount = runProcess({{"stat", "-c", "%m", appRoot_.string()}, StderrMode::Discard, {}}).output;
    // 2 to the power of 60 bytes is one EiB, far more than a test machine has free, so the check
    // fails whatever the state of the disk.
    const uint64_t reserve = uint64_t{1} << 60;
    auto outcome = deploy::fileDownload(base_ + "/files/big-1.tar.gz", "myapp", "demo", {appRoot_.string(), 60, reserve});
    const std::string expected = "download big-1.tar.gz: not enough space on " + mount.substr(0, mount.find('\n')) +
                                 ": " + std::to_string(size) + " bytes needed, ";
    // The message goes on with the number of free bytes, which changes between runs, so the fixed
    // start and the fixed end are compared separately.
    EXPECT_EQ(errorText(outcome.placed).substr(0, expected.size()), expected) << errorText(outcome.placed);
    EXPECT_NE(errorText(outcome.placed).find(" free, " + std::to_string(reserve) + " kept in reserve"), std::string::npos)
        << errorText(outcome.placed);
    EXPECT_EQ(rootEntries(), std::vector<std::string>{});

    // With the reserve at 0 the same download goes through.
    ASSERT_TRUE(deploy::fileDownload(base_ + "/files/big-1.tar.gz", "myapp", "demo", {appRoot_.string(), 60, 0}).placed.ok());
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"demo"});
}

TEST_F(Deploy, AFirstInstallationClearsWhatAKilledOneLeftAndAppearsWhole) {
    // An agent killed during the unpack leaves its staging directory with a partial tree, and
    // one killed during the download its private archive file.
    writeFile(appRoot_ / ".korvane-staging-demo" / "myapp" / "install.sh", "#!/bin/bash\nexit 9\n", 0755);
    // The private archive file is called .korvane-download- followed by the archive's name, so it
    // is the very file that this deployment is about to write.
    writeFile(appRoot_ / ".korvane-download-myapp-4.tar.gz", "half an archive");
    serveApp("myapp-4.tar.gz");
    // The leftover script ends with status 9, so the deployment would fail if the old staging tree
    // were used or mixed into the new one.
    auto outcome = deploy::Deploy("myapp", "t", "", base_ + "/files/myapp-4.tar.gz", "demo");
    ASSERT_TRUE(outcome.installed.ok()) << errorText(outcome.installed) << "\n" << log();
    // Both leftovers are gone as well, since they would be listed here.
    EXPECT_EQ(rootEntries(), std::vector<std::string>{"demo"});
    EXPECT_EQ(readFile(appRoot_ / "demo" / "app.yaml"), "port: 8080\n");

    // A directory of the archive's name that belongs to another application is not taken over.
    writeFile(appRoot_ / "myapp" / "own.txt", "another application\n");
    // The archive's directory is myapp, a name now taken in the root. Unpacking in a staging
    // directory lets the new application become second without touching it.
    ASSERT_TRUE(deploy::Deploy("myapp", "t", "", base_ + "/files/myapp-4.tar.gz", "second").installed.ok()) << log();
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{"demo", "myapp", "second"}));
    EXPECT_FALSE(fs::exists(appRoot_ / "myapp" / "install.sh"));
    EXPECT_TRUE(fs::exists(appRoot_ / "second" / "install.sh"));
}

TEST_F(Deploy, AnApplicationDirectoryLinkIsFollowedOnlyInsideTheRoot) {
    const std::string marker = (dir_ / "outside-ran").string();
    // A script outside the root that leaves a marker, so running it through a link would be
    // noticed.
    writeFile(dir_ / "outside" / "install.sh", "#!/bin/bash\ntouch " + marker + "\n", 0755);
    fs::create_directories(appRoot_);
    fs::create_symlink("../outside", appRoot_ / "planted");
    // One link is relative and the other absolute, because the two are resolved differently and
    // both have to be recognised as leading out.
    fs::create_symlink(dir_ / "outside", appRoot_ / "absolute");
    serveApp("myapp-5.tar.gz");
    for (const char* name : {"planted", "absolute"}) {
        SCOPED_TRACE(name);
        auto outcome = deploy::Deploy("myapp", "t", "", base_ + "/files/myapp-5.tar.gz", name);
        EXPECT_FALSE(outcome.installed.ok());
        EXPECT_NE(errorText(outcome.installed).find("symbolic link leads outside the application root"), std::string::npos)
            << errorText(outcome.installed);
    }
    EXPECT_FALSE(fs::exists(marker));
    // The outside directory still holds its one script, so nothing was unpacked through the links
    // either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outside"), fs::directory_iterator()), 1);

    // A link to another application below the root is no application of its own to upgrade: the
    // archive cannot be unpacked below it, and the other application's script does not run.
    ASSERT_TRUE(deploy::Deploy("myapp", "t", "", base_ + "/files/myapp-5.tar.gz", "real").installed.ok()) << log();
    // This link stays inside the root, so the check for links leading out does not stop it and
    // another rule has to.
    fs::create_symlink("real", appRoot_ / "alias");
    auto alias = deploy::Deploy("myapp", "t", "", base_ + "/files/myapp-5.tar.gz", "alias");
    EXPECT_EQ(errorText(alias.installed),
              "unpack myapp-5.tar.gz: " + appRoot_.string() + "/alias is not an application directory of its own");
    // The log is searched for the path of alias after the words of a starting script, so a start
    // under that name would be found.
    EXPECT_EQ(log().find(": Start Deploy:  " + (appRoot_ / "alias").string()), std::string::npos) << log();
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{"absolute", "alias", "planted", "real"}));
}

// An entry of another deployment's archive that lands in the root under this application's name
// while its first installation is staged is never replaced, nor run: the rename into place fails
// the deployment with its reason, and the staged tree goes.
TEST_F(Deploy, AFirstInstallationNeverLandsOnANameThatAppearedMeanwhile) {
    // The application that the planted link will point to; its script leaves a trace if it is run
    // by mistake.
    writeFile(appRoot_ / "beta" / "install.sh", "#!/bin/bash\ntouch \"$FAKE_SYSTEMD_STATE/beta-ran\"\n", 0755);
    fs::path src = dir_ / "src" / "alpha";
    writeFile(src / "myapp" / "install.sh", kInstallScript, 0755);
    runTool({"sh", "-c", "head -c 150000000 /dev/zero > myapp/zeros"}, src);  // a long unpack
    // install.sh is packed first, so it appears in the staging directory while the 150 MB of zeros
    // are still being written. The zeros compress well, so the download itself stays short.
    runTool({"tar", "-czf", (served_ / "alpha.tar.gz").string(), "myapp/install.sh", "myapp/zeros"}, src);

    // Written by the deployment thread and read after the join, so it needs no lock.
    std::optional<deploy::DeployOutcome> outcome;
    std::thread deployment([&] { outcome = deploy::Deploy("myapp", "t", "", base_ + "/files/alpha.tar.gz", "alpha"); });
    const fs::path staged = appRoot_ / ".korvane-staging-alpha" / "myapp" / "install.sh";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 5 ms until the staged script shows that the unpack is under way, for at most 60
    // seconds.
    while (!fs::exists(staged) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // This must not be an ASSERT: returning while the thread is still joinable would end the whole
    // program through std::terminate.
    EXPECT_TRUE(fs::exists(staged)) << "the first installation was not staged within 60 s";
    // The name alpha was free when the deployment began and is taken before its final rename, the
    // moment that this test is about.
    fs::create_symlink("beta", appRoot_ / "alpha");
    deployment.join();

    ASSERT_TRUE(outcome.has_value());
    // The rename has to refuse an existing target. Replacing it would lose the link, and going on
    // to install would run the script of beta.
    EXPECT_EQ(errorText(outcome->installed), "rename " + (appRoot_ / ".korvane-staging-alpha" / "myapp").string() + " " +
                                                 (appRoot_ / "alpha").string() + ": file exists");
    EXPECT_FALSE(fs::exists(state_ / "beta-ran"));
    // The staging directory is missing from the list, so the failed deployment cleaned up after
    // itself.
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{"alpha", "beta"}));
    EXPECT_TRUE(fs::is_symlink(appRoot_ / "alpha"));
}

TEST(RedirectTarget, BytesThatCannotStandInARequestLineAreEncodedAgain) {
    struct Case {
        std::string location, target;
    };
    // The path is decoded and then encoded where a byte needs it: %41 comes out as A, while a
    // space, control bytes, bytes outside ASCII, a percent sign and a question mark come out
    // encoded. The query is not touched, even when it is empty, and a URL without a path asks for
    // "/".
    const Case cases[] = {
        {"http://h/files/a%20b.zip", "/files/a%20b.zip"},
        {"http://h/files/my%41pp.zip", "/files/myApp.zip"},           // decoded where it may stand
        {"http://h/files/x%2Fy.zip", "/files/x/y.zip"},               // a decoded "/" splits the path
        {"http://h/files/%09%0D%0A%7F.zip", "/files/%09%0D%0A%7F.zip"},
        {"http://h/files/%C3%A9t%C3%A9.zip", "/files/%C3%A9t%C3%A9.zip"},
        {"http://h/files/100%25.zip", "/files/100%25.zip"},            // a literal "%" is no escape
        {"http://h/files/what%3F.zip?v=1", "/files/what%3F.zip?v=1"},  // nor a literal "?" a query
        {"http://h/files/%22%23%3C%3E%5C%5E%60%7B%7C%7D", "/files/%22%23%3C%3E%5C%5E%60%7B%7C%7D"},
        {"http://h/files/a+b;c=d@e:f!$&'()*,~", "/files/a+b;c=d@e:f!$&'()*,~"},
        {"http://h/files/a.zip?q=%20x&r=%C3%A9", "/files/a.zip?q=%20x&r=%C3%A9"},  // the query as written
        {"http://h/files/a.zip?", "/files/a.zip?"},
        {"http://h", "/"},
    };
    for (const Case& c : cases) {
        auto parts = parseUrl(c.location);
        ASSERT_TRUE(parts) << c.location << ": " << parts.error().message;
        // The false stands for a request sent straight to the server, which names just path and
        // query.
        EXPECT_EQ(deploy::redirectTarget(*parts, false), c.target) << c.location;
    }
    // A plain HTTP request through a proxy needs the whole URL in its request line, port included,
    // so that the proxy knows where to connect.
    auto proxied = parseUrl("http://h:8080/a%20b.zip?x").value();
    EXPECT_EQ(deploy::redirectTarget(proxied, true), "http://h:8080/a%20b.zip?x");
    auto secure = parseUrl("https://h/a%20b.zip").value();
    EXPECT_EQ(deploy::redirectTarget(secure, true), "/a%20b.zip");  // a tunnel takes the origin form
}

// tinyproxy on a port of its own; ready once it accepts connections.
class Tinyproxy {
public:
    // Writes the configuration before starting the process that reads it, then waits for the port
    // to open. When it does not open, the constructor still returns, so the test has to ask
    // accepting() itself.
    explicit Tinyproxy(const fs::path& dir) : port_(freeLoopbackPort()) {
        writeFile(dir / "tinyproxy.conf", "Port " + std::to_string(port_) +
                                              "\nListen 127.0.0.1\nAllow 127.0.0.1\nLogLevel Critical\n"
                                              "MaxClients 20\nUser root\nGroup root\n");
        // With -d tinyproxy stays in the foreground, so the pid that Background ends is that of
        // the proxy and not of a parent that has already left.
        process_ = std::make_unique<Background>(
            std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()});
        // 600 tries with 50 ms between them give the proxy about 30 seconds.
        for (int i = 0; i < 600 && !accepting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Opens a connection and closes it again without sending anything; a refused connection means
    // the proxy is not ready yet.
    bool accepting() const {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    int port_;
    // Ending the process is left to Background, whose destructor stops it when the Tinyproxy
    // object goes.
    std::unique_ptr<Background> process_;
};

TEST_F(Deploy, ThroughAnHttpProxyFromTheEnvironment) {
    // Declared outside the inner block, so the proxy outlives the variables that send requests to
    // it.
    Tinyproxy proxy(dir_);
    ASSERT_TRUE(proxy.accepting()) << "tinyproxy did not start";
    serveApp("myapp.tar.gz");
    {
        // The fixture sets the proxy variables to empty, so this value alone brings the proxy in.
        ScopedEnv httpProxy("HTTP_PROXY", proxy.url());
        // The chain makes three requests, /redirect/1, /redirect/0 and the file, and each has to
        // pass through the proxy.
        auto outcome = deploy::Deploy("myapp", "t", "", base_ + "/redirect/1/myapp.tar.gz", "viaproxy");
        ASSERT_TRUE(outcome.installed.ok()) << errorText(outcome.installed) << "\n" << log();
        ScopedEnv noProxy("no_proxy", "example.org, 127.0.0.1");
        ASSERT_TRUE(deploy::Deploy("myapp", "t", "", base_ + "/files/myapp.tar.gz", "direct").installed.ok());
    }
    std::string seen = requests();
    for (const char* path : {"/redirect/1/myapp.tar.gz via=1.1 ", "/redirect/0/myapp.tar.gz via=1.1 ",
                             "/files/myapp.tar.gz via=1.1 "})
        EXPECT_NE(seen.find(path), std::string::npos) << path << "\n" << seen;
    // An empty via at the end of the log means that the last request carried no mark of a proxy.
    EXPECT_TRUE(seen.ends_with("/files/myapp.tar.gz via=\n")) << seen;
}

TEST(Proxy, ChosenBySchemeUnlessNoProxyNamesTheHost) {
    auto url = [](const std::string& text) { return parseUrl(text).value(); };
    Environment env{{"HTTP_PROXY", "proxy:3128"},
                    {"http_proxy", "ignored:1"},
                    {"https_proxy", "http://secure:3129"},
                    {"NO_PROXY", "internal.example, .corp, 10.0.0.0/8, 192.168.1.5, host:8080, [::1]"}};
    struct Case {
        std::string url, proxy;
    };
    const Case cases[] = {
        {"http://a.example/x.tar", "http://proxy:3128"},
        {"https://a.example/x.tar", "http://secure:3129"},
        {"http://internal.example/x", ""},
        {"http://sub.internal.example/x", ""},
        {"http://notinternal.example/x", "http://proxy:3128"},
        {"http://corp/x", "http://proxy:3128"},
        {"http://a.corp/x", ""},
        {"http://10.1.2.3/x", ""},
        {"http://11.1.2.3/x", "http://proxy:3128"},
        {"http://192.168.1.5/x", ""},
        {"http://host:8080/x", ""},
        {"http://host:8081/x", "http://proxy:3128"},
        {"http://[::1]:80/x", ""},
        {"ftp://a.example/x", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(deploy::proxyFor(url(c.url), env), c.proxy) << c.url;
    // A single star exempts every host.
    EXPECT_EQ(deploy::proxyFor(url("http://a/x"), {{"http_proxy", "p:1"}, {"no_proxy", "*"}}), "");
    // A block with an unreadable prefix exempts nothing, rather than every address.
    EXPECT_EQ(deploy::proxyFor(url("http://10.1.2.3/x"), {{"http_proxy", "p:1"}, {"no_proxy", "10.0.0.0/x"}}),
              "http://p:1");
    // An address that brings its own scheme is passed on unchanged.
    EXPECT_EQ(deploy::proxyFor(url("http://a/x"), {{"http_proxy", "socks5h://p:1"}}), "socks5h://p:1");
}

}  // namespace
}  // namespace korvane
