// shutdown.h: what the app does when its event loop has ended: an ordered list of stop steps, each
// given a deadline so that one stuck step cannot keep an invisible process (and the instance lock)
// alive. The list ends with deleting "last-crash.txt", so a clean exit leaves no crash to report.
#pragma once
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "framework/app.h"

namespace velmoran::lib {

inline constexpr auto kStopDeadline = std::chrono::seconds(5);

struct StopStep {
    std::string name;
    std::function<void()> run;
    std::chrono::milliseconds deadline = kStopDeadline;
};

// Runs the steps one after the other, each on a thread of its own; a step still running at its
// deadline is left behind (its thread detached) and the next one starts. Gives the names of the steps
// that were cut, in order. Logs nothing: the exit path is silent.
std::vector<std::string> run_stop_steps(std::span<const StopStep> steps);

// The app's stop steps in their order: model servers, image server, project apps, terminals,
// connectors and the local API come before the crash file, each added with its subsystem.
std::vector<StopStep> stop_steps(framework::App& app);

// The exit handler: runs stop_steps(app).
void on_exit(framework::App& app);

}  // namespace velmoran::lib
