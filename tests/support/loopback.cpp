#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace korvane::test {

namespace {

// A socket bound to a port of the kernel's choice on 127.0.0.1, and that port.
UniqueFd boundToLoopback(uint16_t& port, int receiveBufferBytes = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    if (receiveBufferBytes > 0)
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address still has port 0, which makes bind choose a free port; getsockname then reads
    // the chosen one back into address.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return UniqueFd();
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

LoopbackListener::LoopbackListener(int receiveBufferBytes) {
    fd_ = boundToLoopback(port_, receiveBufferBytes);
    if (fd_.valid() && ::listen(fd_.get(), 8) != 0) fd_.reset();
}

std::string LoopbackListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

int freeLoopbackPort() {
    uint16_t port = 0;
    // The returned descriptor is a temporary, closed at the end of this statement. On failure port
    // stays 0.
    boundToLoopback(port);
    return port;
}

}  // namespace korvane::test
