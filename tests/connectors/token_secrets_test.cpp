// Where a renewal's tokens go and where they do not: into the credential store only, never into the
// app's folders, replies or events; and a store that refuses the save keeps the sign-in it had.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "connectors/refresh.h"
#include "connectors/storage.h"
#include "connectors/support.h"
#include "framework/clock.h"
#include "framework/runtime.h"
#include "json/record.h"
#include "lib/setup.h"
#include "support/files.h"
#include "support/peer.h"

namespace velmoran::connectors_test {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kAccountHost = "accounts.velmoran.test";
const std::string kService(lib::kTestAppIdentifier);
const connectors::Transport kGitHubTransport = connectors::GitHubTransport{};
const connectors::Transport kDocs = connectors::HttpTransport{"Docs", "https://mcp.example/mcp"};

bool keyring_session() {
    return ::getenv("VELMORAN_TEST_KEYRING") != nullptr;
}

template <class T>
T wait(framework::Runtime& runtime, boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future).get();
}

void store(std::string_view id, std::string_view account, std::string_view json) {
    auto tokens = json::from_text<connectors::Tokens>(json);
    ASSERT_TRUE(tokens) << tokens.error().message;
    ASSERT_TRUE(connectors::save_tokens(kService, id, account, *tokens));
}

// The connection's entry as another process reads it, so that no connection of this one is reused.
// Another process's read of the entry; one that waits longer than 5 s (a store still locked, asking to be
// unlocked) gives up with nothing.
std::string read_elsewhere(std::string_view id, std::string_view account) {
    return run("timeout 5 " + std::string(VELMORAN_CONNECTORS_HELPER) + " " + kService + " " + std::string(id) +
               " " + std::string(account))
        .output;
}

// The password with-keyring.sh gives its login collection.
constexpr const char* kKeyringPassword = "velmoran-test";

// Opens the locked login collection with its password through gnome-keyring's own call for it: the
// Secret Service's Unlock asks a prompter, and there is none in a test session. The secret travels in a
// "plain" session, which belongs to the connection that opened it, so both calls share one connection.
::testing::AssertionResult unlock_login_collection(const char* password) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) return ::testing::AssertionFailure() << "no session bus: " << error->message;
    auto failed = [&](const char* step) {
        auto result = ::testing::AssertionFailure() << step << ": " << error->message;
        g_clear_error(&error);
        g_object_unref(bus);
        return result;
    };
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, &error);
    if (opened == nullptr) return failed("OpenSession");
    GVariant* output = nullptr;
    const char* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1), "text/plain");
    GVariant* unlocked = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_variant_unref(output);
    g_variant_unref(opened);
    if (unlocked == nullptr) return failed("UnlockWithMasterPassword");
    g_variant_unref(unlocked);
    g_object_unref(bus);
    return ::testing::AssertionSuccess();
}

TEST(RenewedTokens, ReachNoFileReplyOrEvent) {
    if (!keyring_session()) GTEST_SKIP() << "needs the private keyring of with-keyring.sh";
    clear_proxies();
    auto clock = std::make_shared<framework::ManualClock>(kNow * 1000);
    TestApp t({.clock = clock});

    testing::PeerOptions tls;
    tls.tls = true;
    tls.tls_hosts = {std::string(kAccountHost)};
    auto account_site = testing::Peer::start(
        R"({"routes":[{"method":"POST","path":"/api/account/connectors/github/token","answers":[)"
        R"({"status":200,"body":"{\"accessToken\":\"gh-access-9b1e\",\"refreshToken\":\"gh-refresh-9b1e\",\"expiresIn\":3600}"}]}]})",
        tls);
    auto endpoint = testing::Peer::start(
        R"({"routes":[{"method":"POST","path":"/token","answers":[)"
        R"({"status":200,"body":"{\"access_token\":\"docs-access-4c2d\",\"refresh_token\":\"docs-refresh-4c2d\"}"},)"
        R"({"status":400,"body":"{\"error\":\"invalid_grant\"}"}]}]})");

    connectors::TokenContext context;
    context.connectors = &connectors_of(t);
    context.runtime = &t.app().runtime();
    context.service = kService;
    context.website.origin = "https://" + std::string(kAccountHost);
    context.website.service = kService;
    context.website.extra_ca_pem = account_site->ca_pem();
    context.website.pins = {{std::string(kAccountHost), 0, "127.0.0.1", account_site->port()}};
    ASSERT_TRUE(account::save_device_token(context.website, "device-token-77aa"));

    store("github", "octo", R"({"access":"gh-access-old1","refresh":"gh-refresh-old1","expiresAt":1})");
    store("c-1", "mcp.example",
          R"({"access":"docs-access-old1","refresh":"docs-refresh-old1","expiresAt":1,"oauth":{"tokenEndpoint":")" +
              endpoint->url("/token") + R"(","clientId":"app","clientSecret":"docs-secret-5e5e","resource":"r"}})");
    auto github = wait(t.app().runtime(), connectors::refresh_tokens(context, kGitHubTransport, "github", "octo", false));
    auto docs = wait(t.app().runtime(), connectors::refresh_tokens(context, kDocs, "c-1", "mcp.example", false));
    ASSERT_TRUE(github) << github.error().message;
    ASSERT_TRUE(docs) << docs.error().message;
    EXPECT_EQ(*github, "gh-access-9b1e");
    EXPECT_EQ(*docs, "docs-access-4c2d");
    // A failed renewal puts its reason into the sentence, never a token.
    auto refused = wait(t.app().runtime(), connectors::refresh_tokens(context, kDocs, "c-1", "mcp.example", true));
    ASSERT_FALSE(refused);
    const std::string replies[] = {t.invoke("connectors_list"), refused.error().message};

    const std::string secrets[] = {"gh-access-old1",    "gh-refresh-old1",  "gh-access-9b1e",     "gh-refresh-9b1e",
                                   "docs-access-old1",  "docs-refresh-old1", "docs-access-4c2d",  "docs-refresh-4c2d",
                                   "docs-secret-5e5e",  "device-token-77aa"};
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(t.root())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string data = test::read_file(entry.path());
        for (const std::string& secret : secrets)
            EXPECT_EQ(data.find(secret), std::string::npos) << secret << " in " << entry.path();
    }
    EXPECT_GT(files, 0u);  // the store and the log are there to be searched
    for (const std::string& reply : replies)
        for (const std::string& secret : secrets) EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
    for (const auto& event : t.capture().events())
        for (const std::string& secret : secrets)
            EXPECT_EQ(event.payload.find(secret), std::string::npos) << event.name;
    // They are where they belong.
    EXPECT_EQ(read_elsewhere("github", "octo"),
              R"(tokens:{"access":"gh-access-9b1e","refresh":"gh-refresh-9b1e","expiresAt":1700003600})"
              "\n");
}

// A keyring locked while the renewal is under way refuses the save: the step answers the store's
// sentence, hands out no token, and the old sign-in is what the store holds once it is open again.
// It runs in a keyring session of its own (the one below), since the lock outlasts the test.
TEST(LockedKeyring, TheSaveFailsAndTheOldSignInStays) {
    if (::getenv("VELMORAN_LOCKED_KEYRING_INNER") == nullptr) GTEST_SKIP() << "run by LockedKeyring.InASessionOfItsOwn";
    clear_proxies();
    auto endpoint = testing::Peer::start(
        R"({"routes":[{"method":"POST","path":"/token","answers":[)"
        R"({"status":200,"delay_head_ms":300,"body":"{\"access_token\":\"a-new\",\"refresh_token\":\"r-new\"}"}]}]})");
    const std::string old = R"({"access":"a-old","refresh":"r-old","expiresAt":1,"oauth":{"tokenEndpoint":")" +
                            endpoint->url("/token") + R"(","clientId":"app","resource":"r"}})";
    store("c-1", "mcp.example", old);

    auto clock = std::make_shared<framework::ManualClock>(kNow * 1000);
    framework::Runtime::Options options;
    options.workers = 1;
    options.clock = clock;
    framework::Runtime runtime(options);
    connectors::Connectors state;
    connectors::TokenContext context;
    context.connectors = &state;
    context.runtime = &runtime;
    context.service = kService;
    auto step = boost::asio::co_spawn(runtime.executor(),
                                      connectors::refresh_tokens(context, kDocs, "c-1", "mcp.example", false),
                                      boost::asio::use_future);
    // Locked once the request has left, before the answer comes.
    for (int i = 0; i < 400 && endpoint->requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(endpoint->requests().size(), 1u);
    ASSERT_EQ(run("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                  "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/aliases/default "
                  ">/dev/null")
                  .status,
              0);
    auto outcome = step.get();
    runtime.stop();
    ASSERT_FALSE(outcome) << *outcome;
    EXPECT_TRUE(outcome.error().message.starts_with("Could not save the connector's sign-in in the system keychain: "))
        << outcome.error().message;
    EXPECT_EQ(outcome.error().message.find("a-new"), std::string::npos);

    // Opened again with its password, the store holds the old sign-in.
    ASSERT_TRUE(unlock_login_collection(kKeyringPassword));
    const std::string back = read_elsewhere("c-1", "mcp.example");
    EXPECT_EQ(back, "tokens:" + old + "\n");
}

TEST(LockedKeyring, InASessionOfItsOwn) {
    if (::getenv("VELMORAN_LOCKED_KEYRING_INNER") != nullptr) GTEST_SKIP() << "the inner run";
    // Under the leak checker, libsecret's own leak of the unanswered unlock prompt is skipped; matching
    // it by name needs full stacks at each allocation.
    const std::string leak_options =
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}fast_unwind_on_malloc=0\" "
        "LSAN_OPTIONS=suppressions=" +
        std::string(VELMORAN_TESTS_DIR) + "/support/libsecret.supp ";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const Outcome inner = run(leak_options + "VELMORAN_LOCKED_KEYRING_INNER=1 " + std::string(VELMORAN_TESTS_DIR) +
                              "/support/with-keyring.sh " + self +
                              " --gtest_filter=LockedKeyring.TheSaveFailsAndTheOldSignInStays 2>&1");
    EXPECT_EQ(inner.status, 0) << inner.output;
    EXPECT_NE(inner.output.find("[  PASSED  ] 1 test"), std::string::npos) << inner.output;
}

}  // namespace
}  // namespace velmoran::connectors_test
