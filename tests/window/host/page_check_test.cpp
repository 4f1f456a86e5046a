// The page check on the real window: fixture projects served by the page server and read back through
// the hidden check view, and the address form against the fixtures' own server. The waits are shortened
// where a test needs the load limit to run out; otherwise the check's own limits apply.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "projects/page_check.h"
#include "store/store.h"
#include "window_test_host.h"

namespace velmoran::testing {
namespace {

namespace fs = std::filesystem;
using project_apps::PageCheck;
using project_apps::PageCheckLimits;
using project_apps::PageCheckRequest;
using namespace std::chrono_literals;

// Creates missing parent folders first, so a name such as docs/a.html works, and replaces a file
// that is already there.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A project folder with these files, registered in the app's store; gives its id.
std::string project_with(std::string_view name,
                         const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path folder = scratch_folder(std::string("page-check-") + std::string(name));
    for (const auto& [path, text] : files)
        write(folder / path, text);
    // fs::canonical needs the folder to exist, so the files are written first. The store thus gets
    // an absolute path with symbolic links resolved.
    auto project = store::upsert_project(*window_app().state<store::Db>(), fs::canonical(folder), name);
    if (!project) throw std::runtime_error(project.error().message);
    return project->id;
}

// Returns the result as it is, for tests that expect a refusal. The others use checked, which
// throws on one.
Result<PageCheck> check(PageCheckRequest request, PageCheckLimits limits = {}) {
    auto& app = window_app();
    return await(project_apps::page_check(app.runtime(), app.webviews(), app.paths().data_dir,
                                          *app.state<store::Db>(), std::move(request), limits));
}

PageCheck checked(PageCheckRequest request, PageCheckLimits limits = {}) {
    auto result = check(std::move(request), limits);
    if (!result) throw std::runtime_error("the check failed: " + result.error().message);
    return *result;
}

// Compares whole entries, so an error with anything added or cut off does not count.
bool has(const std::vector<std::string>& errors, std::string_view entry) {
    return std::find(errors.begin(), errors.end(), entry) != errors.end();
}

// True only when the connection is actively refused, meaning nobody listens on the port. A
// connection that succeeds or fails for another reason gives false. errno is read in the same
// expression, before closing the socket can change it.
bool port_refuses(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// The page's port, as its first error reports it ("console.error: port 41234").
int reported_port(const PageCheck& check) {
    // The offset 20 is the length of "console.error: port ", so the number starts right after it.
    // Zero stands for no such entry, as no server listens on port 0.
    for (const auto& entry : check.errors)
        if (entry.starts_with("console.error: port ")) return std::atoi(entry.c_str() + 20);
    return 0;
}

std::vector<std::string> leftover_copies() {
    std::vector<std::string> found;
    // With an error code the iterator does not throw when the folder is missing but starts at its
    // end, so no folder counts as no leftovers.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(window_app().paths().data_dir / "test-copies", ec))
        if (entry.path().filename().string().starts_with("copy-")) found.push_back(entry.path().string());
    return found;
}

// Each line provokes a different kind of report: an image that isn't there, a plain message, a
// logged Error object and a request answered with 404. The port is logged so that the test can
// knock on it afterwards.
constexpr std::string_view kFaultyPage = R"(<!doctype html>
<html><body><p>page</p><img src="/missing.png">
<script>
console.error("port " + location.port);
console.error(new Error("x"));
fetch("/nope");
</script></body></html>
)";

TEST(PageCheck, ReportsTheErrorsAProjectPageMakesAndLeavesNoServer) {
    const std::string id = project_with("faulty", {{"index.html", std::string(kFaultyPage)}});
    const PageCheck result = checked({.id = id});
    EXPECT_TRUE(result.loaded);
    EXPECT_EQ(result.url, "/index.html");
    EXPECT_TRUE(has(result.errors, "failed to load: /missing.png"))
        << ::testing::PrintToString(result.errors);
    EXPECT_TRUE(has(result.errors, "request failed: 404 /nope")) << ::testing::PrintToString(result.errors);
    // JavaScriptCore's stack holds the frames only ("global code@http://127.0.0.1:…/index.html:5:…").
    const bool stack = std::any_of(result.errors.begin(), result.errors.end(), [](const std::string& e) {
        return e.starts_with("console.error: ") && e.find("/index.html:") != std::string::npos;
    });
    EXPECT_TRUE(stack) << ::testing::PrintToString(result.errors);
    // The page's server picked this port, and the page is the only one to tell it. Once the check
    // has returned, a connection to it must be refused.
    const int port = reported_port(result);
    ASSERT_NE(port, 0);
    EXPECT_TRUE(port_refuses(port));
}

TEST(PageCheck, KeepsFortyEntriesOf400UnitsAndServesTheStagedChange) {
    const std::string id = project_with("staged", {{"index.html", "<p>original</p>"}});
    const std::string page = R"(<script>
console.error("port " + location.port);
console.error("\u00e9".repeat(1000));
for (var i = 0; i < 43; i++) console.error("n" + i);
</script>)";
    std::vector<project_changes::Change> staged{project_changes::Write{"index.html", page, std::nullopt}};
    const PageCheck result = checked({.id = id, .staged = staged});
    EXPECT_TRUE(result.loaded);
    // The page logs 45 messages: the port, the long one and n0 to n42. The first 40 are kept and
    // the last five are dropped.
    ASSERT_EQ(result.errors.size(), 40u);
    // 400 UTF-16 units, "console.error: " included: 15 + 385 two-byte characters.
    EXPECT_EQ(
        result.errors[1], "console.error: " + [] {
            std::string s;
            for (int i = 0; i < 385; ++i)
                s += "\u00e9";
            return s;
        }());
    // Two entries come before n0, so index 39 holds n37.
    EXPECT_EQ(result.errors[39], "console.error: n37");
    EXPECT_TRUE(port_refuses(reported_port(result)));
    EXPECT_EQ(leftover_copies(), std::vector<std::string>{});
}

TEST(PageCheck, RefusesNewWindowsAndNavigationsElsewhere) {
    const int before = toplevels();
    // The refused window.open gives null, which logs "opened true". The delayed message shows that
    // the page survived its attempt to leave, since a page that had been replaced would not run
    // its timer. The target is in a range reserved for documentation.
    const std::string id = project_with("wanderer", {{"index.html", R"(<script>
var opened = window.open("/other.html");
console.error("opened " + (opened === null));
console.error("before");
location.href = "http://192.0.2.1/elsewhere";
setTimeout(function () { console.error("still here"); }, 300);
</script>)"},
                                                     {"other.html", "<p>other</p>"}});
    const PageCheck result = checked({.id = id});
    // The exact list also shows that the refusals themselves are not reported as errors of the
    // page.
    EXPECT_EQ(result.errors, (std::vector<std::string>{"console.error: opened true", "console.error: before",
                                                       "console.error: still here"}));
    EXPECT_EQ(toplevels(), before);
}

TEST(PageCheck, APageStillLoadingAfterTheLimitIsNotLoaded) {
    // A listener that never answers: the image's request hangs, and with it the page's load.
    const int hang = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one. getsockname then fills it in for the
    // page's image address.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(hang, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    // The system completes connections into the queue without an accept, so the image's request is
    // sent and then waits for a reply. The socket is closed only after the check, because closing
    // it earlier would end the load.
    ASSERT_EQ(::listen(hang, 16), 0);
    socklen_t size = sizeof at;
    ::getsockname(hang, reinterpret_cast<sockaddr*>(&at), &size);
    const std::string page = "<script>console.error('early')</script><img src=\"http://127.0.0.1:" +
                             std::to_string(ntohs(at.sin_port)) + "/hang.png\">";
    const std::string id = project_with("slow", {{"index.html", page}});
    const PageCheck result = checked({.id = id}, {.load = 1500ms, .settle = 200ms, .step = 10s});
    ::close(hang);
    EXPECT_FALSE(result.loaded);
    // Running out of time is not a failure of the check: what the page logged before the limit is
    // still returned.
    EXPECT_EQ(result.errors, std::vector<std::string>{"console.error: early"});
}

TEST(PageCheck, TakesThePathWithoutItsLeadingSlashes) {
    const std::string id = project_with("docs", {{"docs/a.html", "<script>console.error('docs')</script>"}});
    const PageCheck result = checked({.id = id, .path = "///docs/a.html"});
    EXPECT_TRUE(result.loaded);
    EXPECT_EQ(result.url, "/docs/a.html");
    EXPECT_EQ(result.errors, std::vector<std::string>{"console.error: docs"});
}

TEST(PageCheck, TwoChecksAtOnceEachSeeTheirOwnPage) {
    const std::string first =
        project_with("first", {{"index.html", "<script>console.error('first')</script>"}});
    const std::string second =
        project_with("second", {{"index.html", "<script>console.error('second')</script>"}});
    auto& app = window_app();
    auto start = [&app](std::string id) {
        return boost::asio::co_spawn(
            app.runtime().executor(),
            project_apps::page_check(app.runtime(), app.webviews(), app.paths().data_dir,
                                     *app.state<store::Db>(), PageCheckRequest{.id = id}),
            boost::asio::use_future);
    };
    // Both are started before either result is awaited, so the checks overlap. Each list must hold
    // only its own page's message.
    auto one = start(first);
    auto two = start(second);
    const auto a = one.get();
    const auto b = two.get();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->errors, std::vector<std::string>{"console.error: first"});
    EXPECT_EQ(b->errors, std::vector<std::string>{"console.error: second"});
}

TEST(PageCheck, ChecksAnAddressOnThisComputer) {
    const std::string base = fixture_url("/app/");
    // With an address given, the id is not looked up, so one without a project is accepted. The
    // path loses its leading slash and is resolved against the address: /app/ keeps its folder and
    // gives /app/login, while in /app the last part is replaced and gives /login.
    auto to_app = checked({.id = "not-a-project", .address = base, .path = "/login"});
    EXPECT_EQ(to_app.url, base + "login");
    EXPECT_TRUE(to_app.loaded);
    auto to_root = checked({.address = fixture_url("/app"), .path = "/login"});
    EXPECT_EQ(to_root.url, fixture_url("/login"));

    auto plain = checked({.address = fixture_url("/plain.html")});
    EXPECT_TRUE(plain.loaded);
    EXPECT_EQ(plain.url, fixture_url("/plain.html"));

    // Covers the all-interfaces address, another loopback address, a scheme other than http, and
    // an address with no scheme at all. These use check, since the refusal is the result wanted.
    for (const char* refused :
         {"http://0.0.0.0:8000/", "http://127.0.0.2/", "ftp://localhost/", "localhost:3000"}) {
        auto answer = check({.address = refused});
        EXPECT_EQ(answer ? "checked" : answer.error().message,
                  "Only addresses on this computer (localhost) are checked.")
            << refused;
    }
}

}  // namespace
}  // namespace velmoran::testing
