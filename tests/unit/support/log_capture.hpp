// Captures what one module logger (library or application) writes while a test runs
// ("level message" per line), and puts the logger back as it was afterwards.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>

#include "qiro/logging.hpp"

namespace qiro::test {

class LogCapture {
 public:
  explicit LogCapture(const std::string& module = "protocol_bridge")
      : logger_(qiro::module_logger(module)),
        sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_)),
        level_(logger_->level()) {
    // "\n" line ends on every platform (spdlog ends lines with "\r\n" on Windows).
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%l %v", spdlog::pattern_time_type::local, "\n"));
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::debug);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    std::erase(sinks, sink_);
    logger_->set_level(level_);
  }
  std::string text() {
    logger_->flush();
    return stream_.str();
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::level::level_enum level_;
};

}  // namespace qiro::test
