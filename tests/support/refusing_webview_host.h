// A webview host for tests of what runs on one: every operation is refused ("unused") unless the test's
// host overrides it.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "framework/webviews.h"

namespace velmoran::testing {

// The refusals run `done` inside the call itself, before the method returns, so a caller must be
// ready for its callback while it is still on the stack. No thread or event loop is needed to see
// them.
class RefusingWebviewHost : public framework::WebviewHost {
public:
    using Webview = framework::Webview;
    template <class T>
    using Done = framework::Done<T>;

    void create(framework::WebviewSpec, Done<Webview> done) override { done(fail("unused")); }
    void navigate(const Webview&, std::string, Done<void> done) override { done(fail("unused")); }
    void current_url(const Webview&, Done<std::string> done) override { done(fail("unused")); }
    // This callback takes an optional and not a Result, so there is no error to hand over; the
    // refusal is the answer that no such webview exists.
    void find(std::string, std::function<void(std::optional<Webview>)> done) override { done(std::nullopt); }
    void set_bounds(const Webview&, framework::WebviewBounds, Done<void> done) override {
        done(fail("unused"));
    }
    void set_visible(const Webview&, bool, Done<void> done) override { done(fail("unused")); }
    void close(const Webview&, Done<void> done) override { done(fail("unused")); }
    // Here the refusal is the return value, and the callback is dropped without being run. A
    // caller that waits for its script's result must look at the returned Result first.
    Result<framework::StepCancel> evaluate(const Webview&, std::string, const framework::ScriptWorld&,
                                           std::function<void(Result<std::string>)>) override {
        return fail("unused");
    }
};

}  // namespace velmoran::testing
