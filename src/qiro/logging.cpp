/*
 * Finds a logger in spdlog's global registry or creates it there.
 */
#include "qiro/logging.hpp"

#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace qiro {

std::shared_ptr<spdlog::logger> module_logger(const std::string& name) {
  static std::mutex mutex;  // makes look-up and creation one step
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  // Registers the name too, and throws if it is already taken, so the lock must still be held.
  auto logger = spdlog::stderr_color_mt(name);
  logger->set_level(spdlog::get_level());
  return logger;
}

}  // namespace qiro
