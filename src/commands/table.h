// table.h: the application's command table and the handler the framework hands every IPC call to. It
// lives with the commands it joins but keeps the shell's namespace, where callers have always found it.
#pragma once
#include <optional>
#include <span>
#include <string_view>

#include "commands/command.h"
#include "framework/app.h"
#include "framework/call.h"

namespace velmoran::lib {

// The command handler: runs or starts the call's command and gives true, or gives false when no command
// has that name (the call untouched; the framework answers "Command {} not found").
bool dispatch_command(framework::App& app, framework::Call& call);

// The commands built so far; a name enters when its command works.
std::span<const commands::CommandEntry> command_table();

// Every command name the frontend may call, with the kind it runs as. A table entry must be listed here
// with the same kind; that is checked when the program is built.
struct CatalogueEntry {
    std::string_view name;
    commands::Kind kind;
};
std::span<const CatalogueEntry> command_catalogue();
std::optional<commands::Kind> catalogued_kind(std::string_view name);

}  // namespace velmoran::lib
