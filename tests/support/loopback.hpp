// TCP on loopback, where every network test of the unit suites talks.
#pragma once

#include <cstdint>
#include <string>

#include "common/unique_fd.hpp"

namespace korvane::test {

// A socket listening on a free loopback port. A receive buffer size, when given, is inherited
// by the connections it accepts. fd() is -1 when no socket could be made.
class LoopbackListener {
public:
    explicit LoopbackListener(int receiveBufferBytes = 0);

    int fd() const { return fd_.get(); }
    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;

private:
    UniqueFd fd_;
    uint16_t port_ = 0;
};

// A loopback port that nothing held when this returned, for servers that cannot report the
// port they took.
int freeLoopbackPort();

}  // namespace korvane::test
