// blocking.h (commands): a command's blocking job on the runtime's pool, its failure as the command's.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/panic.h"
#include "framework/runtime.h"

namespace velmoran::commands {

// Runs `work` on the blocking pool; a job that failed (it threw) is a panic the app survives, and
// answers its description. Callers keep
// what the job reads in their own frame and capture it by reference: g++ 12 destroys the captures of a
// lambda handed on through the pool's co_await twice.
template <class F>
boost::asio::awaitable<Result<std::invoke_result_t<F&>>> on_blocking_pool(framework::Runtime& threads,
                                                                          F work) {
    std::optional<std::invoke_result_t<F&>> done;
    std::string failure;
    try {
        // Named before the co_await: g++ 12 destroys a temporary argument inside one twice.
        auto pending = threads.blocking(std::move(work));
        done.emplace(co_await std::move(pending));
    } catch (const std::exception& e) {
        failure = e.what();
        report_exception(std::current_exception());
    } catch (...) {
        failure = "a blocking job failed";
        report_exception(std::current_exception());
    }
    if (!done) co_return fail(std::move(failure));
    co_return std::move(*done);
}

}  // namespace velmoran::commands
