// Room for a download: free space and the reserve kept back on the application root's file
// system.
#include "deploy/space.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <memory>

#include "common/text.hpp"

namespace korvane::deploy {

std::string mountPointOf(const std::string& path) {
    // The path is resolved first because the loop below finds parents by cutting text at the last
    // slash, which a link or ".." would mislead.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), std::free);
    if (!real) return path;
    std::string current = real.get();
    struct stat here {};
    if (::stat(current.c_str(), &here) != 0) return current;
    // Up one directory at a time until the parent is on another device, or "/" is reached.
    while (current != "/") {
        size_t slash = current.rfind('/');
        // The parent of "/data" is "/", not the empty string the cut would give.
        std::string parent = slash == 0 ? "/" : current.substr(0, slash);
        struct stat above {};
        // A parent that cannot be examined also ends the climb, leaving the highest directory
        // confirmed so far.
        if (::stat(parent.c_str(), &above) != 0 || above.st_dev != here.st_dev) break;
        current = parent;
    }
    return current;
}

Expected<DiskRoom> diskRoomOf(int dirFd, const std::string& path, std::optional<uint64_t> reserve) {
    struct statvfs fs {};
    if (::fstatvfs(dirFd, &fs) != 0) return Error{"statvfs " + path + ": " + errnoText(errno)};
    DiskRoom room;
    room.mountPoint = mountPointOf(path);
    // Block counts are in f_frsize units; widening before multiplying keeps the product 64-bit.
    room.freeBytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t size = static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize;
    // A configured 0 counts as set and keeps nothing back. By default 2 GiB reserves about 102
    // MiB, and the cap applies above 5 GiB.
    room.reserveBytes = reserve ? *reserve : std::min(size / 20, kMaxDefaultReserveBytes);
    return room;
}

MaybeError checkRoomFor(const std::string& fileName, uint64_t length, const DiskRoom& room) {
    // The first test keeps the unsigned subtraction from wrapping when less than the reserve is
    // free. With 300 free and 256 reserved, 44 fits and 45 does not.
    if (room.freeBytes >= room.reserveBytes && room.freeBytes - room.reserveBytes >= length) return std::nullopt;
    return Error{"download " + fileName + ": not enough space on " + room.mountPoint + ": " + std::to_string(length) +
                 " bytes needed, " + std::to_string(room.freeBytes) + " free, " + std::to_string(room.reserveBytes) +
                 " kept in reserve"};
}

}  // namespace korvane::deploy
