// servers.h: the MCP servers the connector tests call: the scripted peer over HTTP or over standard
// input and output, and the fake docker first on the search path of local programs. Each logs every
// message it got, so a test tells which listings and calls reached it.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connectors/github.h"
#include "connectors/records.h"
#include "connectors/storage.h"
#include "connectors/support.h"
#include "json/reader.h"
#include "support/peer.h"
#include "support/temp_dir.h"

namespace velmoran::connectors_test {

inline const std::string kMcpPeer = std::string(VELMORAN_TEST_PEERS) + "/connector_mcp_peer.py";
inline const std::string kFakeDockerDir = std::string(VELMORAN_TEST_PEERS) + "/fake_docker";
inline constexpr std::string_view kImage = "registry.test/github/github-mcp-server";

// `text` as a JSON string.
inline std::string json_text(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
            continue;
        }
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// The messages of one log, "method" or "tools/call name" each; other entries by their text.
inline std::vector<std::string> logged(const std::filesystem::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        auto entry = json::parse(line);
        if (!entry || !entry->is_object()) continue;
        const json::Value* method = entry->get("method");
        if (!method || !method->is_string()) {
            out.push_back(line);
            continue;
        }
        std::string text = method->as_string();
        if (const json::Value* name = entry->get("name"); name && name->is_string()) text += " " + name->as_string();
        out.push_back(text);
    }
    return out;
}

inline std::size_t count_of(const std::vector<std::string>& entries, std::string_view what) {
    return static_cast<std::size_t>(std::count(entries.begin(), entries.end(), what));
}

// Waits (up to a generous limit) until `done` holds.
template <class F>
bool eventually(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!std::getline(stat, content)) return false;
    const auto close = content.rfind(')');
    return !(close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z');
}

inline pid_t pid_in(const std::filesystem::path& file) {
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
}

inline void save_secret(TestApp& t, std::string_view id, std::string_view account, std::string_view tokens_json) {
    auto tokens = json::from_text<connectors::Tokens>(tokens_json);
    ASSERT_TRUE(tokens) << tokens.error().message;
    ASSERT_TRUE(connectors::save_tokens(t.app().paths().app_id, id, account, *tokens));
}

// The scripted peer over HTTP.
class HttpPeer {
public:
    HttpPeer(const std::filesystem::path& folder, std::vector<std::string> options) : log_(folder / "http.log") {
        std::vector<std::string> args{"/usr/bin/python3", kMcpPeer, log_.string()};
        args.insert(args.end(), options.begin(), options.end());
        process_ = testing::PeerProcess::start(args, folder / "http.err");
        const std::string& line = process_->first_line();
        if (!line.starts_with("port ")) throw std::runtime_error("the peer did not start: " + line);
        origin_ = "http://127.0.0.1:" + line.substr(5, line.size() - 6);
    }
    std::string address() const { return origin_ + "/mcp"; }
    std::string token_endpoint() const { return origin_ + "/token"; }
    std::vector<std::string> log() const { return logged(log_); }
    const std::filesystem::path& log_path() const { return log_; }

private:
    std::filesystem::path log_;
    std::unique_ptr<testing::PeerProcess> process_;
    std::string origin_;
};

// GitHub's remote endpoint at `endpoint`, its image on the fake docker, local programs found on the
// fake docker's folder first.
inline void use_fakes(TestApp& t, const std::string& endpoint) {
    connectors::GitHubSettings github = connectors::builtin_github();
    github.mcp_endpoint = endpoint;
    github.image = std::string(kImage);
    const char* path = ::getenv("PATH");
    connectors_of(t).use_for_tests(std::move(github), kFakeDockerDir + ":" + (path ? path : "/usr/bin:/bin"));
}

}  // namespace velmoran::connectors_test
