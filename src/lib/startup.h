// startup.h: the first steps of the setup hook, before any database is opened: logging, the data
// folder with the former product's data taken over, and the crash files.
#pragma once
#include "base/error.h"
#include "framework/app.h"
#include "updates/app_update.h"

#include <memory>

namespace velmoran::lib {

// In this order: the logger's outputs (standard output unless `to_stdout` is false, and the log
// folder), the record "started <version>", the former product's data folder, the application data
// folder (created), the former product's database files, and the crash files with the `files` state.
// Fails when the log folder or the data folder can't be resolved or created.
Result<void> start_shell(framework::App& app, bool to_stdout);

// The states the start-up itself registers, before the application is built and long before the
// setup hook: where updates come from (`settings`, or the built-in ones when empty), the downloaded
// bundle update and the downloaded package, both empty.
void manage_update_states(framework::App& app, std::shared_ptr<app_update::UpdaterSettings> settings = nullptr);

}  // namespace velmoran::lib
