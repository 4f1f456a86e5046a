// address.h: what counts as this computer or a private network, and the address check that every
// request made for the assistant passes: a web address without credentials whose every resolved
// address is public. The check hands back the address it vetted, so a caller that connects itself
// connects to exactly that one and never asks the resolver a second time.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "url/url.h"

namespace velmoran::framework {
class Runtime;
}

namespace velmoran::web {

// A numeric address: IPv4 in the first four bytes, or IPv6 in all sixteen (network order).
struct IpAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};

    static IpAddress from_v4(std::uint32_t host_order);
    static IpAddress from_v6(const std::array<std::uint16_t, 8>& pieces);
    // Dotted-decimal IPv4 or the usual IPv6 forms (no brackets); none for anything else.
    static std::optional<IpAddress> parse(std::string_view text);
    // "203.0.113.10", "2001:db8::10".
    std::string text() const;
    bool operator==(const IpAddress&) const = default;
};

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// True when the address is not on the public internet: loopback, private and shared ranges, link-local,
// the unspecified address, multicast and everything from 224.0.0.0 up. IPv4 inside IPv6 counts as the
// IPv4 address when it is mapped (::ffff:0:0/96) or under the NAT64 prefix (64:ff9b::/96); the old
// IPv4-compatible form is not unwrapped.
bool is_private_ip(const IpAddress& address);

// True when a host as written in an address names this computer or the local network: localhost, the
// local-network suffixes, or a numeric address that is_private_ip refuses. Brackets are ignored.
bool is_local_host_name(std::string_view host);

// Why the address check turned an address down; text() is the sentence the user reads.
struct BlockReason {
    enum class Kind { NotWeb, Credentials, Private, Unresolved };
    Kind kind = Kind::NotWeb;
    std::string host;  // Private and Unresolved: the host as parsed, without IPv6 brackets

    std::string text() const;
    bool operator==(const BlockReason&) const = default;
};
using AddressRefusal = BlockReason;

// Every address a host name leads to for a port, in the resolver's order; none when the lookup failed.
class Resolver {
public:
    virtual ~Resolver() = default;
    virtual boost::asio::awaitable<std::optional<std::vector<IpAddress>>> resolve(std::string host,
                                                                                  std::uint16_t port) = 0;
};

// The system's resolver (getaddrinfo, the hosts file included) on the runtime's blocking pool.
std::shared_ptr<Resolver> system_resolver(framework::Runtime& runtime);
// Names answered from a table of address texts; a name not in it fails. For tests.
std::shared_ptr<Resolver> table_resolver(std::map<std::string, std::vector<std::string>> table);

using Vetted = tl::expected<std::optional<SocketAddress>, BlockReason>;

// Checks `address` in this order: http or https, no user name or password, a host. Then, when `allowed`
// has the same host text and port (explicit or default), approves with no address and resolves
// nothing. Otherwise the host's addresses (the literal itself, or every address the name resolves to)
// must all be public; the first one is handed back.
boost::asio::awaitable<Vetted> resolve_public(const url::Url& address, const url::Url* allowed,
                                              Resolver& resolver);

// resolve_public with no allowed address; a refusal becomes its sentence.
boost::asio::awaitable<Result<void>> check_address(const url::Url& address, Resolver& resolver);

}  // namespace velmoran::web
