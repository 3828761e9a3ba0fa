// Unpacking: archives made by the real tools, RAR samples, our own Snappy framing and RAR 5
// writers, and hostile archives that try to write outside the target directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <snappy.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <random>

#include "common/paths.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "worker/client/archive.hpp"
#include "worker/client/worker_run.hpp"
#include "worker/engine/engine.hpp"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using namespace korvane::test;

// ---------------------------------------------------------------------------------------------
// Writers for the formats no Debian tool makes

// The Snappy framing format: stream identifier, then one chunk per 64 KiB block, compressed
// when that is smaller.
std::string snappyFrame(const std::string& data) {
    // A chunk is one type byte, the body length as 24 bits with the low byte first, then the body.
    // The length leaves out the 4 header bytes.
    auto chunk = [](unsigned char type, const std::string& body) {
        std::string header(4, '\0');
        header[0] = static_cast<char>(type);
        // A full stored block has a body of 4 + 65536 = 65540 bytes, 0x010004, so its length bytes
        // are 04 00 01.
        for (int i = 0; i < 3; ++i) header[static_cast<size_t>(i + 1)] = static_cast<char>((body.size() >> (8 * i)) & 0xff);
        return header + body;
    };
    auto le32 = [](uint32_t v) {
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
        return out;
    };
    // The identifier chunk takes 4 + 6 = 10 bytes. The Snappy tests below cut and insert at offset
    // 10 because the first data chunk starts there.
    std::string out = chunk(0xff, "sNaPpY");
    // substr clamps at the end of the data, so the last block may be shorter than 64 KiB. Empty
    // data gives a stream of the identifier alone.
    for (size_t pos = 0; pos < data.size(); pos += 65536) {
        std::string block = data.substr(pos, 65536);
        std::string compressed;
        snappy::Compress(block.data(), block.size(), &compressed);
        // The checksum covers the uncompressed block for both chunk types, so it has to be taken
        // from block and not from compressed.
        std::string crc = le32(maskedCrc32c(block));
        // Both forms carry the 4 checksum bytes, so comparing the bare sizes is enough. A tie goes
        // to the stored form.
        out += compressed.size() < block.size() ? chunk(0x00, crc + compressed) : chunk(0x01, crc + block);
    }
    return out;
}

// The bitwise CRC-32 with the reflected polynomial, starting from all ones and inverted at the
// end. RAR 5 uses this one; it gives other values than the Castagnoli crc32c of the Snappy
// framing, so the two cannot be swapped.
uint32_t crc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    // Reading each byte as unsigned matters: a negative char would be sign-extended and flip the
    // upper 24 bits of the register too.
    for (unsigned char c : data) {
        crc ^= c;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

// RAR 5's variable-length integer: 7 bits a byte, lowest group first, with the high bit set while
// more bytes follow. 300 becomes ac 02: the low 7 bits are 0x2c, marked with 0x80, and 300 >> 7
// leaves 2.
std::string vint(uint64_t value) {
    std::string out;
    // The body runs at least once, so zero is written as a single 00 byte instead of nothing.
    do {
        auto byte = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
        // Tested after the shift, so the mark is set only when bits are left for another byte.
        if (value) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (value);
    return out;
}

// Fixed-width fields of the RAR 5 writer, which are the header and data checksums; its other
// numbers go through vint.
std::string le32(uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// One RAR 5 header block: CRC32 of what follows it, the size, then the fields.
std::string rar5Block(const std::string& fields) {
    // The size counts the fields only, neither itself nor the checksum, while the checksum covers
    // the size bytes as well. An entry's data lies after the block and is in neither.
    std::string sized = vint(fields.size()) + fields;
    return le32(crc32(sized)) + sized;
}

// One entry for rar5Stored. The mode is written to the archive unchanged and also decides between
// the directory and the file form, so it needs its type bits.
struct RarEntry {
    std::string name;
    std::string data;
    uint32_t mode;  // with the file type bits; a directory when S_ISDIR
};

// A RAR 5 archive of stored (uncompressed) entries made on a Unix host.
std::string rar5Stored(const std::vector<RarEntry>& entries) {
    // The explicit length keeps the signature's last byte, a NUL, which a plain string literal
    // would lose.
    std::string out("Rar!\x1a\x07\x01\x00", 8);
    out += rar5Block(vint(1) + vint(0) + vint(0));  // main header, no archive flags
    for (const RarEntry& entry : entries) {
        bool directory = S_ISDIR(entry.mode);
        // Header type 2 is a file entry, flag 0x0002 announces a data area, and the data size
        // follows because of that flag. Directories have an area of size 0.
        std::string fields = vint(2) + vint(0x0002) + vint(entry.data.size());
        fields += vint(directory ? 0x0001 : 0x0004);  // directory, or data CRC32 present
        // The unpacked size. It equals the data size written above because nothing is compressed.
        fields += vint(entry.data.size()) + vint(entry.mode);
        // Present exactly when flag 0x0004 was written above. If the two conditions differed, a
        // reader would take the following fields from the wrong offsets.
        if (!directory) fields += le32(crc32(entry.data));
        fields += vint(0) + vint(1) + vint(entry.name.size()) + entry.name;  // stored, Unix
        out += rar5Block(fields) + entry.data;
    }
    out += rar5Block(vint(5) + vint(0) + vint(0));  // end of archive
    return out;
}

// ---------------------------------------------------------------------------------------------

class Unpack : public ::testing::Test {
protected:
    // The umask is fixed first so that the trees made later do not depend on the caller's; 022
    // leaves the modes 0755 and 0640 that expectSourceTree checks unchanged.
    void SetUp() override {
        ::umask(022);
        // A fatal failure here leaves SetUp and keeps the test body from running, so nothing is
        // made under a directory that does not exist.
        ASSERT_TRUE(tmp_.made());
        // The target and the outside directory are siblings, so "../outside" seen from the target
        // names a real directory. HostileArchivesWriteNothingOutside depends on this layout.
        root_ = dir_ / "root";
        outside_ = dir_ / "outside";
        fs::create_directories(root_);
        fs::create_directories(outside_);
        writeFile(outside_ / "secret", "outside\n", 0600);
    }

    // Unpacks into root_ with descriptors opened anew on each call, so a test may delete and
    // recreate root_ in between. An empty result means success. The format follows from the file
    // name passed along, so tests must name their archives accordingly.
    MaybeError unpack(const fs::path& archive) {
        UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
        UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!file.valid() || !root.valid()) return Error{"cannot open test files"};
        MaybeError unpacked = unpackArchive(file.get(), archive.filename().string(), root.get());
        // A worker that broke down also yields an error, which would satisfy a test that expects a
        // refusal; this check makes such a run fail. The message is read only when the check
        // fails, and then there is an error to read it from.
        EXPECT_FALSE(unpacked && unpacked->kind == ErrorKind::WorkerFailed) << unpacked->message;
        return unpacked;
    }

    // The application tree the real tools pack: a script, a nested file, a link, an empty dir.
    void makeSourceTree() {
        // The tools run in dir_/src and pack "myapp", so the entry names start with myapp/ and
        // unpack to root_/myapp.
        fs::path app = dir_ / "src" / "myapp";
        writeFile(app / "install.sh", "#!/bin/bash\necho installed\n", 0755);
        writeFile(app / "conf" / "app.yaml", "port: 8080\n", 0640);
        fs::create_directories(app / "empty");
        // The link text is relative and expectSourceTree compares it literally, so unpacking has
        // to keep it as written.
        fs::create_symlink("install.sh", app / "run.sh");
    }

    // Checks contents, permissions, the empty directory and the link of the tree from
    // makeSourceTree; extra files are not noticed. Pass false for an archive packed without the
    // link. A failed ASSERT in here returns from this helper only, and the calling test goes on.
    void expectSourceTree(bool withSymlink = true) {
        fs::path app = root_ / "myapp";
        EXPECT_EQ(readFile(app / "install.sh"), "#!/bin/bash\necho installed\n");
        EXPECT_EQ(readFile(app / "conf" / "app.yaml"), "port: 8080\n");
        struct stat info {};
        ASSERT_EQ(::stat((app / "install.sh").c_str(), &info), 0);
        // 07777 strips the file type but keeps the setuid, setgid and sticky bits, so an
        // unexpected one of those fails the check too.
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat((app / "conf" / "app.yaml").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_TRUE(fs::is_directory(app / "empty"));
        if (withSymlink) {
            EXPECT_TRUE(fs::is_symlink(app / "run.sh"));
            EXPECT_EQ(fs::read_symlink(app / "run.sh"), "install.sh");
        }
    }

    // Nothing but the planted file lies outside the target, and it is untouched.
    void expectOutsideUntouched() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(outside_)) names.push_back(entry.path().filename());
        // Comparing the whole listing, not just looking for one name, catches a stray file
        // whatever it is called.
        EXPECT_EQ(names, std::vector<std::string>{"secret"});
        EXPECT_EQ(readFile(outside_ / "secret"), "outside\n");
        struct stat info {};
        ASSERT_EQ(::stat((outside_ / "secret").c_str(), &info), 0);
        // A hard link made inside the target would leave the name and contents here as they were,
        // but raise the link count to 2.
        EXPECT_EQ(info.st_nlink, 1u);
    }

    // Must stay declared before dir_: members are initialised in declaration order, and dir_ is
    // bound from tmp_.
    TempDir tmp_{"archive"};
    const fs::path& dir_ = tmp_.path();
    fs::path root_, outside_;
};

TEST(ArchiveFormat, FollowsTheEndOfTheNameInOrder) {
    struct Case {
        const char* name;
        std::optional<ArchiveFormat> format;
    };
    // The refused names mark the limits: compression without a tar suffix is no archive, case
    // counts, the suffix must come last, and "tar" without its dot does not match. Dots earlier in
    // the name, as in "a-1.2.tgz", do no harm.
    const Case cases[] = {
        {"a.tar.bz2", ArchiveFormat::TarBzip2}, {"a.tbz2", ArchiveFormat::TarBzip2},
        {"a.tar.gz", ArchiveFormat::TarGzip},   {"a-1.2.tgz", ArchiveFormat::TarGzip},
        {"a.tar.lz4", ArchiveFormat::TarLz4},   {"a.tlz4", ArchiveFormat::TarLz4},
        {"a.tar.sz", ArchiveFormat::TarSnappy}, {"a.tsz", ArchiveFormat::TarSnappy},
        {"a.tar.xz", ArchiveFormat::TarXz},     {"a.txz", ArchiveFormat::TarXz},
        {"a.rar", ArchiveFormat::Rar},          {"a.tar", ArchiveFormat::Tar},
        {"a.zip", ArchiveFormat::Zip},          {"a.gz", std::nullopt},
        {"a.xz", std::nullopt},                 {"a.TAR.GZ", std::nullopt},
        {"a.tar.gz.txt", std::nullopt},         {"tar", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(archiveFormatFor(c.name), c.format) << c.name;
}

// Ties crc32c to the published check value for the digits 1 to 9. The Snappy tests build their
// streams with maskedCrc32c, so they would not by themselves show that a checksum differs from the
// standard one.
TEST(Crc32c, MatchesTheCastagnoliCheckValue) {
    EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
    EXPECT_EQ(crc32c(""), 0u);
}

TEST_F(Unpack, ArchivesMadeByTheRealTools) {
    makeSourceTree();
    struct Case {
        std::string name;
        std::vector<std::string> argv;
    };
    // "OUT" stands for the archive path, filled in below once it is known. zip needs -y to store
    // the symbolic link as a link; without it the target's contents would be packed and the link
    // check would fail.
    const std::vector<Case> cases = {
        {"app.tar", {"tar", "-cf", "OUT", "myapp"}},
        {"app.tar.gz", {"tar", "-czf", "OUT", "myapp"}},
        {"app.tgz", {"tar", "-czf", "OUT", "myapp"}},
        {"app.tar.bz2", {"tar", "-cjf", "OUT", "myapp"}},
        {"app.tar.xz", {"tar", "-cJf", "OUT", "myapp"}},
        {"app.tar.lz4", {"tar", "-I", "lz4", "-cf", "OUT", "myapp"}},
        {"app.zip", {"zip", "-q", "-r", "-y", "OUT", "myapp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path archive = dir_ / c.name;
        std::vector<std::string> argv = c.argv;
        for (auto& arg : argv)
            if (arg == "OUT") arg = archive.string();
        runTool(argv, dir_ / "src");
        MaybeError err = unpack(archive);
        ASSERT_FALSE(err) << err->message;
        expectSourceTree();
        // The next case unpacks the same names, and files that exist are refused, so the tree has
        // to go first.
        fs::remove_all(root_ / "myapp");
    }
}

// What the unpack reports is on the disk: the target's file system is synced before the result
// (seen from outside, in the worker's system calls), and an unpack confined to one directory that
// fails takes back what it created.
TEST_F(Unpack, WhatIsWrittenIsSyncedAndAFailedConfinedUnpackIsTakenBack) {
    makeSourceTree();
    runTool({"tar", "-czf", (dir_ / "app.tar.gz").string(), "myapp"}, dir_ / "src");
#if defined(__arm__)
    // Under user-mode emulation strace would see the emulator's calls, not the worker's.
    ASSERT_FALSE(unpack(dir_ / "app.tar.gz"));
#else
    const WorkerSettings saved = workerSettings();
    const fs::path trace = dir_ / "trace.txt";
    WorkerSettings traced = saved;
    // The worker path is pointed at a shell script that runs the real worker under strace with the
    // same arguments. With -y strace prints the path behind each descriptor, which the check below
    // looks for.
    traced.path = (dir_ / "traced-worker").string();
    // LeakSanitizer cannot run in a traced process: a sanitizer build's worker goes without it here.
    writeFile(traced.path, "#!/bin/sh\nASAN_OPTIONS=detect_leaks=0 exec /usr/bin/strace -f -qq -y -e trace=fsync,syncfs -o " + trace.string() + " " +
                               saved.path + " \"$@\"\n", 0755);
    setWorkerSettings(traced);
    MaybeError err = unpack(dir_ / "app.tar.gz");
    // Restored before the assertion, because a failing ASSERT leaves the test and later tests
    // would then still start the traced worker.
    setWorkerSettings(saved);
    ASSERT_FALSE(err) << err->message;
    const std::string synced = readFile(trace);
    // Matches the descriptor number, the path and the result, so a sync of another directory or a
    // failed one does not count. A change in which descriptor the worker holds the target under
    // also needs a change here.
    EXPECT_NE(synced.find("syncfs(4<" + root_.string() + ">) = 0"), std::string::npos) << synced;
#endif
    expectSourceTree();

    // Confined to myapp/, over the tree now there: new entries first, then one that exists.
    fs::path src = dir_ / "src2";
    writeFile(src / "myapp" / "new" / "deeper" / "file.txt", "new\n");
    writeFile(src / "myapp" / "install.sh", "newer\n");
    // The order of the arguments is the order in the archive: myapp/new is created before
    // install.sh collides, so there is something to take back.
    runTool({"tar", "-czf", (dir_ / "upgrade.tar.gz").string(), "myapp/new", "myapp/install.sh"}, src);
    UniqueFd file(::open((dir_ / "upgrade.tar.gz").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd root(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    MaybeError failed = unpackArchive(file.get(), "upgrade.tar.gz", root.get(), UnpackRules{"myapp", true, ""});
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->message, "\"myapp/install.sh\": exists already");
    // Only what this unpack created is removed. The check after it shows that the older tree,
    // including the old install.sh, survives.
    EXPECT_FALSE(fs::exists(root_ / "myapp" / "new"));
    expectSourceTree();

    // An entry beside the one directory fails before anything is written.
    MaybeError beside = unpackArchive(file.get(), "upgrade.tar.gz", root.get(), UnpackRules{"other", true, ""});
    ASSERT_TRUE(beside);
    // The archive's first entry is already refused. tar writes directory names with a trailing
    // slash, hence "myapp/new/".
    EXPECT_EQ(beside->message, "\"myapp/new/\": lies outside other/");
}

TEST_F(Unpack, HardLinksOfATarArchiveStayLinks) {
    writeFile(dir_ / "src" / "myapp" / "bin", "binary\n", 0755);
    fs::create_hard_link(dir_ / "src" / "myapp" / "bin", dir_ / "src" / "myapp" / "bin2");
    runTool({"tar", "-czf", (dir_ / "app.tar.gz").string(), "myapp"}, dir_ / "src");
    ASSERT_FALSE(unpack(dir_ / "app.tar.gz"));
    struct stat first {}, second {};
    ASSERT_EQ(::stat((root_ / "myapp" / "bin").c_str(), &first), 0);
    ASSERT_EQ(::stat((root_ / "myapp" / "bin2").c_str(), &second), 0);
    // Equal contents would also result from two copies; the same inode number shows that both
    // names are one file.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(readFile(root_ / "myapp" / "bin2"), "binary\n");
}

TEST_F(Unpack, SnappyFramedTarAcrossManyChunks) {
    makeSourceTree();
    // Random bytes do not compress (stored chunks), repeated text does (compressed chunks).
    std::mt19937 random(7);
    // 200000 bytes cover at least two whole 64 KiB blocks wherever tar places them, so some chunks
    // are pure noise and stay stored. The fixed seed gives the same bytes on every run.
    std::string noise(200000, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string text;
    while (text.size() < 300000) text += "line of configuration text\n";
    writeFile(dir_ / "src" / "myapp" / "noise.bin", noise);
    writeFile(dir_ / "src" / "myapp" / "text.txt", text);
    runTool({"tar", "-cf", (dir_ / "app.tar").string(), "myapp"}, dir_ / "src");
    std::string framed = snappyFrame(readFile(dir_ / "app.tar"));
    // Both suffixes name the same format, so the same bytes must unpack under either.
    for (const char* name : {"app.tar.sz", "app.tsz"}) {
        SCOPED_TRACE(name);
        writeFile(dir_ / name, framed);
        MaybeError err = unpack(dir_ / name);
        ASSERT_FALSE(err) << err->message;
        expectSourceTree();
        EXPECT_EQ(readFile(root_ / "myapp" / "noise.bin"), noise);
        EXPECT_EQ(readFile(root_ / "myapp" / "text.txt"), text);
        fs::remove_all(root_ / "myapp");
    }
}

TEST_F(Unpack, SnappyStreamsThatAreDamagedFail) {
    makeSourceTree();
    runTool({"tar", "-cf", (dir_ / "app.tar").string(), "myapp"}, dir_ / "src");
    std::string good = snappyFrame(readFile(dir_ / "app.tar"));
    std::string badCrc = good;
    // 10 identifier bytes and the 4-byte chunk header come first, so offset 14 is the lowest
    // checksum byte. One flipped bit is enough for a mismatch.
    badCrc[14] = static_cast<char>(badCrc[14] ^ 0x01);  // first data chunk's checksum
    std::string reserved = good;
    // A whole chunk of the reserved type 0x02 with a one-byte body, placed right after the
    // identifier. The length 5 is given because the bytes contain NULs.
    reserved.insert(10, std::string("\x02\x01\x00\x00X", 5));
    struct Case {
        const char* what;
        std::string stream;
        const char* error;
    };
    // Cutting 7 bytes ends the stream inside the last chunk, whose header still announces the full
    // length. Dropping the first 10 bytes removes just the identifier.
    const Case cases[] = {
        {"checksum", badCrc, "checksum mismatch"},
        {"no identifier", good.substr(10), "does not start with its identifier"},
        {"truncated", good.substr(0, good.size() - 7), "unexpected end of stream"},
        {"unskippable chunk", reserved, "unskippable chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir_ / "bad.tar.sz", c.stream);
        MaybeError err = unpack(dir_ / "bad.tar.sz");
        ASSERT_TRUE(err);
        EXPECT_NE(err->message.find(c.error), std::string::npos) << err->message;
        // A damaged stream may have written entries before the error, and leftovers could make the
        // next case fail for another reason. Removing a missing tree is no error.
        fs::remove_all(root_ / "myapp");
    }
    // Padding and skippable chunks are passed over.
    std::string padded = good;
    // Two chunks of 4 + 3 and 4 + 1 bytes, 12 in all: padding of type 0xfe and a skippable one of
    // type 0x80.
    padded.insert(10, std::string("\xfe\x03\x00\x00...\x80\x01\x00\x00Z", 12));
    writeFile(dir_ / "padded.tar.sz", padded);
    EXPECT_FALSE(unpack(dir_ / "padded.tar.sz"));
}

TEST_F(Unpack, RarSamplesOfBothGenerations) {
    const fs::path samples = KORVANE_RAR_FIXTURES;
    // Stops with a clear message when the samples are not in place, instead of letting the unpacks
    // below fail for an unclear reason.
    ASSERT_TRUE(fs::exists(samples / "test_read_format_rar.rar")) << "RAR samples missing in " << samples;

    ASSERT_FALSE(unpack(samples / "test_read_format_rar.rar"));
    EXPECT_EQ(readFile(root_ / "test.txt"), "test text document\r\n");
    EXPECT_EQ(readFile(root_ / "testdir" / "test.txt"), "test text document\r\n");
    EXPECT_TRUE(fs::is_symlink(root_ / "testlink"));
    EXPECT_TRUE(fs::is_directory(root_ / "testemptydir"));

    // The target is emptied once here; the samples after this point share it, so their entry names
    // must not collide.
    fs::remove_all(root_);
    fs::create_directories(root_);
    ASSERT_FALSE(unpack(samples / "test_read_format_rar5_multiple_files.rar"));
    for (const char* name : {"test1.bin", "test2.bin", "test3.bin", "test4.bin"})
        EXPECT_EQ(fs::file_size(root_ / name), 4096u) << name;

    ASSERT_FALSE(unpack(samples / "test_read_format_rar5_compressed.rar"));
    EXPECT_EQ(fs::file_size(root_ / "test.bin"), 1200u);

    ASSERT_FALSE(unpack(samples / "test_read_format_rar5_symlink.rar"));
    EXPECT_TRUE(fs::is_symlink(root_ / "symlink.txt"));
    EXPECT_EQ(fs::read_symlink(root_ / "symlink.txt"), "file.txt");

    // Only success is checked for this sample, not the names it produces.
    MaybeError err = unpack(samples / "test_read_format_rar_unicode.rar");
    EXPECT_FALSE(err) << err->message;
}

TEST_F(Unpack, ApplicationInRar5Form) {
    // The type bits matter: without S_IFDIR an entry would be written as an empty file. There is
    // no entry for run.sh, so the tree is checked without the link.
    std::string archive = rar5Stored({
        {"myapp", "", S_IFDIR | 0755},
        {"myapp/install.sh", "#!/bin/bash\necho installed\n", S_IFREG | 0755},
        {"myapp/conf", "", S_IFDIR | 0755},
        {"myapp/conf/app.yaml", "port: 8080\n", S_IFREG | 0640},
        {"myapp/empty", "", S_IFDIR | 0755},
    });
    writeFile(dir_ / "app.rar", archive);
    MaybeError err = unpack(dir_ / "app.rar");
    ASSERT_FALSE(err) << err->message;
    expectSourceTree(false);
}

TEST_F(Unpack, HostileArchivesWriteNothingOutside) {
    // Python's tarfile and zipfile write any name they are given.
    const std::string script = R"(
import io, sys, tarfile, zipfile
kind, out, outside = sys.argv[1], sys.argv[2], sys.argv[3]
def add(t, name, data=b"evil\n", **kw):
    info = tarfile.TarInfo(name)
    for k, v in kw.items(): setattr(info, k, v)
    info.size = len(data) if info.type == tarfile.REGTYPE else 0
    t.addfile(info, io.BytesIO(data) if info.type == tarfile.REGTYPE else None)
if kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("myapp/ok.txt", "ok\n")
        z.writestr("../outside/evil", "evil\n")
else:
    with tarfile.open(out, "w:gz") as t:
        add(t, "myapp/ok.txt", b"ok\n")
        if kind == "dotdot": add(t, "myapp/../../outside/evil")
        if kind == "absolute": add(t, outside + "/evil")
        if kind == "symlink":
            add(t, "myapp/link", type=tarfile.SYMTYPE, linkname=outside)
            add(t, "myapp/link/evil")
        if kind == "symlinkdir":
            add(t, "myapp/up", type=tarfile.SYMTYPE, linkname="..")
            add(t, "myapp/up/up/outside/evil")
        if kind == "hardlink": add(t, "myapp/secret", type=tarfile.LNKTYPE, linkname=outside + "/secret")
        if kind == "hardlinkdotdot": add(t, "myapp/secret", type=tarfile.LNKTYPE, linkname="../outside/secret")
)";
    // Two ways out are covered: names that lead outside directly or through a link made by an
    // earlier entry, and hard links that would pull the outside file in. For "dotdot",
    // myapp/../../outside/evil climbs from the target to its parent and ends in outside_.
    for (std::string kind : {"zip", "dotdot", "absolute", "symlink", "symlinkdir", "hardlink", "hardlinkdotdot"}) {
        SCOPED_TRACE(kind);
        // The suffix selects the format, so the zip kind needs a name of its own.
        fs::path archive = dir_ / (kind == "zip" ? "evil.zip" : "evil.tar.gz");
        runTool({"/usr/bin/python3", "-c", script, kind, archive.string(), outside_.string()});
        EXPECT_TRUE(unpack(archive));
        expectOutsideUntouched();
        EXPECT_EQ(readFile(root_ / "myapp" / "ok.txt"), "ok\n");  // what came before the bad entry stays
        fs::remove_all(root_ / "myapp");
    }
}

TEST_F(Unpack, NothingThatExistsIsOverwritten) {
    makeSourceTree();
    runTool({"tar", "-czf", (dir_ / "app.tar.gz").string(), "myapp"}, dir_ / "src");
    // The target already holds myapp/ with a different install.sh, whose old text must still be
    // there after the failed unpack.
    fs::create_directories(root_ / "myapp");
    writeFile(root_ / "myapp" / "install.sh", "old script\n");
    MaybeError err = unpack(dir_ / "app.tar.gz");
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("exists already"), std::string::npos) << err->message;
    EXPECT_EQ(readFile(root_ / "myapp" / "install.sh"), "old script\n");
}

TEST_F(Unpack, NamesThatAreNotArchivesFail) {
    runTool({"sh", "-c", "echo data | gzip > " + (dir_ / "app.gz").string()});
    writeFile(dir_ / "app.txt", "text\n");
    writeFile(dir_ / "broken.tar.gz", "not gzip at all");
    // The first two fail by name, even though app.gz is valid gzip data; the third has an accepted
    // name but contents that are not gzip. None may leave anything in the target.
    for (const char* name : {"app.gz", "app.txt", "broken.tar.gz"}) {
        EXPECT_TRUE(unpack(dir_ / name)) << name;
    }
    EXPECT_TRUE(fs::is_empty(root_));
}

// Sizes and offsets past 4 GiB in 64-bit arithmetic, on 32-bit boards too: a sparse entry
// whose data lies beyond 4 GiB, packed by the real tar in both of its sparse formats.
TEST_F(Unpack, SparseEntryLargerThan4GiBKeepsItsSizeAndData) {
    // int64_t{5} makes the shift 64 bits wide; in a 32-bit int it would overflow. The size is
    // 5368709243, which cut to 32 bits would read 1073741947.
    const int64_t size = (int64_t{5} << 30) + 123;
    // 4294967303, which cut to 32 bits would be 7, so data written at a truncated offset would be
    // missing from here.
    const int64_t far = (int64_t{4} << 30) + 7;
    fs::create_directories(dir_ / "src" / "myapp");
    {
        // The inner scope closes the descriptor before tar reads the file. The two writes leave a
        // hole between them, and ftruncate adds another up to the full size.
        UniqueFd file(::open((dir_ / "src" / "myapp" / "model.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::pwrite(file.get(), "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(file.get(), "past 4 GiB", 10, static_cast<off_t>(far)), 10);
        ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(size)), 0);
    }
    for (const char* format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        const fs::path archive = dir_ / (std::string(format) + ".tar");
        runTool({"tar", "--sparse", std::string("--format=") + format, "-cf", archive.string(), "myapp"}, dir_ / "src");
        // An archive below 1 MiB shows that tar really stored the holes as a map; otherwise the
        // test would unpack an ordinary large file.
        ASSERT_LT(fs::file_size(archive), 1u << 20);
        MaybeError err = unpack(archive);
        ASSERT_FALSE(err) << err->message;

        UniqueFd out(::open((root_ / "myapp" / "model.bin").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(out.valid());
        struct stat info {};
        ASSERT_EQ(::fstat(out.get(), &info), 0);
        EXPECT_EQ(static_cast<int64_t>(info.st_size), size);
        // st_blocks counts units of 512 bytes, so this measures the space in use, while st_size
        // above gives the logical length.
        EXPECT_LT(static_cast<int64_t>(info.st_blocks) * 512, int64_t{1} << 20);  // the holes stay holes
        char buffer[16] = {};
        ASSERT_EQ(::pread(out.get(), buffer, 10, static_cast<off_t>(far)), 10);
        EXPECT_EQ(std::string(buffer, 10), "past 4 GiB");
        ASSERT_EQ(::pread(out.get(), buffer, 4, 0), 4);
        EXPECT_EQ(std::string(buffer, 4), "head");
        fs::remove_all(root_ / "myapp");
    }
}

// Every chunk after an odd-sized skippable one starts at an odd offset of the decoder's
// buffer; lengths and checksums are read byte by byte, wherever they lie.
TEST_F(Unpack, SnappyChunksAtOddOffsets) {
    makeSourceTree();
    // More than two 64 KiB blocks of repeated text, so the stream has several data chunks and the
    // text in them compresses.
    std::string text;
    while (text.size() < 150000) text += "odd offsets\n";
    writeFile(dir_ / "src" / "myapp" / "text.txt", text);
    runTool({"tar", "-cf", (dir_ / "app.tar").string(), "myapp"}, dir_ / "src");
    const std::string framed = snappyFrame(readFile(dir_ / "app.tar"));
    const std::string identifier = framed.substr(0, 10);
    // One body byte makes this chunk 5 bytes long, so after the 10-byte identifier the next chunk
    // starts at offset 15 of the stream. The length 4 keeps the NULs of the header.
    const std::string padding = std::string("\xfe\x01\x00\x00", 4) + "x";
    const std::string skippable = std::string("\x80\x03\x00\x00", 4) + "abc";
    writeFile(dir_ / "app.tar.sz", identifier + padding + skippable + framed.substr(10));
    MaybeError err = unpack(dir_ / "app.tar.sz");
    ASSERT_FALSE(err) << err->message;
    expectSourceTree();
    EXPECT_EQ(readFile(root_ / "myapp" / "text.txt"), text);
}

}  // namespace
}  // namespace korvane
