#include "settings_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "json_text.hpp"

#include "platform/user_folders.hpp"
#include "qiro/utf8.hpp"

namespace qiro::app {
namespace fs = std::filesystem;

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_file(const fs::path& path, bool for_writing) {
  return FilePtr(open_binary_file(path, for_writing));
}

std::system_error os_error(int error, const std::string& what) {
  return std::system_error(error, std::generic_category(), what);
}

// Creates a new file for writing; fails when anything (a symlink included) is in its place.
FilePtr create_exclusive(const fs::path& path) {
  return FilePtr(create_new_binary_file(path));
}

void create_folder_of(const fs::path& path) {
  const fs::path folder = path.parent_path();
  if (folder.empty()) return;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw std::system_error(error, "Cannot create folder '" + path_text(folder) + "'");
}

// Reads at most `limit` bytes; a longer file is refused rather than loaded into memory.
std::string read_file_bounded(const fs::path& path, std::size_t limit) {
  FilePtr file = open_file(path, /*for_writing=*/false);
  if (!file) throw os_error(errno, "Cannot open '" + path_text(path) + "'");
  std::string data;
  char chunk[65536];
  while (true) {
    std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    data.append(chunk, got);
    if (data.size() > limit) {
      throw std::runtime_error("file is larger than " + std::to_string(limit) + " bytes");
    }
    if (got < sizeof chunk) {
      if (std::ferror(file.get())) {
        throw os_error(errno, "Cannot read '" + path_text(path) + "'");
      }
      return data;
    }
  }
}

}  // namespace

std::string path_text(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

fs::path default_settings_path() {
  return settings_base_folder() / "QIRO-Config" / "settings.json";
}

nlohmann::ordered_json settings_from_text(std::string_view text) {
  constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";
  if (text.starts_with(BYTE_ORDER_MARK)) text.remove_prefix(BYTE_ORDER_MARK.size());
  // The JSON parser would skip a further mark silently; it is not JSON, so it is refused.
  if (text.starts_with(BYTE_ORDER_MARK)) throw std::runtime_error("unexpected byte-order mark");
  if (auto bad = qiro::find_invalid_utf8(text)) {
    throw std::runtime_error("invalid UTF-8 at byte " + std::to_string(*bad));
  }
  nlohmann::ordered_json value = parse_json_text(text);
  return value.is_object() ? value : nlohmann::ordered_json::object();
}

SettingsLoad load_settings_file(const fs::path& path) {
  SettingsLoad load;
  std::error_code status_error;
  const fs::file_status status = fs::status(path, status_error);
  if (status.type() == fs::file_type::not_found) return load;
  try {
    if (fs::is_directory(status)) {
      throw os_error(EISDIR, "Cannot read '" + path_text(path) + "'");
    }
    // A pipe or a device in its place could block the read forever or never end.
    if (fs::is_fifo(status) || fs::is_character_file(status) || fs::is_block_file(status) ||
        fs::is_socket(status)) {
      throw std::runtime_error("'" + path_text(path) + "' is not a regular file");
    }
    load.settings = settings_from_text(read_file_bounded(path, MAX_SETTINGS_FILE_SIZE));
  } catch (const std::exception& error) {
    load.settings = nlohmann::ordered_json::object();
    load.error = error.what();
  }
  return load;
}

fs::path settings_temp_path(const fs::path& path) {
  fs::path temp = path;
  temp.replace_extension(".tmp");
  return temp;
}

fs::path settings_lock_path(const fs::path& path) {
  fs::path lock = path;
  lock.replace_extension(".lock");
  return lock;
}

std::unique_ptr<FileLock> lock_settings_for_change(const fs::path& path,
                                                   std::chrono::milliseconds max_wait) {
  create_folder_of(path);
  return std::make_unique<FileLock>(settings_lock_path(path), max_wait);
}

std::unique_ptr<FileLock> lock_settings_for_read(const fs::path& path,
                                                 std::chrono::milliseconds max_wait) {
  std::error_code error;
  if (!fs::is_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path(), error)) {
    return nullptr;
  }
  try {
    return std::make_unique<FileLock>(settings_lock_path(path), max_wait);
  } catch (const std::system_error&) {
    return nullptr;
  }
}

void save_settings_file(const fs::path& path, const nlohmann::ordered_json& settings) {
  // Serialised first: nothing on disk is touched unless there is a complete text to write.
  const std::string text = to_settings_text(settings);

  create_folder_of(path);

  const fs::path temp = settings_temp_path(path);
  // Removing unlinks a planted symlink itself, never its target. A folder in its place is
  // left alone (and makes the write fail).
  std::error_code ignored;
  if (!fs::is_directory(fs::symlink_status(temp, ignored))) fs::remove(temp, ignored);
  replace_file_with_text(path, temp, text);
}

void replace_file_with_text(const fs::path& path, const fs::path& temp, std::string_view text) {
  {
    FilePtr file = create_exclusive(temp);
    if (!file) throw os_error(errno, "Cannot write '" + path_text(temp) + "'");
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size()) {
      throw os_error(errno, "Cannot write '" + path_text(temp) + "'");
    }
    // A full disk may only show when the buffered data is flushed.
    std::FILE* raw = file.release();
    if (std::fclose(raw) != 0) throw os_error(errno, "Cannot write '" + path_text(temp) + "'");
  }

  // rename replaces an existing file atomically (MoveFileEx with replace on Windows).
  std::error_code error;
  fs::rename(temp, path, error);
  if (error) {
    throw std::system_error(error,
                            "Cannot move '" + path_text(temp) + "' to '" + path_text(path) + "'");
  }
}

}  // namespace qiro::app
