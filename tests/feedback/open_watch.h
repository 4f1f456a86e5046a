// open_watch.h: the names of the files opened in a folder while it is watched (inotify IN_OPEN).
#pragma once
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace velmoran::feedback {

class OpenWatch {
public:
    explicit OpenWatch(const std::filesystem::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ && ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN) < 0) fd_ = UniqueFd();
    }
    bool ok() const { return static_cast<bool>(fd_); }
    // The files opened since the last call, in the order they were opened.
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        alignas(inotify_event) char buffer[16 * 1024];
        for (ssize_t n; (n = ::read(fd_.get(), buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return names;
    }

private:
    UniqueFd fd_;
};

}  // namespace velmoran::feedback
