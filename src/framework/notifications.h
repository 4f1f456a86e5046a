// notifications.h: the notification plugin's commands. Whether notifications may be shown is never a
// question on the desktop (no permission step); a notification is handed to one worker thread that
// shows it through the system's service, so a service that hangs holds that thread and nothing else.
#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace velmoran::framework {

class App;

// Shows one notification through the system's service, waiting for its answer.
class Notifier {
public:
    virtual ~Notifier() = default;
    virtual Result<void> show(const std::string& title, const std::string& body) = 0;
};

// The one thread that talks to the notification service, and what waits for it. Waiting
// notifications beyond kMaxWaiting drop the oldest: a service that hangs must not gather them for
// ever. A failure is logged and let go.
class NotificationQueue {
public:
    static constexpr std::size_t kMaxWaiting = 16;

    explicit NotificationQueue(std::shared_ptr<Notifier> notifier);
    // Joins an idle worker; one stuck in a hung service is left to end with the process.
    ~NotificationQueue();
    NotificationQueue(const NotificationQueue&) = delete;
    NotificationQueue& operator=(const NotificationQueue&) = delete;

    void post(std::string title, std::string body);

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::pair<std::string, std::string>> waiting;
        bool stopping = false;
        bool busy = false;
    };
    static void work(std::shared_ptr<Shared> shared, std::shared_ptr<Notifier> notifier);

    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

// Serves "plugin:notification|is_permission_granted" (true), "|request_permission" ("granted") and
// "|notify" ({"options": {"title", "body"}}: answered once queued).
void install_notifications(App& app, std::shared_ptr<Notifier> notifier);

}  // namespace velmoran::framework
