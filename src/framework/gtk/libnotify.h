// libnotify.h: notifications through the desktop's notification service (org.freedesktop.Notifications),
// with libnotify. Every call waits on the session bus, so it belongs on the notification worker, never on
// the GTK main thread.
#pragma once
#include <string>

#include "framework/notifications.h"

namespace velmoran::framework::gtk {

class LibnotifyNotifier final : public Notifier {
public:
    // `app_name` is what the service shows as the sender.
    explicit LibnotifyNotifier(std::string app_name);
    ~LibnotifyNotifier() override;
    // Starts libnotify on first use (from the calling thread, the worker's).
    Result<void> show(const std::string& title, const std::string& body) override;

private:
    std::string app_name_;
    bool started_ = false;
};

}  // namespace velmoran::framework::gtk
