// free_port.cpp: the local API server.
#include "http/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace velmoran::local_api {

Result<std::uint16_t> free_port() {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail(os_error_text(errno));

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;  // the system picks a free port
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return fail(os_error_text(errno));
    // Listening makes the system commit to the port as a TCP listener would; the socket never
    // accepts, so closing it leaves no connection state that could keep the port busy.
    if (::listen(socket.get(), 1) != 0) return fail(os_error_text(errno));

    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(os_error_text(errno));
    return ntohs(address.sin_port);
}

}  // namespace velmoran::local_api
