// POSIX: a pipe's write end reports an error once its last reader has closed; asio waits for
// that on a duplicate of descriptor 1.
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include "stdout_watch.hpp"

namespace qiro::sim {

struct StdoutWatch::Impl {
  explicit Impl(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
};

StdoutWatch::StdoutWatch(asio::io_context& io, std::function<void()> on_closed)
    : impl_(std::make_unique<Impl>(io)) {
  impl_->descriptor.assign(::dup(STDOUT_FILENO));
  impl_->descriptor.async_wait(asio::posix::descriptor_base::wait_error,
                               [on_closed = std::move(on_closed)](asio::error_code ec) {
                                 if (ec != asio::error::operation_aborted) on_closed();
                               });
}

StdoutWatch::~StdoutWatch() = default;

}  // namespace qiro::sim
