#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <thread>

#include "platform/interrupt.hpp"

namespace qiro::app {

void watch_interrupts(void (*on_interrupt)()) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (const int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  }
  // The signal is taken by sigwait, so that the call runs as ordinary code on this thread
  // rather than in a signal handler's restricted context. The thread holds nothing but the
  // function, so it may outlive main.
  std::thread([set, on_interrupt] {
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) on_interrupt();
    }
  }).detach();
}

}  // namespace qiro::app
