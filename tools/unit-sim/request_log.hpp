// The simulator's own activity log on stderr: one line per request or event, silenced by
// --quiet. Kept apart from stdout, which carries only the READY line.
#pragma once

#include <cstdio>
#include <string>

namespace qiro::sim {

class RequestLog {
 public:
  explicit RequestLog(bool quiet) : quiet_(quiet) {}

  void line(const std::string& text) const {
    if (quiet_) return;
    std::fprintf(stderr, "qiro-unit-sim: %s\n", text.c_str());
    std::fflush(stderr);
  }

 private:
  bool quiet_;
};

}  // namespace qiro::sim
