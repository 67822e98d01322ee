// The size the desktop window opens at, against the work areas of common screens.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "window/initial_size.hpp"

namespace {

using qiro::app::initial_window_size;
using qiro::app::WindowSize;

// Runs a table of work areas through initial_window_size and checks the width and height that come
// back for one preferred and one minimum size.
constexpr WindowSize PREFERRED{1240, 840};
constexpr WindowSize MINIMUM{960, 620};

struct Case {
  std::string name;
  std::optional<WindowSize> work_area;
  WindowSize expected;
};

TEST(InitialWindowSize, FitsTheWorkAreaButNeverGoesBelowTheMinimum) {
  const std::vector<Case> cases = {
      {"a large screen keeps the preferred size", WindowSize{1920, 1050}, {1240, 840}},
      {"exactly the preferred size fits", WindowSize{1240, 840}, {1240, 840}},
      {"1280x800 with a 27 px panel: the height shrinks", WindowSize{1280, 773}, {1240, 773}},
      {"narrow but tall: only the width shrinks", WindowSize{1024, 1000}, {1024, 840}},
      {"smaller than the minimum on both sides", WindowSize{800, 560}, {960, 620}},
      {"wide but below the minimum height", WindowSize{1600, 600}, {1240, 620}},
      {"no known work area", std::nullopt, {1240, 840}},
      {"a work area reported as 0x0", WindowSize{0, 0}, {1240, 840}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sides are settled separately, and the minimum wins over the work area: for 1600x600 the
    // width stays 1240, while the height drops to 600 and is raised to 620, past the area's edge.
    // A 0x0 area counts as unknown and gives 1240x840, not the minimum.
    const WindowSize got = initial_window_size(PREFERRED, MINIMUM, c.work_area);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
}

}  // namespace
