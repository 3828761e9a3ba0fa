#include "worker/engine/engine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <locale.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <snappy.h>

#include "common/paths.hpp"
#include "common/text.hpp"

namespace korvane {

// ---------------------------------------------------------------------------------------------
// CRC-32C and the Snappy framing format

namespace {

constexpr std::array<uint32_t, 256> makeCrc32cTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t crc = i;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
        table[i] = crc;
    }
    return table;
}

constexpr auto kCrc32cTable = makeCrc32cTable();

constexpr size_t kMaxSnappyBlock = 65536;
constexpr unsigned char kChunkCompressed = 0x00;
constexpr unsigned char kChunkUncompressed = 0x01;
constexpr unsigned char kChunkPadding = 0xfe;
constexpr unsigned char kChunkStreamIdentifier = 0xff;
constexpr std::string_view kStreamIdentifier = "sNaPpY";

uint32_t littleEndian32(std::string_view bytes) {
    auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
}

Error snappyError(std::string_view what) { return Error{"snappy: " + std::string(what)}; }

}  // namespace

uint32_t crc32c(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : data) crc = kCrc32cTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t maskedCrc32c(std::string_view data) {
    uint32_t crc = crc32c(data);
    return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

Expected<bool> SnappyFrameDecoder::fill(size_t wanted) {
    input_.erase(0, inputPos_);
    inputPos_ = 0;
    while (input_.size() < wanted) {
        size_t used = input_.size();
        size_t room = std::max<size_t>(wanted - used, 128 * 1024);
        input_.resize(used + room);
        ssize_t n = ::read(fd_, input_.data() + used, room);
        int err = errno;
        input_.resize(used + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n == 0) return false;
        if (n < 0 && err != EINTR) return Error{"read archive: " + errnoText(err)};
    }
    return true;
}

Expected<std::string_view> SnappyFrameDecoder::take(size_t count) {
    if (input_.size() - inputPos_ < count) {
        auto enough = fill(count);
        if (!enough) return enough.error();
        if (!*enough) return snappyError("unexpected end of stream");
    }
    std::string_view bytes(input_.data() + inputPos_, count);
    inputPos_ += count;
    return bytes;
}

MaybeError SnappyFrameDecoder::skip(size_t count) {
    while (count > 0) {
        size_t piece = std::min<size_t>(count, 128 * 1024);
        auto bytes = take(piece);
        if (!bytes) return bytes.error();
        count -= piece;
    }
    return std::nullopt;
}

Expected<std::string_view> SnappyFrameDecoder::next() {
    for (;;) {
        if (input_.size() - inputPos_ < 4) {
            auto enough = fill(4);
            if (!enough) return enough.error();
            if (!*enough) {
                if (input_.size() == inputPos_) return std::string_view{};  // ends between chunks
                return snappyError("unexpected end of stream");
            }
        }
        auto header = take(4);
        if (!header) return header.error();
        auto type = static_cast<unsigned char>((*header)[0]);
        size_t length = littleEndian32(*header) >> 8;

        if (type == kChunkStreamIdentifier) {
            auto body = take(length);
            if (!body) return body.error();
            if (*body != kStreamIdentifier) return snappyError("bad stream identifier");
            sawIdentifier_ = true;
            continue;
        }
        if (!sawIdentifier_) return snappyError("stream does not start with its identifier");
        if (type >= 0x80 || type == kChunkPadding) {
            if (auto err = skip(length)) return *err;
            continue;
        }
        if (type != kChunkCompressed && type != kChunkUncompressed)
            return snappyError("unskippable chunk of unknown type");
        if (length < 4 || length > snappy::MaxCompressedLength(kMaxSnappyBlock) + 4)
            return snappyError("bad chunk length");

        auto body = take(length);
        if (!body) return body.error();
        uint32_t expectedCrc = littleEndian32(*body);
        std::string_view payload = body->substr(4);
        std::string_view data;
        if (type == kChunkCompressed) {
            size_t size = 0;
            if (!snappy::GetUncompressedLength(payload.data(), payload.size(), &size) || size > kMaxSnappyBlock)
                return snappyError("corrupt compressed chunk");
            decoded_.resize(size);
            if (!snappy::RawUncompress(payload.data(), payload.size(), decoded_.data()))
                return snappyError("corrupt compressed chunk");
            data = decoded_;
        } else {
            if (payload.size() > kMaxSnappyBlock) return snappyError("bad chunk length");
            data = payload;
        }
        if (maskedCrc32c(data) != expectedCrc) return snappyError("checksum mismatch");
        if (!data.empty()) return data;
    }
}

// ---------------------------------------------------------------------------------------------
// Extraction

namespace {

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using Components = std::vector<std::string>;

constexpr mode_t kDirectoryMode = 0755;

std::string archiveError(archive* a) {
    const char* text = archive_error_string(a);
    return text ? text : "unknown archive error";
}

Error entryError(std::string_view path, std::string_view what) {
    return Error{"\"" + std::string(path) + "\": " + std::string(what)};
}

// An entry whose target is there already: nothing that exists is overwritten.
Error existsError(std::string_view path, std::string_view what = "exists already") {
    Error err = entryError(path, what);
    err.kind = ErrorKind::Exists;
    return err;
}

// The path's components below the target directory. "." and empty components (from "./x"
// or "a//b") add nothing; ".." and absolute paths would leave the target and are refused.
Expected<Components> entryComponents(std::string_view path) {
    if (path.empty()) return entryError(path, "empty path");
    if (path.front() == '/') return entryError(path, "absolute path");
    Components components;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        std::string_view component = path.substr(start, slash - start);
        if (component == "..") return entryError(path, "path leads outside the target directory");
        if (!component.empty() && component != ".") components.emplace_back(component);
        start = slash + 1;
    }
    return components;
}

// What one unpack created below its target, in order, so that a failed unpack can take it away
// again. Kept only for an unpack that may be undone; it grows with the archive's entries, bounded
// by the worker's address-space limit (an archive past it kills the worker, and its command fails).
struct Changes {
    struct Created {
        Components components;
        bool directory;
    };
    bool recording = false;
    std::vector<Created> created;

    void made(const Components& components, size_t count, bool directory) {
        if (!recording) return;
        created.push_back({Components(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(count)),
                           directory});
    }
};

// Opens the directory that holds the last component, walking from the target one component
// at a time with O_NOFOLLOW: a symbolic link (or a file) on the way fails the walk instead of
// leading elsewhere. Missing directories are made (and noted in changes) when changes is given.
Expected<UniqueFd> openParent(int rootFd, std::string_view path, const Components& components, Changes* changes) {
    int first = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
    if (first < 0) return entryError(path, "dup: " + errnoText(errno));
    UniqueFd current(first);
    for (size_t i = 0; i + 1 < components.size(); ++i) {
        const char* name = components[i].c_str();
        if (changes != nullptr) {
            if (::mkdirat(current.get(), name, kDirectoryMode) == 0) changes->made(components, i + 1, true);
            else if (errno != EEXIST) return entryError(path, "mkdir " + components[i] + ": " + errnoText(errno));
        }
        int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return entryError(path, "leads through " + components[i] + ", which is not a directory");
            return entryError(path, "open " + components[i] + ": " + errnoText(errno));
        }
        current.reset(next);
    }
    return current;
}

// An entry being made: its place below the target and where its record of changes goes.
struct NewEntry {
    int parentFd;
    std::string_view path;
    const Components& components;
    Changes& changes;

    const std::string& name() const { return components.back(); }
    void made(bool directory) const { changes.made(components, components.size(), directory); }
};

MaybeError makeDirectoryEntry(const NewEntry& e) {
    if (::mkdirat(e.parentFd, e.name().c_str(), kDirectoryMode) == 0) {
        e.made(true);
        return std::nullopt;
    }
    if (errno != EEXIST) return entryError(e.path, "mkdir: " + errnoText(errno));
    struct stat info {};
    if (::fstatat(e.parentFd, e.name().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
        return std::nullopt;
    return existsError(e.path, "exists already and is not a directory");
}

// Copies the entry's data block by block at the offsets the archive gives, so holes of a
// sparse entry stay holes and nothing is held beyond one block.
MaybeError copyEntryData(archive* a, archive_entry* entry, int fd, std::string_view path) {
    int64_t end = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return entryError(path, archiveError(a));
        if (int err = writeFullyAt(fd, std::string_view(static_cast<const char*>(block), size), offset))
            return entryError(path, "write: " + errnoText(err));
        end = std::max<int64_t>(end, offset + static_cast<int64_t>(size));
    }
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > end &&
        ::ftruncate(fd, static_cast<off_t>(archive_entry_size(entry))) != 0)
        return entryError(path, "truncate: " + errnoText(errno));
    return std::nullopt;
}

MaybeError makeFileEntry(archive* a, archive_entry* entry, const NewEntry& e) {
    int fd = ::openat(e.parentFd, e.name().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return existsError(e.path);
        return entryError(e.path, "create: " + errnoText(errno));
    }
    e.made(false);
    UniqueFd file(fd);
    if (auto err = copyEntryData(a, entry, file.get(), e.path)) return err;
    // Stored bits exactly, not reduced by the umask; no set-id or sticky bits from an archive.
    if (::fchmod(file.get(), archive_entry_perm(entry) & 0777) != 0)
        return entryError(e.path, "chmod: " + errnoText(errno));
    return std::nullopt;
}

MaybeError makeSymlinkEntry(archive_entry* entry, const NewEntry& e) {
    const char* target = archive_entry_symlink(entry);
    if (target == nullptr) target = archive_entry_symlink_utf8(entry);
    if (target == nullptr) return entryError(e.path, "symbolic link without a target");
    if (::symlinkat(target, e.parentFd, e.name().c_str()) == 0) {
        e.made(false);
        return std::nullopt;
    }
    if (errno == EEXIST) return existsError(e.path);
    return entryError(e.path, "symlink: " + errnoText(errno));
}

// The target's first component when the rules confine the unpack to one directory; an entry
// elsewhere is refused before anything is written.
MaybeError checkWithin(const Components& components, std::string_view path, const UnpackRules& rules) {
    if (rules.within.empty() || (!components.empty() && components.front() == rules.within)) return std::nullopt;
    return entryError(path, "lies outside " + rules.within + "/");
}

// Where an entry that checkWithin let through goes in the target.
void placeWithin(Components& components, const UnpackRules& rules) {
    if (!rules.within.empty() && !rules.writtenAs.empty()) components.front() = rules.writtenAs;
}

// The link's target is an entry of the same archive, so it is checked and walked to like
// any entry path: a target outside the directory cannot be named.
MaybeError makeHardlinkEntry(const char* target, int rootFd, const NewEntry& e, const UnpackRules& rules) {
    auto targetComponents = entryComponents(target);
    if (!targetComponents) return entryError(e.path, "hard link to " + targetComponents.error().message);
    if (targetComponents->empty()) return entryError(e.path, "hard link to the target directory itself");
    if (auto err = checkWithin(*targetComponents, target, rules)) return entryError(e.path, "hard link to " + err->message);
    placeWithin(*targetComponents, rules);
    auto targetParent = openParent(rootFd, target, *targetComponents, nullptr);
    if (!targetParent) return entryError(e.path, "hard link to " + targetParent.error().message);
    if (::linkat(targetParent->get(), targetComponents->back().c_str(), e.parentFd, e.name().c_str(), 0) == 0) {
        e.made(false);
        return std::nullopt;
    }
    if (errno == EEXIST) return existsError(e.path);
    return entryError(e.path, "link to \"" + std::string(target) + "\": " + errnoText(errno));
}

const char* entryPath(archive_entry* entry) {
    const char* path = archive_entry_pathname(entry);
    return path ? path : archive_entry_pathname_utf8(entry);
}

MaybeError extractEntry(archive* a, archive_entry* entry, int rootFd, const UnpackRules& rules, Changes& changes) {
    const char* rawPath = entryPath(entry);
    if (rawPath == nullptr) return Error{"entry without a readable path"};
    std::string_view path = rawPath;
    auto components = entryComponents(path);
    if (!components) return components.error();

    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink == nullptr) hardlink = archive_entry_hardlink_utf8(entry);
    mode_t type = archive_entry_filetype(entry);
    if (components->empty()) {
        // "./" and the like name the target directory itself, which exists.
        if (type == AE_IFDIR && hardlink == nullptr) return std::nullopt;
        return entryError(path, "names the target directory itself");
    }
    if (auto err = checkWithin(*components, path, rules)) return err;
    placeWithin(*components, rules);
    auto parent = openParent(rootFd, path, *components, &changes);
    if (!parent) return parent.error();
    const NewEntry e{parent->get(), path, *components, changes};

    if (hardlink != nullptr) return makeHardlinkEntry(hardlink, rootFd, e, rules);
    switch (type) {
        case AE_IFDIR:
            return makeDirectoryEntry(e);
        case AE_IFREG:
            return makeFileEntry(a, entry, e);
        case AE_IFLNK:
            return makeSymlinkEntry(entry, e);
        default:
            return entryError(path, "entry of an unsupported type");
    }
}

// Takes away what a failed unpack created, the last first, so each directory is empty by the
// time its turn comes. Best effort: what cannot be reached or removed stays.
void undoChanges(int rootFd, const Changes& changes) {
    for (auto it = changes.created.rbegin(); it != changes.created.rend(); ++it) {
        auto parent = openParent(rootFd, "", it->components, nullptr);
        if (parent) ::unlinkat(parent->get(), it->components.back().c_str(), it->directory ? AT_REMOVEDIR : 0);
    }
}

// Everything the unpack wrote (or took away again) reaches the disk before the result says it is
// done: files' contents, and the names in every directory that changed. One sync of the file
// system: syncing each file and directory on its own cost thirty times the unpack itself for an
// archive of many small files (docs/benchmarks.md).
MaybeError syncTarget(int rootFd) {
    if (::syncfs(rootFd) != 0) return Error{"sync: " + errnoText(errno)};
    return std::nullopt;
}

bool enableFormat(archive* a, ArchiveFormat format) {
    auto ok = [](int rc) { return rc == ARCHIVE_OK; };
    switch (format) {
        case ArchiveFormat::TarBzip2:
            return ok(archive_read_support_filter_bzip2(a)) && ok(archive_read_support_format_tar(a));
        case ArchiveFormat::TarGzip:
            return ok(archive_read_support_filter_gzip(a)) && ok(archive_read_support_format_tar(a));
        case ArchiveFormat::TarLz4:
            return ok(archive_read_support_filter_lz4(a)) && ok(archive_read_support_format_tar(a));
        case ArchiveFormat::TarXz:
            return ok(archive_read_support_filter_xz(a)) && ok(archive_read_support_format_tar(a));
        case ArchiveFormat::TarSnappy:
        case ArchiveFormat::Tar:
            return ok(archive_read_support_format_tar(a));
        case ArchiveFormat::Rar:
            return ok(archive_read_support_format_rar(a)) && ok(archive_read_support_format_rar5(a));
        case ArchiveFormat::Zip:
            return ok(archive_read_support_format_zip(a));
    }
    return false;
}

la_ssize_t readSnappy(archive* a, void* client, const void** buffer) {
    auto& decoder = *static_cast<SnappyFrameDecoder*>(client);
    auto data = decoder.next();
    if (!data) {
        archive_set_error(a, EINVAL, "%s", data.error().message.c_str());
        return -1;
    }
    *buffer = data->data();
    return static_cast<la_ssize_t>(data->size());
}

MaybeError extractAll(archive* a, int rootFd, const UnpackRules& rules, Changes& changes) {
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) return std::nullopt;
        if (rc < ARCHIVE_WARN) return Error{archiveError(a)};
        if (auto err = extractEntry(a, entry, rootFd, rules, changes)) return err;
    }
}

// Names in zip and RAR archives are stored as Unicode and handed out in the character set of
// the thread's locale; the agent never sets one, and in the C locale a name outside ASCII would
// be unreadable. UTF-8 for this thread only, while it unpacks.
class ThreadUtf8Locale {
public:
    ThreadUtf8Locale() : locale_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {
        if (locale_ != nullptr) previous_ = ::uselocale(locale_);
    }
    ThreadUtf8Locale(const ThreadUtf8Locale&) = delete;
    ThreadUtf8Locale& operator=(const ThreadUtf8Locale&) = delete;
    ~ThreadUtf8Locale() {
        if (locale_ == nullptr) return;
        ::uselocale(previous_);
        ::freelocale(locale_);
    }

private:
    locale_t locale_;
    locale_t previous_ = nullptr;
};

}  // namespace

MaybeError unpackArchiveHere(int archiveFd, std::string_view fileName, int rootFd, const UnpackRules& rules) {
    auto format = archiveFormatFor(fileName);
    if (!format) return Error{"format unrecognized by filename: " + std::string(fileName)};
    ThreadUtf8Locale utf8;
    ArchivePtr reader(archive_read_new(), archive_read_free);
    if (!reader) return Error{"cannot make an archive reader"};
    if (!enableFormat(reader.get(), *format)) return Error{archiveError(reader.get())};
    if (::lseek(archiveFd, 0, SEEK_SET) < 0) return Error{"seek archive: " + errnoText(errno)};

    SnappyFrameDecoder snappyDecoder(archiveFd);
    int rc = *format == ArchiveFormat::TarSnappy
                 ? archive_read_open(reader.get(), &snappyDecoder, nullptr, readSnappy, nullptr)
                 : archive_read_open_fd(reader.get(), archiveFd, 128 * 1024);
    if (rc != ARCHIVE_OK) return Error{archiveError(reader.get())};
    Changes changes;
    changes.recording = rules.undoOnFailure;
    MaybeError extracted = extractAll(reader.get(), rootFd, rules, changes);
    if (extracted && rules.undoOnFailure) undoChanges(rootFd, changes);
    MaybeError synced = syncTarget(rootFd);
    return extracted ? extracted : synced;
}

}  // namespace korvane
