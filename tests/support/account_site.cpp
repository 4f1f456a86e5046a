/*
 * Runs a fake account website as a Python child process and steers it from the test. Starting it
 * yields two ports: one goes into the website settings handed to the client, the other takes the
 * test's own commands. Nearly every other method builds a small JSON body or reads a JSON answer
 * around one shared plain HTTP exchange, which blocks until the fake replies and throws unless the
 * status is 200. The site must be started first, and once it is stopped these commands have no
 * process to talk to.
 */
#include "support/account_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::testing {

namespace {

// Fakes run on the system's Python, whatever python3 is first on PATH.
constexpr const char* kSystemPython = "/usr/bin/python3";

// A file that cannot be opened gives empty text instead of an exception, so the startup error
// below can still be put together without it.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects bytes until the peer closes the connection, which is how an HTTP/1.0 reply without
// keep-alive ends, so no length header is parsed. An interrupted call is repeated; another error
// returns what has arrived so far, and the caller judges that by its status line.
std::string read_all(int fd) {
    std::string got;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            got.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return got;
    }
}

}  // namespace

std::unique_ptr<AccountSite> AccountSite::start() {
    std::unique_ptr<AccountSite> site(new AccountSite());
    // Also valid for the built-in origin's host, which the test flavour pins to the fake.
    const TestCertificates& certs = test_certificates({std::string(kHost), std::string(kBuiltInHost)});
    // Kept for website, which gives the client this authority so that it accepts the fake's
    // certificate.
    site->ca_pem_ = certs.ca_pem;
    const auto stderr_path = site->dir_ / "stderr";
    site->process_ = PeerProcess::start({kSystemPython, std::string(VELMORAN_TEST_PEERS) + "/account_site.py",
                                         "--tls-cert", certs.cert.string(), "--tls-key", certs.key.string()},
                                        stderr_path);
    unsigned port = 0, control = 0;
    // The fake's first line must carry both ports, such as "PORT 40001 40002". The range is
    // checked before the values are narrowed to 16 bits, where 70000 would silently turn into
    // 4464. On failure the message includes what the process wrote to stderr.
    if (std::sscanf(site->process_->first_line().c_str(), "PORT %u %u", &port, &control) != 2 || port == 0 ||
        port > 65535 || control == 0 || control > 65535)
        throw std::runtime_error("the account site fake did not start: " + site->process_->first_line() +
                                 " " + read_text(stderr_path));
    site->port_ = static_cast<std::uint16_t>(port);
    site->control_port_ = static_cast<std::uint16_t>(control);
    return site;
}

// Names no port, so a client assumes 443 although the fake listens elsewhere; the pin in website
// bridges the two.
std::string AccountSite::origin() const {
    return "https://" + std::string(kHost);
}

account::Website AccountSite::website(std::string service) const {
    account::Website site{origin(), std::move(service), ca_pem_, {}};
    site.pins.push_back(http::HostPin{std::string(kHost), 443, "127.0.0.1", port_});
    return site;
}

// One request on one new connection, giving back the body of the reply. There is no timeout, so a
// command lasts as long as the fake holds back its answer.
std::string AccountSite::control(std::string_view method, std::string_view path, std::string_view body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(control_port_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("the account site fake's control port is gone");
    }
    // The method and path go in unescaped, so callers must pass text that fits a request line. The
    // length counts bytes, and a GET without a body sends 0.
    std::string request =
        std::string(method) + " " + std::string(path) +
        " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    std::string_view left = request;
    while (!left.empty()) {
        // A send may take only part of the text, so the rest goes round again. MSG_NOSIGNAL turns
        // a closed connection into an error return where a signal would end the whole test
        // program.
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    const std::string answer = read_all(fd);
    ::close(fd);
    // The version is part of the comparison, so the fake has to answer as HTTP/1.0; a 200 sent as
    // HTTP/1.1 would count as refused.
    if (!answer.starts_with("HTTP/1.0 200"))
        throw std::runtime_error("the account site fake refused " + std::string(path) + ": " + answer);
    // Skips the four characters of the blank line that ends the headers. A reply without that line
    // gives an empty body.
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The route is written as a JSON string, so quotes in it are escaped, but the answers are pasted
// in as they are and must already be valid JSON.
void AccountSite::script(std::string_view route, std::string_view answers_json) {
    control("POST", "/script",
            R"({"route":)" + json::to_text(json::Value(std::string(route))) + R"(,"answers":)" +
                std::string(answers_json) + "}");
}

void AccountSite::add_token(std::string_view token) {
    control("POST", "/tokens", R"({"add":)" + json::to_text(json::Value(std::string(token))) + "}");
}

// An answer that does not parse or is not a list gives an empty vector, the same as a fake that
// holds no tokens.
std::vector<std::string> AccountSite::tokens() {
    std::vector<std::string> out;
    auto list = json::parse(control("GET", "/tokens"));
    if (list && list->is_array())
        for (const auto& token : list->as_array())
            out.push_back(token.as_string());
    return out;
}

// The value is pasted in unquoted, so a text setting has to arrive with its own JSON quotes.
void AccountSite::set_config(std::string_view value_json) {
    control("POST", "/set", R"({"config":)" + std::string(value_json) + "}");
}

// Returns once the fake answers, so the test can go on without sleeping or polling. The hold name
// must match the one later passed to release.
void AccountSite::wait_held(std::string_view hold, int count) {
    control("POST", "/wait",
            R"({"hold":)" + json::to_text(json::Value(std::string(hold))) + R"(,"count":)" +
                std::to_string(count) + "}");
}

void AccountSite::release(std::string_view hold) {
    control("POST", "/release", R"({"hold":)" + json::to_text(json::Value(std::string(hold))) + "}");
}

std::vector<RecordedRequest> AccountSite::requests() {
    std::vector<RecordedRequest> out;
    auto list = json::parse(control("GET", "/requests"));
    if (!list || !list->is_array()) return out;
    // Each item must have all of these fields, since the lookups are used without a check. Headers
    // stay a sequence of pairs, so their order and repeated names survive.
    for (const auto& item : list->as_array()) {
        RecordedRequest request;
        request.method = item.get("method")->as_string();
        request.target = item.get("target")->as_string();
        request.body = item.get("body")->as_string();
        request.connection = item.get("connection")->as_u64();
        request.mono_ns = static_cast<std::int64_t>(item.get("mono_ns")->as_u64());
        for (const auto& pair : item.get("headers")->as_array())
            request.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
        out.push_back(std::move(request));
    }
    return out;
}

// The body travels as a JSON string even when it is JSON itself: {"a":1} is sent with its quotes
// escaped inside the work field.
void AccountSite::relay_work(std::string_view body) {
    control("POST", "/relay", json::to_text(json::Value(json::Object{{"work", std::string(body)}})));
}

void AccountSite::wait_count(std::string_view route, int count) {
    // The count becomes unsigned for the JSON value, so it must not be negative; -1 would be sent
    // as a huge number.
    control("POST", "/count",
            json::to_text(json::Value(json::Object{{"route", std::string(route)},
                                                   {"count", static_cast<std::uint64_t>(count)}})));
}

std::vector<std::int64_t> AccountSite::left() {
    std::vector<std::int64_t> out;
    auto list = json::parse(control("GET", "/left"));
    if (!list || !list->is_array()) return out;
    for (const auto& item : list->as_array())
        out.push_back(static_cast<std::int64_t>(item.as_u64()));
    return out;
}

void AccountSite::stop() {
    // The port numbers keep their values, so website still describes the old address afterwards. A
    // second call finds no process and does nothing.
    process_.reset();
}

}  // namespace velmoran::testing
