// The size a window first opens at: its preferred size where that fits the work area of the
// monitor it opens on, else the work area, and never below the window's minimum size.
#pragma once

#include <algorithm>
#include <optional>

namespace qiro::app {

struct WindowSize {
  int width = 0;
  int height = 0;

  bool operator==(const WindowSize&) const = default;
};

// Each side is fitted on its own: a work area narrower than the preferred width but tall
// enough keeps the preferred height. An unknown work area (absent, or a side of 0) leaves the
// preferred size as it is.
constexpr WindowSize initial_window_size(WindowSize preferred, WindowSize minimum,
                                         std::optional<WindowSize> work_area) {
  auto fit = [](int wanted, int least, int room) {
    if (room > 0) wanted = std::min(wanted, room);
    return std::max(wanted, least);
  };
  const WindowSize room = work_area.value_or(WindowSize{});
  return {fit(preferred.width, minimum.width, room.width),
          fit(preferred.height, minimum.height, room.height)};
}

}  // namespace qiro::app
