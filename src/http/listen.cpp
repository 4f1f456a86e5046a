#include "http/listen.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/v6_only.hpp>
#include <cerrno>

#include "base/os_error.h"

namespace velmoran::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string os_message(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

void keep_from_children(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

boost::system::error_code listen_on(tcp::acceptor& acceptor, const tcp::endpoint& endpoint,
                                    bool reuse_address) {
    boost::system::error_code ec;
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, boost::system::system_category()};
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    if (endpoint.protocol() == tcp::v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec && reuse_address) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) acceptor.close();
    return ec;
}

}  // namespace velmoran::http
