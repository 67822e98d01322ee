// Windows: an anonymous pipe gives no readiness event for a vanished reader, so a small
// thread peeks at the pipe; once the read end is closed the peek fails with a broken pipe.
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <windows.h>

#include "stdout_watch.hpp"

namespace qiro::sim {

namespace {
constexpr std::chrono::milliseconds PEEK_INTERVAL{200};
}

struct StdoutWatch::Impl {
  std::mutex mutex;              // guards stopping
  std::condition_variable wake;  // signals stopping
  bool stopping = false;
  std::thread thread;
};

StdoutWatch::StdoutWatch(asio::io_context& io, std::function<void()> on_closed)
    : impl_(std::make_unique<Impl>()) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || ::GetFileType(out) != FILE_TYPE_PIPE) {
    return;
  }
  impl_->thread = std::thread([impl = impl_.get(), out, &io, on_closed = std::move(on_closed)] {
    std::unique_lock lock(impl->mutex);
    while (!impl->wake.wait_for(lock, PEEK_INTERVAL, [impl] { return impl->stopping; })) {
      if (::PeekNamedPipe(out, nullptr, 0, nullptr, nullptr, nullptr)) continue;
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) {
        asio::post(io, on_closed);
        return;
      }
    }
  });
}

StdoutWatch::~StdoutWatch() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace qiro::sim
