// page_check.cpp: the hidden check view and the page check around it.
#include "projects/page_check.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

#include "base/hex.h"
#include "base/one_shot.h"
#include "base/race.h"
#include "http/listen.h"
#include "json/reader.h"
#include "projects/copy.h"
#include "projects/page_server.h"
#include "projects/registry.h"
#include "web/page_step.h"

namespace velmoran::project_apps {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using framework::PageLoad;
using framework::Webview;
using framework::WebviewSpec;

namespace {

// Written for JavaScriptCore and any engine alike: plain functions, nothing the page could have
// replaced read after its own scripts start (the collector runs before them).
constexpr std::string_view kCollector = R"js((function () {
  if (window.__vmerrors !== undefined) return;
  var list = [];
  window.__vmerrors = list;
  var origin = location.origin;
  function record(text) {
    if (list.length >= 40) return;
    list.push(String(text).slice(0, 400));
  }
  function plain(value) {
    try { return String(value); } catch (e) { return Object.prototype.toString.call(value); }
  }
  function describe(value) {
    if (value instanceof Error) return value.stack ? plain(value.stack) : plain(value.message);
    if (typeof value === "object") {
      try { return plain(JSON.stringify(value)); } catch (e) { return plain(value); }
    }
    return plain(value);
  }
  function shorten(text) {
    if (text === undefined || text === null || text === "") return "";
    text = plain(text);
    return origin && origin !== "null" ? text.split(origin).join("") : text;
  }
  var consoleError = console.error;
  console.error = function () {
    var parts = [];
    for (var i = 0; i < arguments.length; i++) parts.push(describe(arguments[i]));
    record("console.error: " + parts.join(" "));
    return consoleError.apply(this, arguments);
  };
  window.addEventListener("error", function (event) {
    var target = event.target;
    if (target && target !== window && target instanceof Element && (target.src || target.href)) {
      record("failed to load: " + shorten(target.src || target.href));
      return;
    }
    var text = "uncaught error: " + (event.message ? event.message : describe(event.error));
    if (event.filename) text += " (" + shorten(event.filename) + ":" + event.lineno + ")";
    record(text);
  }, true);
  window.addEventListener("unhandledrejection", function (event) {
    record("unhandled promise rejection: " + describe(event.reason));
  });
  if (typeof window.fetch === "function") {
    var pageFetch = window.fetch;
    window.fetch = function (input) {
      var asked = input && input.url ? input.url : input;
      return pageFetch.apply(this, arguments).then(function (response) {
        if (response.status < 200 || response.status > 299)
          record("request failed: " + response.status + " " + shorten(response.url));
        return response;
      }, function (error) {
        record("request failed: " + shorten(asked) + " (" + plain(error) + ")");
        throw error;
      });
    };
  }
})();
)js";

// The fallback gives "[]" when the collector's list isn't there.
constexpr std::string_view kReadErrors = "JSON.stringify(window.__vmerrors || [])";
constexpr std::string_view kOpenFailed = "The page couldn't be opened";

// Pages with an "about" address, such as "about:blank", pass besides local ones; text that doesn't
// parse is refused.
bool allowed_in_view(std::string_view text) {
    auto address = url::parse(text);
    return address && (is_local_address(*address) || address->scheme() == "about");
}

// The load signal's sending end, taken by the first "finished" event; later ones find it empty.
struct LoadSlot {
    std::mutex mutex;
    std::optional<OneShotSender<bool>> sender;
    void fire() {
        // Declared outside the locked block so that the send, which may wake the waiting check,
        // happens after the mutex is released.
        std::optional<OneShotSender<bool>> taken;
        {
            std::lock_guard lock(mutex);
            taken.swap(sender);
        }
        if (taken) taken->send(true);
    }
};

// Closes the view however the check ends, also when its task is dropped part-way.
struct ViewCloser {
    std::optional<Webview> view;
    ~ViewCloser() {
        // A destructor can't await, so the close is only started here and its result ignored.
        if (view) view->host().close(*view, [](Result<void>) {});
    }
};

// Made outside the coroutine: g++ 12 has destroyed the captures of lambdas made inside one twice.
WebviewSpec check_view_spec(const std::string& label, const url::Url& address, const fs::path& data_dir,
                            const std::shared_ptr<LoadSlot>& slot) {
    WebviewSpec spec;
    spec.label = label;
    spec.url = address.href();
    // The view's data gets a folder of its own. With an empty data_dir this would be a relative
    // path, which check_page rules out beforehand.
    spec.data_folder = data_dir / "pagecheck";
    spec.placement.bounds = {-6000, -6000, 1280, 900};
    spec.init_script = std::string(kCollector);
    // The collector must run in the page's own script world to wrap its console and fetch, and
    // check_page must read the list in that same world.
    spec.script_world = framework::ScriptWorld::page();
    spec.navigation_filter = allowed_in_view;
    spec.on_new_window = [](std::string_view) {};  // the host opens nothing; there is nothing to add
    // The handler shares ownership of the slot, so the sender lives as long as the handler does,
    // or until the first finished load takes it.
    spec.on_page_load = [slot](PageLoad event, std::string_view, std::string_view) {
        if (event == PageLoad::Finished) slot->fire();
    };
    // Only loopback addresses load here, and a desktop proxy must not be asked for them.
    spec.proxy.mode = framework::WebviewProxy::Mode::None;

    return spec;
}

}  // namespace

bool is_local_address(const url::Url& address) {
    const auto scheme = address.scheme();
    if (scheme != "http" && scheme != "https") return false;
    const auto host = address.hostname();
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

std::string_view collector_script() {
    return kCollector;
}

// Accepts the list either as plain JSON or wrapped once more as a JSON string, since the script
// returns a string that may itself come back encoded. Anything else gives an empty list.
std::vector<std::string> parse_error_list(std::string_view answer) {
    std::string text(answer);
    // For an answer of "[\"a\"]" inside quotes this strips the outer string and leaves ["a"] to
    // parse; an answer that is already a list stays as it is.
    if (auto outer = json::parse(answer); outer && outer->is_string()) text = outer->as_string();
    auto inner = json::parse(text);
    if (!inner || !inner->is_array()) return {};
    std::vector<std::string> errors;
    for (const auto& entry : inner->as_array()) {
        // One entry that isn't a string discards the whole list, not just that entry.
        if (!entry.is_string()) return {};
        errors.push_back(entry.as_string());
    }
    return errors;
}

// Opens the view, waits for the load signal, lets the page settle, reads the collected errors and
// closes the view. The three limits apply one after another, so a page that never finishes loading
// can take the sum of them, besides the time to open and close the view.
asio::awaitable<Result<PageCheck>> check_page(framework::WebviewHost& host, framework::Clock& clock,
                                              fs::path data_dir, url::Url address, PageCheckLimits limits) {
    // A random label, so that two checks running at once don't ask for the same one.
    const std::string label = "pagecheck-" + hex::random(4);
    if (data_dir.empty()) co_return fail(std::string("the application data folder is unknown"));

    auto [sender, receiver] = one_shot<bool>();
    auto slot = std::make_shared<LoadSlot>();
    slot->sender.emplace(std::move(sender));

    WebviewSpec spec = check_view_spec(label, address, data_dir, slot);
    auto created = co_await framework::create_webview(host, std::move(spec));
    if (!created) {
        // Passed on without the prefix, so a caller can still recognise it by comparing the
        // message.
        if (created.error().message == framework::kMainWindowMissing)
            co_return tl::make_unexpected(created.error());
        co_return fail(created.error().wrapped(kOpenFailed));
    }
    // From here on each way out closes the view, including a cancelled wait below.
    ViewCloser closer{*created};
    // The handler holds the only sender now: a view that goes without finishing drops it.
    slot.reset();

    const auto received = co_await receiver.receive_for(limits.load);
    // No value means that the time ran out or that the sender was dropped. Neither ends the check:
    // errors recorded so far are still worth reading, and the result says the page didn't load.
    const bool loaded = received.value.has_value();
    // Gives scripts that go on after the load event time to fail, such as a request started by the
    // page.
    co_await clock.sleep_for(limits.settle);
    auto answer = co_await browser::run_step(*created, std::string(kReadErrors),
                                             framework::ScriptWorld::page(), limits.step);
    // Disarms the closer first, or the view would be closed a second time on return.
    closer.view.reset();
    (void)co_await framework::close_webview(*created);

    PageCheck check{address.href(), loaded, {}};
    // If the read-out step failed, the list stays empty and the check still gives a result.
    if (answer) check.errors = parse_error_list(*answer);
    co_return check;
}

namespace {

// The page server for the length of the check: accepting until the race cancels it (the listener closes
// as it ends), then idle, so that a failed accept never cuts the check short.
asio::awaitable<void> serve_during_check(framework::Runtime& runtime, asio::ip::tcp::acceptor listener,
                                         fs::path folder) {
    // Comes back early only if accepting stops by itself; the race's cancellation is the other way
    // out.
    co_await page_server_accept(runtime, std::move(listener), std::move(folder));
    // Ended by the race's cancellation (the usual way): nothing to wait for.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    // This time point is never reached, so only cancellation ends the wait.
    asio::steady_timer idle(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await idle.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<PageCheck>> check_address(framework::Runtime& runtime, framework::WebviewHost& host,
                                                 const fs::path& data_dir, std::string_view text,
                                                 std::string_view rel, PageCheckLimits limits) {
    auto address = url::parse(text);
    if (!address) co_return fail("That isn't an address.");
    if (!is_local_address(*address))
        co_return fail("Only addresses on this computer (localhost) are checked.");
    auto page = url::parse(rel, &*address);
    if (!page) co_return fail("That isn't a path in the app.");
    co_return co_await check_page(host, runtime.clock(), data_dir, std::move(*page), limits);
}

// For a project without a server of its own: serves the folder on a temporary loopback port just
// as long as the check runs.
asio::awaitable<Result<PageCheck>> check_served(framework::Runtime& runtime, framework::WebviewHost& host,
                                                const fs::path& data_dir, const fs::path& folder,
                                                const std::string& file, PageCheckLimits limits) {
    // Looks the page up before anything is opened, so a wrong name gets a clear answer instead of
    // a check of an error response.
    if (!serve_static_file(folder, "/" + file)) co_return fail("There is no page {} in the project.", file);

    asio::ip::tcp::acceptor listener(runtime.executor());
    // Port 0 lets the system pick a free port, so checks running side by side don't collide. The
    // number is read back below to build the address.
    if (auto ec = http::listen_on(listener, {asio::ip::address_v4::loopback(), 0}))
        co_return fail(Error(http::os_message(ec)).wrapped("The page couldn't be served"));
    boost::system::error_code ec;
    const auto port = listener.local_endpoint(ec).port();
    if (ec) co_return fail(http::os_message(ec));

    auto base = url::parse(fmt::format("http://127.0.0.1:{}/", port));
    if (!base) co_return fail("That isn't a path in the project.");
    auto page = url::parse(file, &*base);
    if (!page) co_return fail("That isn't a path in the project.");

    // The race ends once the check has answered and the server's task has ended with its listener.
    auto first = co_await race(check_page(host, runtime.clock(), data_dir, std::move(*page), limits),
                               serve_during_check(runtime, std::move(listener), folder));
    // Index 0 is the check. The server's task idles after a failed accept, so it isn't expected to
    // finish first.
    if (first.index() != 0) co_return fail("The page couldn't be served: the server stopped");
    auto checked = std::move(std::get<0>(first));
    // The temporary port means nothing once the check is over, so the project path is reported
    // instead.
    if (checked) checked->url = "/" + file;
    co_return checked;
}

}  // namespace

// Chooses between the two kinds of check. With an address the running app is opened and the
// project is not loaded; otherwise the project's files are served, from a copy with the staged
// changes if there are any.
asio::awaitable<Result<PageCheck>> page_check(framework::Runtime& runtime, framework::WebviewHost& host,
                                              fs::path data_dir, store::Db& db, PageCheckRequest request,
                                              PageCheckLimits limits) {
    // A view into request, which lives in the coroutine's frame and so outlasts each co_await.
    // Moving request.staged out later leaves the path untouched.
    std::string_view rel = request.path ? std::string_view(*request.path) : std::string_view();
    while (rel.starts_with('/'))
        rel.remove_prefix(1);
    if (request.address)
        co_return co_await check_address(runtime, host, data_dir, *request.address, rel, limits);

    // The id's form is checked before it goes to the database.
    if (!project_copy::plain_project_id(request.id)) co_return fail("Unknown project.");
    CO_TRY_LET(project, co_await projects::load_project_task(runtime, db, request.id));
    project_copy::CopyHolder holder(runtime.pool());
    fs::path folder = project;
    // Without staged changes the project folder itself is served and no copy is made.
    if (request.staged && !request.staged->empty()) {
        CO_TRY_LET(test_copies, project_copy::test_copies_dir(data_dir));
        CO_TRY_LET(made, co_await project_copy::make_copy(runtime, project, test_copies,
                                                          std::move(*request.staged)));
        // The holder owns the copy from here on, so folder, which points into it, is valid only
        // until the copy is released.
        holder.hold(std::move(made));
        folder = holder.copy().canonical();
    }
    // An empty path, or one of slashes only, means the start page.
    const std::string file = rel.empty() ? std::string("index.html") : std::string(rel);
    // The result is kept rather than returned at once, so a failed check also goes through the
    // release below.
    auto checked = co_await check_served(runtime, host, data_dir, folder, file, limits);
    // The answer waits for the copy's removal, so nothing of the check is left once it is given.
    if (auto copy = holder.take()) co_await project_copy::release_task(runtime, std::move(*copy));
    co_return checked;
}

}  // namespace velmoran::project_apps
