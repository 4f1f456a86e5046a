/*
 * Decides whether a web address may be connected to, by turning its host into numeric addresses
 * and refusing it when one of them is private. resolve_public checks the scheme, credentials and
 * host, lets a match with the allowed address pass, then takes a literal as it is or asks a
 * Resolver, and tests each result with is_private_ip. check_address reduces the outcome to success
 * or a sentence. One resolver runs getaddrinfo on the blocking pool, the other answers from a
 * table.
 */
#include "web/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "framework/runtime.h"

namespace velmoran::web {

// The top octet goes first: 0x7F000001 gives 127, 0, 0, 1. The other twelve bytes stay zero, which
// matters because the defaulted == compares all sixteen.
IpAddress IpAddress::from_v4(std::uint32_t host_order) {
    IpAddress out;
    for (int i = 0; i < 4; ++i)
        out.bytes[i] = static_cast<std::uint8_t>(host_order >> (24 - 8 * i));
    return out;
}

IpAddress IpAddress::from_v6(const std::array<std::uint16_t, 8>& pieces) {
    IpAddress out;
    out.v6 = true;
    for (int i = 0; i < 8; ++i) {
        out.bytes[2 * i] = static_cast<std::uint8_t>(pieces[i] >> 8);
        out.bytes[2 * i + 1] = static_cast<std::uint8_t>(pieces[i]);
    }
    return out;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // inet_pton reads exactly dotted-decimal IPv4 and the standard IPv6 forms, nothing looser.
    if (text.size() > INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    IpAddress out;
    if (inet_pton(AF_INET, copy.c_str(), out.bytes.data()) == 1) return out;
    // Set before the attempt, because a success returns the object as it stands.
    out.v6 = true;
    if (inet_pton(AF_INET6, copy.c_str(), out.bytes.data()) == 1) return out;
    return std::nullopt;
}

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

namespace {

// Two octets settle each range tested here: 172.31.x.x is private and 172.32.x.x is not, and
// 100.64 to 100.127 is the shared range.
bool is_private_v4(std::uint8_t a, std::uint8_t b) {
    return a == 0 || a == 10 || (a == 100 && b >= 64 && b <= 127) || a == 127 || (a == 169 && b == 254) ||
           (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || a >= 224;
}

std::uint16_t segment(const IpAddress& address, int i) {
    return static_cast<std::uint16_t>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Turns "[::1]" into "::1", the form inet_pton reads. The result is a view into the caller's text.
std::string_view without_brackets(std::string_view host) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']'))
        host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']'))
        host.remove_suffix(1);
    return host;
}

}  // namespace

bool is_private_ip(const IpAddress& address) {
    if (!address.v6) return is_private_v4(address.bytes[0], address.bytes[1]);
    const bool mapped =
        std::all_of(address.bytes.begin(), address.bytes.begin() + 10, [](auto b) { return b == 0; }) &&
        address.bytes[10] == 0xff && address.bytes[11] == 0xff;
    const bool nat64 = segment(address, 0) == 0x0064 && segment(address, 1) == 0xff9b &&
                       segment(address, 2) == 0 && segment(address, 3) == 0 && segment(address, 4) == 0 &&
                       segment(address, 5) == 0;
    if (mapped || nat64) return is_private_v4(address.bytes[12], address.bytes[13]);
    const bool zero_prefix =
        std::all_of(address.bytes.begin(), address.bytes.begin() + 15, [](auto b) { return b == 0; });
    if (zero_prefix && address.bytes[15] <= 1) return true;  // :: and ::1
    const std::uint16_t first = segment(address, 0);
    // Each mask keeps only the prefix bits: fd12 & fe00 gives fc00 (fc00::/7), and fe80 to febf
    // all give fe80 (fe80::/10). From ff00 up it is multicast.
    return (first & 0xfe00) == 0xfc00 || (first & 0xffc0) == 0xfe80 || first >= 0xff00;
}

// Judges the written name alone, without a lookup: a name that merely resolves to a private
// address gives false here and is left to resolve_public.
bool is_local_host_name(std::string_view host) {
    const std::string name = ascii_lower(without_brackets(host));
    if (name == "localhost") return true;
    // The leading dot makes a suffix match whole labels: "printer.local" matches, "mylocal" does
    // not.
    for (std::string_view suffix : {".local", ".lan", ".internal", ".home.arpa"})
        if (name.ends_with(suffix)) return true;
    if (auto numeric = IpAddress::parse(name)) return is_private_ip(*numeric);
    return false;
}

std::string BlockReason::text() const {
    switch (kind) {
        case Kind::NotWeb:
            return "Blocked: only web addresses (http/https) can be opened";
        case Kind::Credentials:
            return "Blocked: web addresses with passwords are not allowed";
        case Kind::Private:
            return fmt::format("Blocked: {} points to this computer or a private network", host);
        case Kind::Unresolved:
            return fmt::format("Couldn't find the site {}", host);
    }
    // Reached only when kind holds a value outside the enum.
    return {};
}

namespace {

// Holds a plain pointer to the runtime, which must therefore outlive the resolver.
class SystemResolver final : public Resolver {
public:
    explicit SystemResolver(framework::Runtime& runtime) : runtime_(&runtime) {}

    boost::asio::awaitable<std::optional<std::vector<IpAddress>>> resolve(std::string host,
                                                                          std::uint16_t port) override {
        // A pointer to the frame's copy: a lambda made in a coroutine must not own what it captures.
        const std::string* name = &host;
        // The pointer is good only while this coroutine's frame exists, so the frame must last
        // until the lookup ends.
        co_return co_await runtime_->blocking([name, port] { return lookup(*name, port); });
    }

private:
    static std::optional<std::vector<IpAddress>> lookup(const std::string& host, std::uint16_t port) {
        addrinfo hints{};
        // Asks for IPv4 and IPv6 alike, so that the caller can judge both families.
        hints.ai_family = AF_UNSPEC;
        // One socket type, so that each address comes once rather than once per protocol.
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const std::string service = std::to_string(port);
        // An unknown name and a temporary failure look the same to the caller.
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return std::nullopt;
        std::vector<IpAddress> out;
        for (addrinfo* at = found; at; at = at->ai_next) {
            IpAddress address;
            if (at->ai_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
                // sin_addr is already in network order, so the bytes are copied without a swap.
                std::memcpy(address.bytes.data(), &v4->sin_addr, 4);
            } else if (at->ai_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
                address.v6 = true;
                std::memcpy(address.bytes.data(), &v6->sin6_addr, 16);
            } else {
                continue;
            }
            out.push_back(address);
        }
        freeaddrinfo(found);
        return out;
    }

    framework::Runtime* runtime_;
};

class TableResolver final : public Resolver {
public:
    explicit TableResolver(std::map<std::string, std::vector<std::string>> table)
        : table_(std::move(table)) {}

    boost::asio::awaitable<std::optional<std::vector<IpAddress>>> resolve(std::string host,
                                                                          std::uint16_t) override {
        // The name must match exactly, letter case included.
        auto at = table_.find(host);
        if (at == table_.end()) co_return std::nullopt;
        std::vector<IpAddress> out;
        // Texts that don't parse are left out, so a name may give an empty list; resolve_public
        // treats that like a failed lookup.
        for (const auto& text : at->second)
            if (auto address = IpAddress::parse(text)) out.push_back(*address);
        co_return out;
    }

private:
    std::map<std::string, std::vector<std::string>> table_;
};

}  // namespace

std::shared_ptr<Resolver> system_resolver(framework::Runtime& runtime) {
    return std::make_shared<SystemResolver>(runtime);
}

std::shared_ptr<Resolver> table_resolver(std::map<std::string, std::vector<std::string>> table) {
    return std::make_shared<TableResolver>(std::move(table));
}

// The arguments are references held across a suspension, so the address, the allowed address and
// the resolver must live until the coroutine finishes.
boost::asio::awaitable<Vetted> resolve_public(const url::Url& address, const url::Url* allowed,
                                              Resolver& resolver) {
    using Kind = BlockReason::Kind;
    if (address.scheme() != "http" && address.scheme() != "https") co_return tl::unexpected(BlockReason{});
    if (address.has_credentials()) co_return tl::unexpected(BlockReason{Kind::Credentials, {}});
    if (!address.has_host() || address.hostname().empty()) co_return tl::unexpected(BlockReason{});
    const std::string host(without_brackets(address.hostname()));
    const std::uint16_t port = address.port_or_default().value_or(80);

    if (allowed && allowed->hostname() == address.hostname() &&
        allowed->port_or_default().value_or(80) == port)
        co_return std::nullopt;

    std::vector<IpAddress> candidates;
    if (auto v4 = address.ipv4()) {
        candidates.push_back(IpAddress::from_v4(*v4));
    } else if (auto v6 = address.ipv6()) {
        candidates.push_back(IpAddress::from_v6(*v6));
    } else {
        auto resolved = co_await resolver.resolve(host, port);
        // An empty list has to stop here: the loop below would pass it, and front() needs an
        // element.
        if (!resolved || resolved->empty()) co_return tl::unexpected(BlockReason{Kind::Unresolved, host});
        candidates = std::move(*resolved);
    }
    for (const auto& candidate : candidates)
        if (is_private_ip(candidate)) co_return tl::unexpected(BlockReason{Kind::Private, host});
    co_return SocketAddress{candidates.front(), port};
}

// With nullptr the allowed shortcut is off, so success means that the host's addresses were all
// tested.
boost::asio::awaitable<Result<void>> check_address(const url::Url& address, Resolver& resolver) {
    auto vetted = co_await resolve_public(address, nullptr, resolver);
    if (!vetted) co_return fail(vetted.error().text());
    co_return Result<void>{};
}

}  // namespace velmoran::web
