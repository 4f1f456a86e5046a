// provider_fake.cpp: starting and ending the provider fake, reading its requests log.
#include "cloud/provider_fake.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "json/reader.h"
#include "support/peer.h"

namespace velmoran::cloud_test {
namespace {

namespace fs = std::filesystem;

// Launches a Python process that plays the provider and turns the log it writes into records for
// the tests. start makes a temporary folder, writes the routes there, gets certificates for the
// hosts and reads the port from the process's first line; pins needs that port. requests and
// closed reread the whole log on each call and divide its lines by whether they have a "closed"
// member.
constexpr const char* kPython = "/usr/bin/python3";
// The port of every provider address; the pins lead it to the fake's own.
constexpr std::uint16_t kHttpsPort = 443;

// A file that can't be opened reads as empty text, so a missing log counts as no requests.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

// A missing member and one of another type both come back as empty text.
std::string text_member(const json::Value& line, std::string_view key) {
    const json::Value* v = line.get(key);
    return v && v->is_string() ? v->as_string() : std::string();
}

// Characters outside the alphabet, such as padding, are skipped. "SGk=" gives 18, 6 and 36: after
// two characters 12 bits are held, the top 8 are 72 (H) and 4 remain; the third makes 10, whose
// top 8 are 105 (i).
std::string decode_base64(std::string_view text) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = kAlphabet.find(c);
        if (at == std::string_view::npos) continue;
        // Bytes already written shift out at the top of the unsigned buffer, and the 0xFF mask
        // hides those still there.
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace

// The lengths must match first, since strncasecmp looks at n.size() bytes only and `name` need not
// end in a null.
std::vector<std::string> FakeRequest::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers)
        if (n.size() == name.size() && ::strncasecmp(n.data(), name.data(), n.size()) == 0) out.push_back(v);
    return out;
}

std::unique_ptr<ProviderFake> ProviderFake::start(std::string_view routes_json,
                                                  const std::vector<std::string>& hosts) {
    // The object is owned before the first step that can throw, so a failed start still runs the
    // destructor.
    std::unique_ptr<ProviderFake> fake(new ProviderFake());
    // mkdtemp replaces the X's in place, so `pattern` holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "velmoran-provider-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    fake->dir_ = pattern;
    fake->hosts_ = hosts;
    {
        // The enclosing block closes the stream, so the routes are written out before the process
        // starts.
        std::ofstream config(fake->dir_ / "config.json");
        config << R"({"routes":)" << routes_json << "}";
    }
    const testing::TestCertificates& certs = testing::test_certificates(hosts);
    fake->ca_pem_ = certs.ca_pem;

    const std::vector<std::string> args{
        kPython,          std::string(VELMORAN_TEST_PEERS) + "/provider_fake.py",
        "--config",       (fake->dir_ / "config.json").string(),
        "--tls-cert",     certs.cert.string(),
        "--tls-key",      certs.key.string(),
        "--requests-log", (fake->dir_ / "requests.jsonl").string(),
        "--bind",         "127.0.0.1",
        "--port",         "0"};
    fake->process_ = testing::PeerProcess::start(args, fake->dir_ / "stderr");
    unsigned listening = 0;
    // The range is checked before the number is narrowed to 16 bits; otherwise 65537 would become
    // port 1.
    if (std::sscanf(fake->process_->first_line().c_str(), "PORT %u", &listening) != 1 || listening == 0 ||
        listening > 65535)
        throw std::runtime_error("the provider fake did not start: " + read_file(fake->dir_ / "stderr"));
    fake->port_ = static_cast<std::uint16_t>(listening);
    return fake;
}

ProviderFake::~ProviderFake() {
    // The process goes first because its log and error output lie in the folder removed next. The
    // error code keeps remove_all from throwing out of the destructor.
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<http::HostPin> ProviderFake::pins() const {
    std::vector<http::HostPin> out;
    for (const auto& host : hosts_) {
        out.push_back(http::HostPin{host, kHttpsPort, "127.0.0.1", port_});
    }
    return out;
}

namespace {

std::vector<json::Value> log_lines(const fs::path& path) {
    std::vector<json::Value> out;
    std::istringstream log(read_file(path));
    for (std::string line; std::getline(log, line);) {
        auto parsed = json::parse(line);
        // Throwing here keeps a test from passing on a log that was read only in part.
        if (!parsed) throw std::runtime_error("unreadable line in the fake's log: " + line);
        out.push_back(std::move(*parsed));
    }
    return out;
}

}  // namespace

std::vector<std::string> ProviderFake::closed() const {
    std::vector<std::string> out;
    for (const auto& line : log_lines(dir_ / "requests.jsonl"))
        if (line.get("closed")) out.push_back(text_member(line, "closed"));
    return out;
}

std::vector<FakeRequest> ProviderFake::requests() const {
    std::vector<FakeRequest> out;
    for (const auto& line : log_lines(dir_ / "requests.jsonl")) {
        if (line.get("closed")) continue;
        FakeRequest r;
        r.method = text_member(line, "method");
        r.target = text_member(line, "target");
        r.verdict = text_member(line, "verdict");
        r.body = decode_base64(text_member(line, "body_b64"));
        // Headers are logged as an array of pairs, which keeps repeated names and the order of
        // arrival. An entry that isn't two strings is left out.
        if (const json::Value* headers = line.get("headers"); headers && headers->is_array())
            for (const auto& pair : headers->as_array())
                if (pair.is_array() && pair.as_array().size() == 2 && pair.as_array()[0].is_string() &&
                    pair.as_array()[1].is_string())
                    r.headers.emplace_back(pair.as_array()[0].as_string(), pair.as_array()[1].as_string());
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace velmoran::cloud_test
