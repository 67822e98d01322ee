// What every window backend's run shares: the page starts itself on each loaded event of the
// window, and the process ends without waiting for work that outlives the window.
#pragma once

#include <memory>

#include "protocol_bridge/protocol_bridge.hpp"
#include "window/window.hpp"

namespace qiro::app {

inline constexpr const char* STARTUP_SCRIPT =
    "window.startApp && window.startApp(); window.scanDevices && window.scanDevices();";

// Subscribes the start-up script to every loaded event of the window. The handler holds the
// window weakly, so it keeps nothing alive.
void start_page_on_each_load(const std::shared_ptr<Window>& window);

// Ends the run once the window has closed: when page calls are still running (`calls_idle`
// false) or a restart or firmware update is under way, the process exits at once with
// `status` instead of waiting for them; otherwise it returns `status`.
int finish_session(ProtocolBridge& bridge, bool calls_idle, int status);

}  // namespace qiro::app
