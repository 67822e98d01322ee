// The settings file on disk: its location, lenient reading and atomic replacement.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <string>

#include "protocol_bridge/settings_file.hpp"
#include "unit/support/scoped_env.hpp"
#include "unit/support/temp_dir.hpp"

namespace qiro::app {
namespace {

using Json = nlohmann::ordered_json;
using qiro::test::read_bytes;
using qiro::test::TempDir;
using qiro::test::write_bytes;
namespace fs = std::filesystem;

#ifdef _WIN32
TEST(DefaultSettingsPath, UsesAppDataElseTheProfilesRoamingFolder) {
  // Names outside the ANSI code page must survive: the environment is read in its wide form.
  const std::string profile = "C:\\Users\\J\u00fcrgen-\u65e5\u672c";
  // Holds the changes to the environment that the test makes.
  qiro::test::ScopedEnv env;
  env.set("APPDATA", profile + "\\AppData\\Elsewhere");
  // The expected path is built from UTF-8 text, so the comparison does not depend on the code page
  // of the machine.
  EXPECT_EQ(default_settings_path(),
            fs::path(std::u8string(u8"C:\\Users\\J\u00fcrgen-\u65e5\u672c\\AppData\\Elsewhere\\"
                                   u8"QIRO-Config\\settings.json")));
  env.set("USERPROFILE", profile);
  // With APPDATA unset the path is put together from the profile folder plus AppData\Roaming.
  env.set("APPDATA", std::nullopt);
  EXPECT_EQ(default_settings_path(),
            fs::path(std::u8string(u8"C:\\Users\\J\u00fcrgen-\u65e5\u672c\\AppData\\Roaming\\"
                                   u8"QIRO-Config\\settings.json")));
}
#else
TEST(DefaultSettingsPath, UsesXdgConfigHomeElseHomeConfig) {
  qiro::test::ScopedEnv env;
  env.set("XDG_CONFIG_HOME", "/tmp/xdg-base");
  EXPECT_EQ(default_settings_path(), fs::path("/tmp/xdg-base/QIRO-Config/settings.json"));
  // An empty variable counts as unset. Taken literally it would give a path relative to the
  // current folder.
  env.set("XDG_CONFIG_HOME", "");
  env.set("HOME", "/home/someone");
  EXPECT_EQ(default_settings_path(), fs::path("/home/someone/.config/QIRO-Config/settings.json"));
  env.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(default_settings_path(), fs::path("/home/someone/.config/QIRO-Config/settings.json"));
}
#endif

TEST(SettingsTempPath, ReplacesTheLastExtension) {
  struct Case {
    const char* path;
    const char* temp;
  };
  // Only the last extension is replaced, so "my.settings.json" keeps its "my.settings". The
  // leading dot of ".settings" begins the name and is no extension, so ".tmp" is appended there.
  for (const Case& c :
       {Case{"/a/settings.json", "/a/settings.tmp"}, Case{"/a/settings", "/a/settings.tmp"},
        Case{"/a/my.settings.json", "/a/my.settings.tmp"},
        Case{"/a/.settings", "/a/.settings.tmp"}}) {
    EXPECT_EQ(settings_temp_path(c.path), fs::path(c.temp)) << c.path;
  }
}

TEST(LoadSettingsFile, MissingFileGivesEmptySettingsWithoutError) {
  TempDir dir;
  // The folder is missing as well as the file. That is the normal state before the first save, so
  // it must not be reported as damage.
  SettingsLoad load = load_settings_file(dir / "nowhere/settings.json");
  EXPECT_EQ(load.settings, Json::object());
  EXPECT_FALSE(load.error);
}

TEST(LoadSettingsFile, SkipsAByteOrderMarkAndKeepsMemberOrder) {
  TempDir dir;
  write_bytes(dir / "settings.json", "\xEF\xBB\xBF{\"z\": 1, \"language\": \"de\"}");
  SettingsLoad load = load_settings_file(dir / "settings.json");
  EXPECT_FALSE(load.error);
  // Compared as text to show the order: a map sorted by key would put "language" before "z".
  EXPECT_EQ(load.settings.dump(), R"({"z":1,"language":"de"})");
}

TEST(LoadSettingsFile, JsonThatIsNotAnObjectGivesEmptySettingsSilently) {
  TempDir dir;
  // These all parse without error, so there is no reason to report; the caller gets an empty
  // object and can look up keys as usual.
  for (const char* text : {"[1, 2]", "42", "\"text\"", "null", "true"}) {
    SCOPED_TRACE(text);
    write_bytes(dir / "settings.json", text);
    SettingsLoad load = load_settings_file(dir / "settings.json");
    EXPECT_EQ(load.settings, Json::object());
    EXPECT_FALSE(load.error);
  }
}

TEST(LoadSettingsFile, DamagedFilesGiveEmptySettingsAndTheReason) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // a part of the error text
  };
  // Byte positions count from 0 and name the first byte of the bad sequence: {"language": "d fills
  // bytes 0 to 14, so the stray \xC3 is byte 15. One byte-order mark is skipped but a second is an
  // error. The huge file's padding alone is as long as the limit, and the 11 bytes of JSON around
  // it push it over.
  const Case cases[] = {
      {"empty", "", "parse error"},
      {"truncated", "{\"language\": \"de\"", "parse error"},
      {"invalid UTF-8 in a string", "{\"language\": \"d\xC3\x28\"}", "invalid UTF-8 at byte 15"},
      {"overlong encoding", "{\"a\": \"\xC0\xAF\"}", "invalid UTF-8 at byte 7"},
      {"encoded surrogate", "{\"a\": \"\xED\xA0\x80\"}", "invalid UTF-8 at byte 7"},
      {"Latin-1 text", "{\"a\": \"caf\xE9\"}", "invalid UTF-8 at byte 10"},
      {"second byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF{}", "unexpected byte-order mark"},
      {"deep nesting", "{\"a\": " + std::string(200'000, '['), "nesting deeper than 128"},
      {"huge file", "{\"pad\": \"" + std::string(MAX_SETTINGS_FILE_SIZE, 'x') + "\"}",
       "larger than 8388608 bytes"},
      {"number out of range", "{\"a\": 1e999}", "number overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "settings.json", c.bytes);
    SettingsLoad load = load_settings_file(dir / "settings.json");
    EXPECT_EQ(load.settings, Json::object());
    // ASSERT and not EXPECT, because the next line dereferences the error.
    ASSERT_TRUE(load.error);
    EXPECT_NE(load.error->find(c.reason), std::string::npos) << *load.error;
  }
}

TEST(LoadSettingsFile, AFolderInPlaceOfTheFileIsAnError) {
  TempDir dir;
  fs::create_directories(dir / "settings.json");
  SettingsLoad load = load_settings_file(dir / "settings.json");
  EXPECT_EQ(load.settings, Json::object());
  ASSERT_TRUE(load.error);
  // This test runs on Windows too, so the wording has to be the same there.
  EXPECT_NE(load.error->find("Is a directory"), std::string::npos) << *load.error;
}

#ifndef _WIN32  // Windows has neither named pipes in the file system nor /dev/zero
TEST(LoadSettingsFile, APipeOrDeviceInPlaceOfTheFileIsRefusedWithoutReading) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);  // no writer: a read would block
  // Reached through a link, so the check has to look at the type of the link's target.
  fs::create_symlink("/dev/zero", dir / "zero.json");         // a read would never end
  for (const char* name : {"fifo.json", "zero.json"}) {
    SCOPED_TRACE(name);
    SettingsLoad load = load_settings_file(dir / name);
    EXPECT_EQ(load.settings, Json::object());
    ASSERT_TRUE(load.error);
    // The type has to be checked before reading; otherwise this test would hang and not fail.
    EXPECT_NE(load.error->find("is not a regular file"), std::string::npos) << *load.error;
  }
}
#endif

TEST(SaveSettingsFile, CreatesTheFoldersAndWritesTheExactText) {
  TempDir dir;
  const fs::path path = dir / "a/b/QIRO-Config/settings.json";
  Json settings = Json::object();
  settings["language"] = "cs";
  settings["saved_devices"] = Json::array({Json{{"ip", "10.0.0.5"}, {"hostname", "Kuchy\u0148"}}});
  save_settings_file(path, settings);
  EXPECT_EQ(read_bytes(path),
            "{\n"
            "  \"language\": \"cs\",\n"
            "  \"saved_devices\": [\n"
            "    {\n"
            "      \"ip\": \"10.0.0.5\",\n"
            "      \"hostname\": \"Kuchy\\u0148\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // The temporary file is moved into place, not copied, so a successful save leaves none.
  EXPECT_FALSE(fs::exists(settings_temp_path(path)));
  // The escaped text loads back as the same value, with the keys in the same order.
  EXPECT_EQ(load_settings_file(path).settings, settings);
}

TEST(SaveSettingsFile, ReplacesTheFileAndOverwritesAStaleTemporaryFile) {
  TempDir dir;
  const fs::path path = dir / "settings.json";
  write_bytes(path, "old");
  // Longer than the new text, so that writing over it without truncating would show up as leftover
  // characters.
  write_bytes(settings_temp_path(path), "left behind by a failed write, and longer than the new");
  save_settings_file(path, Json{{"language", "it"}});
  EXPECT_EQ(read_bytes(path), "{\n  \"language\": \"it\"\n}");
  EXPECT_FALSE(fs::exists(settings_temp_path(path)));
}

TEST(SaveSettingsFile, FailuresThrowTheOsErrorAndLeaveThePreviousFile) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*arrange)(const fs::path& folder);
    fs::path file;  // relative to the folder
    const char* reason;
  };
  // One case for each step of a save, in the order they run: create the folder, write the
  // temporary file, move it into place. The first is blocked by a file where a folder is needed,
  // the second by a folder at the temporary path, the third by a folder at the target itself.
  const Case cases[] = {
      {"folder cannot be created", [](const fs::path& d) { write_bytes(d / "blocker", "file"); },
       "blocker/QIRO-Config/settings.json", "Cannot create folder"},
      {"temporary file cannot be written",
       [](const fs::path& d) {
         write_bytes(d / "settings.json", "previous");
         fs::create_directories(d / "settings.tmp");
       },
       "settings.json", "Cannot write"},
      {"file cannot be moved into place",
       [](const fs::path& d) { write_bytes(d / "settings.json/keep", "previous"); },
       "settings.json", "Cannot move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that one case's obstacles do not disturb the next.
    TempDir dir;
    c.arrange(dir.path());
    const fs::path path = dir.path() / c.file;
    // Only the second case has a regular file at the path; the others start with nothing or a
    // folder there, and reading is skipped.
    const std::string before = fs::is_regular_file(path) ? read_bytes(path) : "";
    try {
      save_settings_file(path, Json{{"language", "de"}});
      // Reached only if the save did not throw. An exception of another type is not caught here
      // and fails the test as well.
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
    // Skipped where no regular file exists at the path, as when the folder could not be created.
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(read_bytes(path), before);
    }
  }
  // The folder-in-place case above keeps what the folder held.
  TempDir dir;
  write_bytes(dir / "settings.json/keep", "previous");
  // A save that cleared the target out of the way before moving would destroy the "keep" file
  // checked next.
  EXPECT_THROW(save_settings_file(dir / "settings.json", Json::object()), std::system_error);
  EXPECT_EQ(read_bytes(dir / "settings.json/keep"), "previous");
}

}  // namespace
}  // namespace qiro::app
