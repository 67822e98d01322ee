// The patterns of a file dialog's filter, as the desktop dialog's filters and the browser
// page's accept list both read them.
#include "window/file_types.hpp"

#include <gtest/gtest.h>

namespace qiro::app {
namespace {

TEST(FileTypePatterns, AreTheTrimmedPatternsInTheLastParentheses) {
  struct Case {
    const char* filter;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"GBL Firmware (*.gbl;*.bin)", {"*.gbl", "*.bin"}},
      {"GBL Firmware (*.gbl; *.bin )", {"*.gbl", "*.bin"}},
      {"Firmware (v2) (*.gbl)", {"*.gbl"}},
      {"All files (*.*)", {"*.*"}},
      {"Empty (;;)", {}},
      {"No patterns", {}},
      {"Backwards )*.x(", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(file_type_patterns(c.filter), c.expected);
  }
}

}  // namespace
}  // namespace qiro::app
