#include "common/unique_fd.hpp"

#include <unistd.h>

namespace korvane {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    // close() is not retried on EINTR: on Linux the descriptor is gone whatever it returns.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

}  // namespace korvane
