// Module loggers of the application: one named spdlog logger per module, writing to
// standard error only (standard output carries the JSON-RPC stream in headless mode).
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace qiro::app {

// The logger named `name`, created on first use with a standard-error sink and the
// current global level. Safe to call from any thread.
std::shared_ptr<spdlog::logger> module_logger(const std::string& name);

}  // namespace qiro::app
