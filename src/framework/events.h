// events.h: where the app's named events go.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmoran::framework {

// In the window only the main page receives events: the browser pane and the page reader load outside
// pages, which must never see the app's events. The headless host keeps them in memory.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

}  // namespace velmoran::framework
