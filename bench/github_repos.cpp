// connector_names over 300 repositories (three full pages from a scripted GitHub over TLS) through the
// command handler, beside a floor in the same run: the same SELECT of the stored list through the SQLite
// C API with a RapidJSON parse, one bare secret_password_lookup_binary_sync, and three sequential
// libcurl easy GETs of the same pages on one reused handle (as the app's client keeps its connection),
// each parsed by RapidJSON for its full names. Rounds alternate between the two sides so a shared
// machine loads both alike; each side keeps its best round. Measured as run, and again with the
// keychain's memory of recent reads off (the floor reads the store every time). Target: at most 1.3x.
//
// Needs a Secret Service: run it as   tests/support/with-keyring.sh build/bench/bench_github_repos
#include <curl/curl.h>
#include <fmt/format.h>
#include <libsecret/secret.h>
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account.h"
#include "connectors/repo_pages.h"
#include "connectors/state.h"
#include "connectors/storage.h"
#include "headless_core.h"
#include "keychain/recent_secrets.h"
#include "secret_schema.h"
#include "stats.h"
#include "store/store.h"
#include "support/peer.h"

namespace {

using namespace velmoran;
namespace fs = std::filesystem;

// The seeding, the app's website settings and the floor's lookup all use this service name; if one
// differed, that side would not find the stored token.
constexpr const char* kService = VELMORAN_APP_ID ".test";
constexpr std::string_view kApiHost = "api.github.test";
constexpr int kRounds = 7;
constexpr int kCalls = 20;
// Three pages of 100 give the 300 names; main checks for 299 commas and 300 names as literals, so
// those change with this.
constexpr int kPages = 3;

// Quotes text as a JSON string, escaping only quotes and backslashes: {"a":1} becomes "{\"a\":1}".
// The input must hold no raw control characters, which JSON forbids inside strings.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Builds both the peer's scripted routes and the floor's URLs, so the two cannot drift apart.
// Pages count from 1.
std::string page_path(int page) {
    return "/user/repos?per_page=100&sort=pushed&page=" + std::to_string(page);
}

// libcurl may deliver one body in several pieces, so this appends. Returning anything but the byte
// count would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// Keeps the prepared statement and the curl handle across calls, so names() pays for neither a
// fresh prepare nor, while the connection stays open, a new TLS handshake.
class Floor {
public:
    Floor(const fs::path& file, std::uint16_t port, const std::string& ca_pem) : easy_(curl_easy_init()) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open the store");
        if (sqlite3_prepare_v2(db_, "SELECT value FROM settings WHERE key = ?1", -1, &select_, nullptr) !=
            SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db_));
        // Sends connections for the API host's port 443 to the local peer, while the URL, and so
        // the name TLS checks, stays the API host.
        connect_to_ = curl_slist_append(nullptr, fmt::format("{}:443:127.0.0.1:{}", kApiHost, port).c_str());
        headers_ = curl_slist_append(nullptr, "Authorization: Bearer ghp_bench");
        headers_ = curl_slist_append(headers_, "Accept: application/vnd.github+json");
        headers_ = curl_slist_append(headers_, "X-GitHub-Api-Version: 2022-11-28");
        // CURL_BLOB_COPY makes libcurl take its own copy, so ca_pem need not outlive the
        // constructor. The cast is there because curl_blob holds a non-const pointer.
        curl_blob ca{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &ca);
        // libcurl keeps only the pointer to a list, here and for the headers, so both lists must
        // live as long as transfers run.
        curl_easy_setopt(easy_, CURLOPT_CONNECT_TO, connect_to_);
        curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
        curl_easy_setopt(easy_, CURLOPT_USERAGENT, "Velmoran/" VELMORAN_VERSION);
        curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
        // The handle holds this member's address from here on, so the object must stay where it
        // was built.
        curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    }
    ~Floor() {
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // one.
        sqlite3_finalize(select_);
        sqlite3_close(db_);
        curl_slist_free_all(connect_to_);
        curl_slist_free_all(headers_);
        curl_easy_cleanup(easy_);
    }

    // The names, as connector_names gathers them.
    std::size_t names() {
        // The key must equal the one main stores the list under, or the step finds no row.
        // SQLITE_STATIC suits a literal, which outlives the statement.
        sqlite3_bind_text(select_, 1, "connectors.connections", -1, SQLITE_STATIC);
        if (sqlite3_step(select_) != SQLITE_ROW) throw std::runtime_error("no stored list");
        // Copied out because SQLite's pointer is valid only until the reset below.
        std::string text(reinterpret_cast<const char*>(sqlite3_column_text(select_, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(select_, 0)));
        // Ends the read and makes the statement ready for the next call's bind, which SQLite
        // rejects on a statement still stepping.
        sqlite3_reset(select_);
        rapidjson::Document list;
        list.Parse(text.data(), text.size());
        if (!list.IsArray()) throw std::runtime_error("the stored list did not parse");

        GError* error = nullptr;
        const std::string account = connectors::secret_account("github", "octo");
        // A missing entry returns null without setting error, so the null check below covers both
        // that and a failed lookup.
        SecretValue* value =
            secret_password_lookup_binary_sync(bench::secret_schema(), nullptr, &error, "service", kService,
                                               "account", account.c_str(), nullptr);
        if (error) g_error_free(error);
        if (!value) throw std::runtime_error("the entry did not read");
        // Only the cost of the read matters here; the requests carry the fixed token set in the
        // constructor.
        secret_value_unref(value);

        std::vector<std::string> names;
        for (int page = 1; page <= kPages; ++page) {
            // collect only appends, so without this page 2 would be parsed with page 1 still in
            // front of it.
            body_.clear();
            const std::string url = fmt::format("https://{}{}", kApiHost, page_path(page));
            curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
            if (curl_easy_perform(easy_) != CURLE_OK) throw std::runtime_error("the floor's GET failed");
            rapidjson::Document repos;
            repos.Parse(body_.data(), body_.size());
            if (!repos.IsArray()) throw std::runtime_error("a page did not parse");
            for (const auto& repo : repos.GetArray())
                names.emplace_back(repo["full_name"].GetString(), repo["full_name"].GetStringLength());
        }
        return names.size();
    }

private:
    sqlite3* db_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    CURL* easy_;
    curl_slist* connect_to_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::string body_;
};

}  // namespace

int main() {
    try {
        // libcurl reads these variables and could route the requests through a proxy instead of
        // straight to the peer.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "HTTP_PROXY"})
            unsetenv(name);
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::string routes;
        for (int page = 1; page <= kPages; ++page) {
            if (!routes.empty()) routes += ',';
            routes += R"({"method":"GET","path":")" + page_path(page) +
                      R"(","answers":[{"status":200,"body":)" +
                      json_string(connectors_test::repos_page((page - 1) * 100, 100)) + "}]}";
        }
        testing::PeerOptions tls;
        tls.tls = true;
        tls.tls_hosts = {std::string(kApiHost)};
        auto peer = testing::Peer::start(R"({"routes":[)" + routes + "]}", tls);

        // /dev/shm is held in memory, which keeps disk speed out of the figures.
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        // mkdtemp overwrites the six X's in place, so the pattern must be a writable string.
        std::string pattern = (base / "velmoran-bench-github-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
        const fs::path root = pattern;
        {
            // The inner scope drops this connection before the core and the floor open the same
            // file.
            auto connection = store::open_database(root / store::kFileName);
            if (!connection) throw std::runtime_error(connection.error().message);
            const std::string list =
                R"([{"id":"github","account":"octo","connectedAt":1700000000,"byToken":true}])";
            if (auto put = store::put_setting(*connection, store::kConnectorsKey, list); !put)
                throw std::runtime_error(put.error().message);
        }
        connectors::Tokens tokens;
        tokens.access = "ghp_bench";
        if (!connectors::save_tokens(kService, "github", "octo", tokens))
            throw std::runtime_error("no Secret Service answers (run through tests/support/with-keyring.sh)");

        // Built only after the list and token are stored, so start-up finds both.
        bench::HeadlessCore core(root);
        account::Website site;
        site.origin = "https://accounts.velmoran.test";
        site.service = kService;
        site.extra_ca_pem = peer->ca_pem();
        // Points the app's requests at the same peer as the floor's connect-to entry does.
        site.pins = {{std::string(kApiHost), 0, "127.0.0.1", peer->port()}};
        core.app().manage(std::make_shared<account::Website>(site));
        connectors::GitHubSettings github = connectors::builtin_github();
        github.api_origin = "https://" + std::string(kApiHost);
        core.app().state<connectors::Connectors>()->use_for_tests(std::move(github), std::nullopt);
        Floor floor(root / store::kFileName, peer->port(), peer->ca_pem());

        const std::string payload = R"({"id":"github","account":"octo"})";
        const std::string first = core.call_awaited("connector_names", payload);
        // A flat list of 300 names has 299 commas. The floor's call here also opens its connection
        // before anything is counted or timed.
        if (std::count(first.begin(), first.end(), ',') != 299 || floor.names() != 300)
            throw std::runtime_error("the two sides do not list 300 names: " + first.substr(0, 200));

        // How many connections each side opened: a side that pays a TLS handshake per page is slower for
        // that.
        auto connections = [&] {
            std::vector<std::uint64_t> serials;
            for (const auto& r : peer->requests())
                serials.push_back(r.connection);
            // unique drops only neighbouring repeats, so the serials are sorted first: 4,5,4
            // becomes 4,4,5 and counts as 2.
            std::sort(serials.begin(), serials.end());
            return static_cast<std::size_t>(std::unique(serials.begin(), serials.end()) - serials.begin());
        };
        const std::size_t before = connections();
        core.call_awaited("connector_names", payload);
        const std::size_t after_ours = connections();
        floor.names();
        // The counts run over all requests so far, so each difference is the connections newly
        // opened; a side that reuses its earlier one shows 0.
        std::printf("connections for one listing: ours %zu, floor %zu\n", after_ours - before,
                    connections() - after_ours);

        // Each side keeps its best round: first as run, then with the keychain's memory of recent reads
        // off, so that the command reads the credential store on every call as the floor does.
        auto measure = [&](const char* label) {
            // An untimed call, so that the first timed one does not bear the cost of a changed
            // lifetime or a cold start.
            core.call_awaited("connector_names", payload);
            const bench::BestRounds best = bench::best_rounds(
                kRounds, kCalls, [&] { core.call_awaited("connector_names", payload); },
                [&] { floor.names(); });
            // Above 1 the command is slower: 2.6 ms against 2.0 ms prints 1.300. The ratio is only
            // printed; exceeding the target does not change the exit code.
            std::printf("%-40s %14.3f %14.3f %8.3f  <=1.3x\n", label, best.ours, best.floor,
                        best.ours / best.floor);
        };
        std::printf("%-40s %14s %14s %8s  %s\n", "", "ours ms/call", "floor ms/call", "ratio", "target");
        measure("connector_names, 300 repos");
        // This setting is shared by the whole process, so it is put back after the second
        // measurement.
        keychain::recent_secrets().set_lifetime(std::chrono::seconds(0));
        measure("connector_names, 300 repos, store read");
        keychain::recent_secrets().set_lifetime(keychain::kRecentLifetime);
        (void)connectors::remove_tokens(kService, "github", "octo");
        fs::remove_all(root);
        curl_global_cleanup();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_github_repos: %s\n", e.what());
        return 1;
    }
}
