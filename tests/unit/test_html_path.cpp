// Where the UI page is found: an installed copy's data folder first, then web/ beside the
// executable; never anywhere else, so a copied program has no page rather than a stray one.
#include <gtest/gtest.h>

#include "html_path.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

TEST(HtmlPath, PrefersTheInstalledPageThenTheOneBesideTheExecutable) {
  qiro::test::TempDir dir;
  const auto exe = dir.path() / "bin";
  const auto installed = dir.path() / "share" / "qiro-config";
  const auto page = [](const std::filesystem::path& base) {
    return (base / "web" / "index.html").string();
  };
  const auto real = [](const std::string& p) { return std::filesystem::canonical(p).string(); };

  struct Case {
    const char* name;
    bool installed_page;
    bool exe_page;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"both pages", true, true, page(installed)},
      {"page beside the executable only", false, true, page(exe)},
      {"no page at all", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path() / "share");
    std::filesystem::remove_all(exe);
    std::filesystem::create_directories(exe);
    if (c.installed_page) qiro::test::write_bytes(page(installed), "<html>");
    if (c.exe_page) qiro::test::write_bytes(page(exe), "<html>");
    EXPECT_EQ(find_html_path(exe), c.expected ? std::optional(real(*c.expected)) : std::nullopt);
  }
}

TEST(HtmlPath, AFolderNamedLikeThePageIsNotThePage) {
  qiro::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "bin" / "web" / "index.html");
  EXPECT_EQ(find_html_path(dir.path() / "bin"), std::nullopt);
}

TEST(HtmlPath, TheBuildTreesProgramFindsThePageThroughTheLinkBesideIt) {
  // The test program lies in the build's bin folder, beside the link to the source page that
  // the build makes there: it finds the page through that link, as an unpacked copy would,
  // and names the file the link leads to.
  const auto page = get_html_path();
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, std::filesystem::canonical(executable_dir() / "web" / "index.html").string());
}

TEST(HtmlPath, TheMissingPageMessageSaysHowToMendIt) {
  const std::string windows = missing_page_message("C:/Users/me/Downloads", true);
  EXPECT_NE(windows.find("Unpack the whole ZIP file"), std::string::npos) << windows;
  EXPECT_NE(windows.find("Downloads"), std::string::npos) << windows;
  EXPECT_EQ(windows.find("DISPLAY"), std::string::npos) << windows;
  const auto bin = std::filesystem::absolute("/opt/q/bin");
  const std::string posix = missing_page_message(bin, false);
  EXPECT_NE(posix.find((bin.parent_path() / "share" / "qiro-config").string()), std::string::npos)
      << posix;
  EXPECT_NE(posix.find("Reinstall the package"), std::string::npos) << posix;
}

}  // namespace
}  // namespace qiro::app
