/*
 * Builds the refusal texts for arguments, channels and state that can't be had, reads channel
 * arguments, and turns an exception from a command into a logged rejection. The two cause texts
 * become the tail of invalid_args_text in read_arg, while the state and channel texts are whole
 * refusals by themselves.
 */
#include "commands/command.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "log/log.h"

namespace velmoran::commands {

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// For memory_delete called without its id this gives "command memory_delete missing required key
// id", which read_arg then places after the colon of invalid_args_text.
std::string missing_key_cause(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_cause(std::string_view command, std::string_view key) {
    return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                       command, key);
}

std::string missing_state_text(std::string_view field, std::string_view command) {
    return fmt::format(
        "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
        "command",
        field, command);
}

std::string invalid_channel_text(std::string_view given) {
    return fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", given);
}

Result<framework::Channel> read_channel(framework::App& app, const framework::Request& request,
                                        std::string_view command, std::string_view key) {
    // An error from read_arg is already the whole refusal text, so it is passed on without another
    // wrapping.
    std::string text = TRY(read_arg<std::string>(request, command, key));
    auto id = framework::parse_channel_id(text);
    if (!id) return fail(invalid_channel_text(text));
    return app.channel(*id);
}

void answer_unexpected_failure(framework::Call& call, std::string_view command, std::exception_ptr error) {
    report_exception(error);
    try {
        // Rethrown to find its type: only a std::exception has a message to log.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        log::error("velmoran_lib::ipc", "command {} failed unexpectedly: {}", command, e.what());
    } catch (...) {
        log::error("velmoran_lib::ipc", "command {} failed unexpectedly", command);
    }
    call.reply.reject(std::string(kUnexpectedFailureText));
}

}  // namespace velmoran::commands
