// Module loggers: one named spdlog logger per module, writing to standard error only
// (standard output may carry a protocol stream, as in the application's headless mode).
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace qiro {

// The logger named `name`, created on first use with a standard-error sink and the current
// global level. Safe to call from any thread.
std::shared_ptr<spdlog::logger> module_logger(const std::string& name);

}  // namespace qiro
