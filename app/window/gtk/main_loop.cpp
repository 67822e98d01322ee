// The GTK thread's task queue: work handed to the loop from any thread, drained at the end.
#include "window/gtk/core.hpp"

namespace qiro::app::gtk {

// Tasks dispatched and not yet run and freed, so that the window's end can drain them.
namespace {
std::atomic<int> outstanding_tasks{0};
}  // namespace

void dispatch(std::function<void()> task, unsigned delay_ms) {
  auto* heap = new std::function<void()>(std::move(task));
  auto run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
  };
  auto destroy = [](gpointer data) {
    delete static_cast<std::function<void()>*>(data);
    --outstanding_tasks;
  };
  ++outstanding_tasks;
  if (delay_ms == 0) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run, heap, destroy);
  } else {
    g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run, heap, destroy);
  }
}

void drain_dispatched_tasks() {
  while (outstanding_tasks > 0) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace qiro::app::gtk
