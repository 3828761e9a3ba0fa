// Inside the deploy module: room for a download on the application root's file system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace korvane::deploy {

// The default reserve: 5 % of the file system, at most this.
inline constexpr uint64_t kMaxDefaultReserveBytes = uint64_t{256} << 20;

// The application root's file system as a download sees it.
struct DiskRoom {
    std::string mountPoint;  // where the file system is mounted, for messages
    uint64_t freeBytes = 0;  // what an unprivileged writer may still take (f_bavail)
    uint64_t reserveBytes = 0;
};

// The file system that holds directory dirFd (at path). reserve: the configured reserve, or
// absent for the default.
Expected<DiskRoom> diskRoomOf(int dirFd, const std::string& path, std::optional<uint64_t> reserve);

// Fails when `length` more bytes would leave less than the reserve free: "download <file name>:
// not enough space on <mount point>: N bytes needed, M free, R kept in reserve".
MaybeError checkRoomFor(const std::string& fileName, uint64_t length, const DiskRoom& room);

// The mount point of the file system that holds path: the highest directory above it on the same
// device. path itself when it cannot be resolved.
std::string mountPointOf(const std::string& path);

}  // namespace korvane::deploy
