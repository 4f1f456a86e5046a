/*
 * Shows desktop notifications through libnotify, which is started by the first show() and stays up
 * for later ones.
 */
#include "framework/gtk/libnotify.h"

#include <libnotify/notify.h>

namespace velmoran::framework::gtk {

LibnotifyNotifier::LibnotifyNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

// libnotify is left started: a worker stuck in the service may still be inside it.
LibnotifyNotifier::~LibnotifyNotifier() = default;

Result<void> LibnotifyNotifier::show(const std::string& title, const std::string& body) {
    if (!started_) {
        if (!notify_init(app_name_.c_str())) return fail("libnotify could not start");
        // Set only after a successful start, so that a failed one is tried again on the next call.
        started_ = true;
    }
    NotifyNotification* note =
        notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(note, &error);
    g_object_unref(note);
    if (shown) return {};
    // The error can still be null after a failure, hence the fallback text.
    std::string cause = error ? error->message : "the notification service didn't answer";
    if (error) g_error_free(error);
    return fail("{}", cause);
}

}  // namespace velmoran::framework::gtk
