// Notices when the reader of the simulator's standard output has gone (the test or script
// that started it ended), so that the simulator can end with it instead of lingering.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>

namespace qiro::sim {

class StdoutWatch {
 public:
  // Calls `on_closed` on the io_context's thread once the standard output's reader is gone.
  // Standard output that is not a pipe is never reported closed.
  StdoutWatch(asio::io_context& io, std::function<void()> on_closed);
  ~StdoutWatch();
  StdoutWatch(const StdoutWatch&) = delete;
  StdoutWatch& operator=(const StdoutWatch&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qiro::sim
