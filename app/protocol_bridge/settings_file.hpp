// The per-user settings file: where it lives, how it is read (leniently: a damaged file
// counts as empty settings) and how it is replaced (a sibling file renamed over it).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/file_lock.hpp"

namespace qiro::app {

// The page's languages (compared exactly, lower case) and the one used when none is stored.
inline constexpr std::string_view UI_LANGUAGES[] = {"cs", "de", "el", "en", "es", "fr", "hu",
                                                    "it", "nl", "pl", "pt", "sk", "th", "uk"};
inline constexpr std::string_view DEFAULT_UI_LANGUAGE = "en";
// Saved units kept in the settings file, most recently connected first.
inline constexpr std::size_t MAX_SAVED_DEVICES = 50;

// A settings file larger than this is not read; a real one holds a few kilobytes.
inline constexpr std::size_t MAX_SETTINGS_FILE_SIZE = 8 * 1024 * 1024;

// How long a settings operation waits for the settings lock. A holder keeps it for the few
// milliseconds of one read-change-write; one that keeps it longer (a stopped instance,
// another program) gets an error for a change and an unlocked read instead of a hang.
inline constexpr std::chrono::milliseconds SETTINGS_LOCK_WAIT{3000};

// <base>/QIRO-Config/settings.json, the base chosen by platform: %APPDATA% (else
// ~/AppData/Roaming) on Windows, ~/Library/Application Support on macOS, and
// $XDG_CONFIG_HOME (else ~/.config) elsewhere.
std::filesystem::path default_settings_path();

// What reading the settings file gave: the settings object (empty when the file is missing,
// unreadable or does not hold an object) and, when the file could not be used, why.
struct SettingsLoad {
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  std::optional<std::string> error;  // set when the file exists but cannot be read or parsed
};

// The settings object of a settings file's text: a leading UTF-8 byte-order mark skipped,
// JSON other than an object giving an empty object. Throws for text that is not UTF-8 or
// not JSON (std::exception kinds).
nlohmann::ordered_json settings_from_text(std::string_view text);

// Reads and parses the settings file; never throws. A leading UTF-8 byte-order mark is
// skipped. A file that is missing, or holds JSON other than an object, gives empty settings
// with no error.
SettingsLoad load_settings_file(const std::filesystem::path& path);

// The sibling written before it is renamed over the settings file: the last extension
// replaced by ".tmp" (settings.json -> settings.tmp), or ".tmp" appended.
std::filesystem::path settings_temp_path(const std::filesystem::path& path);

// The sibling lock file held by every read and every read-change-write of the settings,
// across instances of the application: the last extension replaced by ".lock".
std::filesystem::path settings_lock_path(const std::filesystem::path& path);

// Holds the settings lock for a read-change-write: creates the missing folders, then waits
// up to max_wait for the lock. Throws std::system_error.
std::unique_ptr<FileLock> lock_settings_for_change(const std::filesystem::path& path,
                                                   std::chrono::milliseconds max_wait);

// Holds the settings lock for a read, or nothing when the folder does not exist (there is
// no file to read), the lock file cannot be made there (a read-only folder) or the lock is
// still held by another after max_wait: the read then goes ahead unlocked, which a rename of
// a complete file keeps safe. Never throws.
std::unique_ptr<FileLock> lock_settings_for_read(const std::filesystem::path& path,
                                                 std::chrono::milliseconds max_wait);

// Replaces the settings file with the object in the settings-file layout: creates the
// missing folders, writes the sibling file and renames it over the old file in one step, so
// a failure at any point leaves the previous file as it was. The caller holds the settings
// lock, so the sibling is its own: a stale one (or anything planted in its place, a symlink
// included) is removed first and the new one is created exclusively, never through a link.
// Throws std::system_error.
void save_settings_file(const std::filesystem::path& path, const nlohmann::ordered_json& settings);

// Replaces the file at `path` with `text` through `temp`, a sibling that must not exist (it is
// created exclusively, never through a link): written in full, then renamed over the file in
// one step, so that a failure leaves the previous file as it was. Throws std::system_error;
// the caller removes `temp` after a failure.
void replace_file_with_text(const std::filesystem::path& path, const std::filesystem::path& temp,
                            std::string_view text);

// The path as UTF-8 text, for messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace qiro::app
