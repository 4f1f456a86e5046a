/*
 * Loads web addresses in a hidden browser page and answers the text or search results found there
 * as JSON. A reading notes the stop counter, waits for the lock, opens the address, asks the
 * page's agent, looks a second time if the answer is thin, and checks where the page ended up
 * before it hands anything out. The counter has to be noted before the lock is awaited, or a stop
 * asked for during the wait would go unseen. `Reader` supplies page, resolver and clock;
 * `AppReader` takes them from the app and is made anew for each command.
 */
#include "commands/page_reader.h"

#include <memory>
#include <utility>

#include "base/utf8.h"
#include "browser/reader.h"
#include "gate/gate.h"
#include "url/url.h"
#include "web/fetch.h"

namespace velmoran::commands::browser {

namespace asio = boost::asio;
using velmoran::browser::agent_call;
using velmoran::browser::settle;

// A function-local static gives the whole process one counter, made on first use, so the stop
// command and the readings share it.
ReaderStopCounter& reader_stops() {
    static ReaderStopCounter counter;
    return counter;
}

namespace {

constexpr std::string_view kBlank = "about:blank";

// Compares with the reading's own snapshot: a reading that noted 4 is stopped once the counter is
// 5, while one begun afterwards notes 5 and runs on.
bool stopped_since(std::uint64_t start) {
    return reader_stops().value() != start;
}

// Answers a reference, either into `value` or to one shared static for a missing key or a
// non-object. Callers can test the type straight away, but `value` has to outlive the result.
const json::Value& member(const json::Value& value, std::string_view key) {
    static const json::Value null;
    if (!value.is_object()) return null;
    const json::Value* found = value.as_object().find(key);
    return found ? *found : null;
}

// A number of an answer as a double; anything else counts as 0.
double number_of(const json::Value& value, std::string_view key) {
    const json::Value& v = member(value, key);
    if (v.is_u64()) return static_cast<double>(v.as_u64());
    if (v.is_i64()) return static_cast<double>(v.as_i64());
    if (v.is_f64()) return v.as_f64();
    return 0;
}

// Counts characters, not bytes: 199 are too few, 200 are enough. A missing or non-string `text`
// counts as too short, so it also earns the second look.
bool long_enough(const json::Value& reading) {
    const json::Value& text = member(reading, "text");
    return text.is_string() && utf8::character_count(text.as_string()) >= kShortText;
}

// True for an empty `results` list unless `blocked` is true. An answer without a `results` list is
// not taken as empty, so it gets no second look.
bool no_results_yet(const json::Value& answer) {
    const json::Value& results = member(answer, "results");
    const json::Value& blocked = member(answer, "blocked");
    return results.is_array() && results.as_array().empty() && !(blocked.is_bool() && blocked.as_bool());
}

json::Value down() {
    return json::Object{{"direction", "down"}};
}

json::Value text_args(std::uint32_t max_chars) {
    return json::Object{{"maxChars", static_cast<std::uint64_t>(max_chars)}};
}

json::Value no_args() {
    return json::Object();
}

// Scrolls down until the end of the page, kMaxScrolls scrolls, kScrollTime or a stop, whichever comes
// first: pages that load content as they are scrolled have loaded it.
asio::awaitable<Result<void>> scroll_through(Page& page, framework::Clock& clock, std::uint64_t start) {
    const auto deadline = clock.steady_now() + kScrollTime;
    for (int count = 0; count < kMaxScrolls; ++count) {
        // Tested before each scroll and not during one: a scroll begun just inside the deadline
        // still finishes, its pause included.
        if (clock.steady_now() > deadline || stopped_since(start)) break;
        json::Value args = down();
        CO_TRY_LET(answer, co_await agent_call(page, "scroll", std::move(args)));
        co_await clock.sleep_for(kScrollPause);
        // With `y` 1800 and `max` 2400 the loop goes on, with both at 2400 it ends. If the answer
        // holds neither number, both count as 0 and the loop ends after one scroll.
        if (number_of(answer, "y") >= number_of(answer, "max")) break;
    }
    co_return Result<void>{};
}

}  // namespace

// Parses and checks the address before asking for the page, so a refused address is never loaded.
asio::awaitable<Result<Page*>> open_reader(Reader& reader, std::string address) {
    auto parsed = url::parse(address);
    if (!parsed) co_return fail("Not a web address: {}", address);
    auto checked = co_await web::check_address(*parsed, reader.resolver());
    if (!checked) co_return fail(checked.error());
    CO_TRY_LET(page, co_await reader.page());
    auto loaded = co_await page->navigate(parsed->href());
    if (!loaded) co_return fail(loaded.error());
    (void)co_await settle(*page, reader.clock(), reader.settle_settings());
    co_return page;
}

// A redirect or a script can have moved the page since `open_reader` checked the address, so the
// address is read back from the page itself.
asio::awaitable<Result<void>> recheck_reader(Page& page, web::Resolver& resolver) {
    CO_TRY_LET(address, co_await page.current_url());
    auto parsed = url::parse(address);
    // What the reader shows and no parser takes is no web address either: the check's own refusal.
    Result<void> checked = fail(web::BlockReason().text());
    if (parsed) checked = co_await web::check_address(*parsed, resolver);
    if (checked) co_return checked;
    (void)co_await page.navigate(std::string(kBlank));
    // The refusal is what the caller hears, whatever came of the move to the blank page.
    co_return checked;
}

asio::awaitable<Result<json::Value>> read_rendered(Reader& reader, PageReaderLock& lock, std::string url,
                                                   std::uint32_t max_chars) {
    const std::uint64_t start = reader_stops().value();
    // The guard lives in the coroutine's frame, so each way out of the reading, errors included,
    // releases the lock.
    AsyncMutex::Guard guard = co_await lock.lock();
    if (stopped_since(start)) co_return fail(std::string(kStopped));
    // Asked for ahead of `open_reader`, so a reader that can't be made is reported before anything
    // wrong with the address.
    CO_TRY_LET(made, co_await reader.page());
    (void)made;
    CO_TRY_LET(page, co_await open_reader(reader, std::move(url)));
    framework::Clock& clock = reader.clock();
    auto scrolled = co_await scroll_through(*page, clock, start);
    if (!scrolled) co_return fail(scrolled.error());
    CO_TRY_LET(top, co_await page->run("window.scrollTo(0, 0)"));
    (void)top;
    (void)co_await settle(*page, clock, reader.settle_settings());
    json::Value args = text_args(max_chars);
    CO_TRY_LET(reading, co_await agent_call(*page, "text", std::move(args)));
    // One retry at most, and its answer replaces the first even if it is no longer. A stop skips
    // the wait.
    if (!long_enough(reading) && !stopped_since(start)) {
        co_await clock.sleep_for(kSecondLook);
        json::Value again = text_args(max_chars);
        CO_TRY_LET(second, co_await agent_call(*page, "text", std::move(again)));
        reading = std::move(second);
    }
    // Comes after the last reading and before the answer: text taken from a page that ended on a
    // refused address is dropped.
    auto vetted = co_await recheck_reader(*page, reader.resolver());
    if (!vetted) co_return fail(vetted.error());
    (void)co_await page->navigate(std::string(kBlank));
    // A stop that came late still discards the finished text.
    if (stopped_since(start)) co_return fail(std::string(kStopped));
    co_return reading;
}

// Differs from `read_rendered` at the end: the results page stays loaded, and a stop that arrives
// after the check below skips the second look but doesn't discard the results.
asio::awaitable<Result<json::Value>> read_results(Reader& reader, PageReaderLock& lock, std::string url) {
    const std::uint64_t start = reader_stops().value();
    AsyncMutex::Guard guard = co_await lock.lock();
    if (stopped_since(start)) co_return fail(std::string(kStopped));
    CO_TRY_LET(page, co_await open_reader(reader, std::move(url)));
    if (stopped_since(start)) {
        (void)co_await page->navigate(std::string(kBlank));
        co_return fail(std::string(kStopped));
    }
    json::Value args = no_args();
    CO_TRY_LET(results, co_await agent_call(*page, "serp", std::move(args)));
    if (no_results_yet(results) && !stopped_since(start)) {
        co_await reader.clock().sleep_for(kSecondLook);
        json::Value again = no_args();
        CO_TRY_LET(second, co_await agent_call(*page, "serp", std::move(again)));
        results = std::move(second);
    }
    auto vetted = co_await recheck_reader(*page, reader.resolver());
    if (!vetted) co_return fail(vetted.error());
    co_return results;
}

namespace {

// The window's reader, made on first use.
class AppReader final : public Reader {
public:
    explicit AppReader(framework::App& app) : app_(app) {}

    // `page_` keeps ownership, so the pointer is good as long as this reader lives. A failed
    // creation leaves `page_` empty, and the next call tries again.
    asio::awaitable<Result<Page*>> page() override {
        if (!page_) {
            CO_TRY_LET(view, co_await velmoran::browser::reader_webview(
                                 app_.webviews(), app_.paths().data_dir, app_.state<gate::Gate>()));
            page_ = std::make_unique<velmoran::browser::ViewPage>(std::move(view));
        }
        co_return page_.get();
    }
    web::Resolver& resolver() override {
        // Chosen once: a reference given out earlier must stay good for the reader's whole run.
        if (!resolver_) resolver_ = address_resolver(app_);
        return *resolver_;
    }
    framework::Clock& clock() override { return app_.clock(); }
    SettleSettings settle_settings() override { return app_settle_settings(app_); }
    // Null until `page()` has succeeded once.
    const framework::Webview* view() const { return page_ ? &page_->view() : nullptr; }

private:
    framework::App& app_;
    std::unique_ptr<velmoran::browser::ViewPage> page_;
    std::shared_ptr<web::Resolver> resolver_;
};

// A gate without a proxy address counts as no gate.
bool has_gate(framework::App& app) {
    auto* gate = app.state<gate::Gate>();
    return gate && gate->proxy_url();
}

}  // namespace

SettleSettings app_settle_settings(framework::App& app) {
    if (auto* settings = app.state<SettleSettings>()) return *settings;
    return {};
}

std::shared_ptr<web::Resolver> address_resolver(framework::App& app) {
    if (auto* fetch = app.state<web::WebFetch>(); fetch && fetch->resolver) return fetch->resolver;
    return web::system_resolver(app.runtime());
}

// The `Page` pointer ends with the local reader, so the view behind it is copied out. `view()`
// can't be null here, since success means `page()` has made the view.
asio::awaitable<Result<framework::Webview>> open_reader(framework::App& app, std::string address) {
    AppReader reader(app);
    CO_TRY_LET(page, co_await open_reader(reader, std::move(address)));
    (void)page;
    co_return *reader.view();
}

asio::awaitable<Result<void>> recheck_reader(framework::App& app, framework::Webview reader) {
    velmoran::browser::ViewPage page(std::move(reader));
    // Serves for its resolver alone; `page()` isn't called on it, so no second view is made.
    AppReader app_reader(app);
    co_return co_await recheck_reader(page, app_reader.resolver());
}

asio::awaitable<Result<json::Value>> rendered_page(framework::App& app, PageReaderLock& lock, std::string url,
                                                   std::uint32_t maxChars) {
    if (!has_gate(app)) co_return fail(std::string(velmoran::browser::kNoReaderProxy));
    AppReader reader(app);
    co_return co_await read_rendered(reader, lock, std::move(url), maxChars);
}

asio::awaitable<Result<json::Value>> search_engine_page(framework::App& app, PageReaderLock& lock,
                                                        std::string url) {
    AppReader reader(app);
    co_return co_await read_results(reader, lock, std::move(url));
}

// Takes no lock, so it gets through while a reading holds it.
void rendered_page_stop() {
    reader_stops().add();
}

}  // namespace velmoran::commands::browser
