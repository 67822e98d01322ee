// Module loggers of the application: the library's named standard-error loggers, one per
// module (standard output carries the JSON-RPC stream in headless mode).
#pragma once

#include "qiro/logging.hpp"

namespace qiro::app {

using qiro::module_logger;

}  // namespace qiro::app
