// The command line's progress view: rate and time left from an injected clock, plain lines
// only when a unit's stage changes or it passes another tenth of its transfer, the bar
// redrawn in place, and JSON lines only for rows that changed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/progress.hpp"

namespace qiro::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A temporary file the view writes to, read back as text.
class Capture {
 public:
  Capture() : _file(std::tmpfile(), &std::fclose) {}
  std::FILE* file() { return _file.get(); }
  std::string text() {
    std::fflush(_file.get());
    std::rewind(_file.get());
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, _file.get())) > 0;) {
      out.append(buffer, n);
    }
    return out;
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::string all = text();
    for (std::size_t at = 0; at < all.size();) {
      const auto end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

 private:
  std::unique_ptr<std::FILE, decltype(&std::fclose)> _file;
};

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1h;
  ProgressView::Clock fn() {
    return [this] { return now; };
  }
};

TEST(CliProgress, RateAndTimeLeftFollowTheBytesOverTime) {
  Capture out;
  FakeClock clock;
  ProgressView view(ProgressStyle::lines, out.file(), clock.fn());
  view.show({{"10.0.0.5", "transferring", 0, 4096}});
  clock.now += 2s;
  view.show({{"10.0.0.5", "transferring", 1024, 4096}});
  const auto lines = out.lines();
  ASSERT_EQ(lines.size(), 2u) << out.text();
  EXPECT_EQ(lines[0], "10.0.0.5  transferring  [........................]   0%  0 B of 4.0 KiB");
  EXPECT_EQ(lines[1],
            "10.0.0.5  transferring  [######..................]  25%  1.0 KiB of 4.0 KiB  "
            "512 B/s  0:06 left");
}

TEST(CliProgress, PlainLinesOnlyForNewStagesAndEachTenthOfATransfer) {
  Capture out;
  FakeClock clock;
  ProgressView view(ProgressStyle::lines, out.file(), clock.fn());
  view.show({{"a", "connecting", 0, 0}, {"b", "waiting", 0, 0}});
  view.show({{"a", "connecting", 0, 0}, {"b", "waiting", 0, 0}});  // nothing new
  for (std::uint64_t done = 0; done <= 1000; done += 5) {
    clock.now += 10ms;
    view.show({{"a", "transferring", done, 1000}, {"b", "waiting", 0, 0}});
  }
  view.show({{"a", "updated", 0, 0, true}, {"b", "waiting", 0, 0}});
  const auto lines = out.lines();
  // a and b once each, a's transfer at 0%, 10%, ..., 100%, and a's end.
  ASSERT_EQ(lines.size(), 2u + 11u + 1u) << out.text();
  EXPECT_NE(lines[2].find("  0%"), std::string::npos) << lines[2];
  EXPECT_NE(lines[12].find("100%"), std::string::npos) << lines[12];
  EXPECT_EQ(lines.back(), "a  updated");
}

TEST(CliProgress, TheBarRedrawsItsLinesInPlaceAndJsonLinesCarryOnlyChanges) {
  Capture bar;
  FakeClock clock;
  {
    ProgressView view(ProgressStyle::bar, bar.file(), clock.fn());
    view.show({{"a", "transferring", 10, 100}, {"b", "waiting", 0, 0}});
    view.show({{"a", "transferring", 20, 100}, {"b", "waiting", 0, 0}});
  }
  const std::string drawn = bar.text();
  const auto second = drawn.find("\r\x1b[2A");
  ASSERT_NE(second, std::string::npos) << "the second draw goes back up two lines";
  EXPECT_NE(drawn.find("\r\x1b[2K"
                       "a  transferring",
                       second),
            std::string::npos);
  EXPECT_NE(drawn.find(" 20%", second), std::string::npos);

  // On a narrow terminal a line is cut one column short of the width, so that none wraps.
  Capture narrow;
  {
    ProgressView view(ProgressStyle::bar, narrow.file(), clock.fn(), 20);
    view.show({{"10.0.0.5:6601", "transferring", 10, 100}});
  }
  EXPECT_EQ(narrow.text(), "\r\x1b[2K10.0.0.5:6601  tran\n");

  // Before that, the bar narrows so that percent, bytes, rate and time left stay whole, and
  // the rows of a batch keep their columns.
  Capture fitted;
  {
    ProgressView view(ProgressStyle::bar, fitted.file(), clock.fn(), 80);
    view.show({{"10.0.0.5:6601", "transferring", 0, 409600},
               {"10.0.0.17:6601", "transferring", 0, 409600}});
    clock.now += 2s;
    view.show({{"10.0.0.5:6601", "transferring", 204800, 409600},
               {"10.0.0.17:6601", "transferring", 102400, 409600}});
  }
  const std::string fitted_text = fitted.text();
  const auto last_draw = fitted_text.rfind("\r\x1b[2A");
  ASSERT_NE(last_draw, std::string::npos) << fitted_text;
  std::vector<std::string> drawn_lines;
  for (std::size_t at = fitted_text.find("\x1b[2K", last_draw); at != std::string::npos;
       at = fitted_text.find("\x1b[2K", at + 1)) {
    drawn_lines.push_back(fitted_text.substr(at + 4, fitted_text.find('\n', at) - at - 4));
  }
  ASSERT_EQ(drawn_lines.size(), 2u) << fitted_text;
  for (const std::string& line : drawn_lines) {
    EXPECT_LT(line.size(), 80u) << line;
    EXPECT_NE(line.find(" left"), std::string::npos) << "the time left is cut off: " << line;
    EXPECT_NE(line.find("KiB/s"), std::string::npos) << line;
  }
  EXPECT_EQ(drawn_lines[0].find('['), drawn_lines[1].find('[')) << "the bars start in one column";

  Capture json;
  {
    ProgressView view(ProgressStyle::json, json.file(), clock.fn());
    view.show({{"a", "transferring", 10, 100}, {"b", "waiting", 0, 0}});
    view.show({{"a", "transferring", 20, 100}, {"b", "waiting", 0, 0}});
  }
  const auto lines = json.lines();
  ASSERT_EQ(lines.size(), 3u) << json.text();
  const auto last = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(last["unit"], "a");
  EXPECT_EQ(last["percent"], 20);
  EXPECT_EQ(last["bytes_done"], 20);

  Capture quiet;
  {
    ProgressView view(ProgressStyle::none, quiet.file(), clock.fn());
    view.show({{"a", "transferring", 10, 100}});
  }
  EXPECT_TRUE(quiet.text().empty());
}

}  // namespace
}  // namespace qiro::cli
