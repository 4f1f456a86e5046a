/*
 * Runs the app on a headless host inside a folder tree of its own and turns its replies into
 * strings that tests can compare. The constructor works in a fixed order: environment, paths,
 * host, update state, menu relay, then either the test's handler or the full setup. The destructor
 * drops the host before it undoes the environment and the folders. A call goes out through
 * `start`, `call` adds the time limit, and the two invoke methods add the wording. The environment
 * belongs to the whole process, so two of these alive at once share it.
 */
#include "support/test_app.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>

#include "lib/setup.h"
#include "lib/startup.h"

namespace velmoran::testing {

namespace fs = std::filesystem;

namespace {

// mkdtemp writes the chosen name over the X's in place, so `pattern` must be a writable string,
// and it holds the real path afterwards.
fs::path make_root() {
    std::string pattern = (fs::temp_directory_path() / "velmoran-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    return pattern;
}

}  // namespace

std::string describe(const framework::Reply& reply) {
    switch (reply.kind) {
        case framework::Reply::Kind::Json:
            return reply.text;
        case framework::Reply::Kind::Bytes:
            // The content is left out: a reply of three bytes reads "bytes: 3".
            return fmt::format("bytes: {}", reply.bytes.size());
        case framework::Reply::Kind::Error:
            return "rejected: " + reply.text;
    }
    // Reached only for a kind outside the three cases.
    return {};
}

TestApp::TestApp() : TestApp(Options{}) {}

TestApp::TestApp(Options options)
    : root_(options.root.empty() ? make_root() : options.root), keep_root_(!options.root.empty()) {
    const std::pair<const char*, fs::path> folders[] = {
        {"HOME", root_ / "home"},
        {"XDG_DATA_HOME", root_ / "data"},
        {"XDG_STATE_HOME", root_ / "state"},
        {"XDG_CONFIG_HOME", root_ / "config"},
        {"XDG_CACHE_HOME", root_ / "cache"},
        {"XDG_RUNTIME_DIR", root_ / "run"},
    };
    for (const auto& [name, path] : folders) {
        fs::create_directories(path);
        // The pointer is turned into a string before the setenv below, which may replace what it
        // points to. An unset variable is kept as nullopt, so that the destructor can tell it from
        // an empty one.
        const char* old = std::getenv(name);
        saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, path.c_str(), 1);
    }
    // create_directories follows the umask, while the XDG rules want the runtime folder open to
    // its owner alone.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);

    auto paths = framework::resolve_paths(lib::kTestAppIdentifier);
    if (!paths) throw std::runtime_error(paths.error().message);
    host_ = std::make_unique<framework::HeadlessHost>(
        framework::HeadlessHost::Options{*paths, {options.workers, options.clock}});
    if (!options.updater) {
        options.updater = std::make_shared<app_update::UpdaterSettings>();
        // The test binary is in no package; asking dpkg on every test would only cost time.
        options.updater->probes = package::KindProbes{};
    }
    lib::manage_update_states(host_->app(), std::move(options.updater));
    // As the program does at start: every menu click is announced to the page.
    host_->app().on_menu_event(lib::relay_menu_click);
    // A test's own handler takes the place of the whole of lib::setup, so nothing that setup
    // prepares is there for it.
    if (options.handler) {
        host_->app().set_command_handler(std::move(options.handler));
    } else {
        auto setup = lib::setup(host_->app(), options.setup);
        if (!setup) throw std::runtime_error(setup.error().message);
    }
}

TestApp::~TestApp() {
    // The host goes first, so it ends while its folders and variables are still in place.
    host_.reset();
    for (const auto& [name, value] : saved_env_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (keep_root_) return;
    // The error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

std::future<framework::Reply> TestApp::start(std::string_view name, framework::Payload payload,
                                             framework::Headers headers) {
    // The name is copied because the view may point to text that is gone before the reply comes.
    return host_->call(std::string(name), std::move(payload), std::move(headers));
}

framework::Reply TestApp::call(std::string_view name, framework::Payload payload,
                               framework::Headers headers) {
    auto future = start(name, std::move(payload), std::move(headers));
    if (future.wait_for(kWaitLimit) != std::future_status::ready)
        return framework::Reply::error(fmt::format("no reply to {} in time", name));
    return future.get();
}

std::string TestApp::invoke(std::string_view name, std::string_view payload_json) {
    return describe(call(name, framework::Payload::json_text(std::string(payload_json))));
}

std::string TestApp::invoke_error(std::string_view name, std::string_view payload_json) {
    auto reply = call(name, framework::Payload::json_text(std::string(payload_json)));
    if (reply.kind == framework::Reply::Kind::Error) return reply.text;
    // A call that was expected to fail shows what it gave instead, for example "resolved: null".
    return "resolved: " + describe(reply);
}

std::vector<framework::CapturedEvent> TestApp::wait_events(std::size_t count) {
    capture().wait_events(count, kWaitLimit);
    // The whole list so far comes back, not just `count` entries, and nothing marks a wait that
    // ran out of time, so callers check the size themselves.
    return capture().events();
}

std::vector<std::string> TestApp::wait_messages(std::uint32_t channel, std::size_t count) {
    capture().wait_messages(channel, count, kWaitLimit);
    return capture().messages(channel);
}

}  // namespace velmoran::testing
