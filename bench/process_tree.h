// process_tree.h: what this process and every process below it hold, for benches that start web
// processes: their ids (with their command names) and their proportional set size.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace velmoran::bench {

// This process and its descendants, each with its command name.
inline std::map<pid_t, std::string> process_tree() {
    namespace fs = std::filesystem;
    std::map<pid_t, std::string> tree{{getpid(), "self"}};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
            if (pid <= 0 || tree.contains(pid)) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            auto open = line.find('(');
            auto close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            char state;
            pid_t parent = 0;
            if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
            if (tree.contains(parent)) {
                tree.emplace(pid, line.substr(open + 1, close - open - 1));
                grew = true;
            }
        }
    }
    return tree;
}

// How many of them run WebKit's web process.
inline int web_processes() {
    int n = 0;
    for (const auto& [pid, name] : process_tree())
        n += name.starts_with("WebKitWebProces");
    return n;
}

// Proportional set size of this process and every process below it, in KiB.
inline long tree_pss_kib() {
    long total = 0;
    for (const auto& [pid, name] : process_tree()) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);)
            if (line.starts_with("Pss:")) total += std::atol(line.c_str() + 4);
    }
    return total;
}

}  // namespace velmoran::bench
