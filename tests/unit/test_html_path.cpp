// Where the UI page is found: a packaged build's unpacked data folder first, then the
// executable's folder, else (and always in a development run) the source tree's copy.
#include <gtest/gtest.h>

#include "html_path.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

TEST(HtmlPath, PrefersTheUnpackedPageThenTheOneBesideTheExecutable) {
  qiro::test::TempDir dir;
  const auto unpack = dir.path() / "unpack";
  const auto exe = dir.path() / "bin";
  const auto source = dir.path() / "src";
  const auto page = [](const std::filesystem::path& base) {
    return (base / "web" / "index.html").string();
  };
  std::filesystem::create_directories(source);

  struct Case {
    const char* name;
    bool packaged;
    bool unpacked_page;
    bool exe_page;
    std::string expected;
  };
  const Case cases[] = {
      {"packaged, both pages", true, true, true, page(unpack)},
      {"packaged, page beside the executable only", true, false, true, page(exe)},
      {"packaged, no page at all", true, false, false, page(source)},
      {"development run ignores packaged copies", false, true, true, page(source)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(unpack);
    std::filesystem::remove_all(exe);
    if (c.unpacked_page) qiro::test::write_bytes(page(unpack), "<html>");
    if (c.exe_page) qiro::test::write_bytes(page(exe), "<html>");
    EXPECT_EQ(find_html_path(c.packaged, unpack, exe, source), c.expected);
  }
}

TEST(HtmlPath, AFolderNamedLikeThePageIsNotThePage) {
  qiro::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin" / "web" / "index.html");
  std::filesystem::create_directories(dir.path() / "src");
  EXPECT_EQ(find_html_path(true, std::nullopt, dir.path() / "bin", dir.path() / "src"),
            (dir.path() / "src" / "web" / "index.html").string());
}

TEST(HtmlPath, OnlyTheBuildTreesOwnExecutableIsADevelopmentRun) {
  qiro::test::TempDir dir;
  const auto build_bin = dir.path() / "build" / "bin";
  const auto installed_bin = dir.path() / "usr" / "bin";
  std::filesystem::create_directories(build_bin);
  std::filesystem::create_directories(installed_bin);
  EXPECT_FALSE(is_packaged(build_bin, build_bin));
  EXPECT_FALSE(is_packaged(dir.path() / "build" / "." / "bin", build_bin));
  EXPECT_TRUE(is_packaged(installed_bin, build_bin));
  // A build tree that no longer exists cannot be where an installed copy runs from.
  EXPECT_TRUE(is_packaged(installed_bin, dir.path() / "gone"));
}

}  // namespace
}  // namespace qiro::app
