/*
 * Drives the local API of a test application the way its window would, by invoking commands with
 * JSON text and reading the events the application emits. MemoryKeys stands in for the system
 * keychain and counts each access. ApiApp hands that store to the application when it builds it,
 * start() then opens the server, and the request and cancel helpers read captured events. send()
 * and end() answer a request by the id that request_id() returns.
 */
#include "local_api/fixture.h"

#include <stdexcept>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"

namespace velmoran::testing {

local_api::KeyStore MemoryKeys::store() {
    local_api::KeyStore store;
    // Both callbacks keep a pointer to this object, so it must outlive every copy of the store.
    store.read = [this](std::string_view service,
                        std::string_view account) -> keychain::KeychainResult<std::string> {
        std::lock_guard lock(mutex);
        // Counted before the failure check, so a read that is made to fail counts too.
        ++reads;
        if (read_failure) return tl::make_unexpected(*read_failure);
        auto at = values.find(std::string(service) + "/" + std::string(account));
        if (at == values.end()) return tl::make_unexpected(keychain::KeychainError::no_entry());
        return at->second;
    };
    store.write = [this](std::string_view service, std::string_view account,
                         std::string_view text) -> keychain::KeychainResult<void> {
        std::lock_guard lock(mutex);
        ++writes;
        values[std::string(service) + "/" + std::string(account)] = std::string(text);
        return {};
    };
    return store;
}

ApiApp::ApiApp(ApiOptions options) : keys(options.keys) {
    TestApp::Options app_options;
    app_options.setup.local_api_waits = options.waits;
    app_options.setup.local_api_keys = keys->store();
    app_options.setup.runtime = options.runtime;
    app_ = std::make_unique<TestApp>(std::move(app_options));
}

std::uint16_t ApiApp::start(bool cors, std::uint16_t wanted) {
    const std::string reply = app_->invoke(
        "local_api_start", fmt::format(R"({{"port":{},"cors":{}}})", wanted, cors ? "true" : "false"));
    // On success the reply is a bare number. Text that does not begin with one makes stoul throw,
    // and the reply is then passed on as the error message.
    try {
        port = static_cast<std::uint16_t>(std::stoul(reply));
    } catch (...) {
        throw std::runtime_error("local_api_start: " + reply);
    }
    return port;
}

std::string ApiApp::key() {
    auto reply = json::parse(app_->invoke("local_api_key", R"({"regenerate":false})"));
    if (!reply || !reply->is_string()) throw std::runtime_error("local_api_key gave no key");
    return reply->as_string();
}

// Collects the events of one name until there are count of them or the limit passes. On timeout it
// returns the shorter list without throwing, so callers must check its size.
std::vector<framework::CapturedEvent> ApiApp::events_named(std::string_view name, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    for (;;) {
        std::vector<framework::CapturedEvent> named;
        for (auto& event : app_->capture().events())
            if (event.name == name) named.push_back(event);
        if (named.size() >= count || std::chrono::steady_clock::now() > deadline) return named;
        // Wakes on the next event of any name: with 3 captured it waits for a 4th. One that slips
        // in before this count is taken is found by the next scan, at most 100 ms later.
        app_->capture().wait_events(app_->capture().events().size() + 1, std::chrono::milliseconds(100));
    }
}

// n counts from 1, so 2 gives the payload of the second request, at index 1.
std::string ApiApp::request_payload(std::size_t n) {
    auto events = events_named("local-api-request", n);
    if (events.size() < n) throw std::runtime_error("no local-api-request event");
    return events[n - 1].payload;
}

std::string ApiApp::request_id(std::size_t n) {
    auto payload = json::parse(request_payload(n));
    return payload->get("id")->as_string();
}

// Takes what has been captured so far without waiting, which suits a check that nothing was
// cancelled; wait_cancels() gives events time to arrive.
std::vector<std::string> ApiApp::cancels() {
    std::vector<std::string> payloads;
    for (auto& event : app_->capture().events())
        if (event.name == "local-api-cancel") payloads.push_back(event.payload);
    return payloads;
}

std::vector<std::string> ApiApp::wait_cancels(std::size_t count) {
    std::vector<std::string> payloads;
    for (auto& event : events_named("local-api-cancel", count))
        payloads.push_back(event.payload);
    return payloads;
}

void ApiApp::send(const std::string& id, std::string_view line) {
    std::string payload = R"({"id":)";
    // write_string adds the quotes and escapes the text, so a line that is itself JSON stays one
    // string value. Id a and line x give {"id":"a","line":"x"}.
    json::write_string(payload, id);
    payload += R"(,"line":)";
    json::write_string(payload, line);
    payload += "}";
    const std::string reply = app_->invoke("local_api_send", payload);
    // A command without a result replies null; anything else is thrown as an error.
    if (reply != "null") throw std::runtime_error("local_api_send: " + reply);
}

void ApiApp::end(const std::string& id) {
    std::string payload = R"({"id":)";
    json::write_string(payload, id);
    payload += "}";
    const std::string reply = app_->invoke("local_api_end", payload);
    if (reply != "null") throw std::runtime_error("local_api_end: " + reply);
}

}  // namespace velmoran::testing
