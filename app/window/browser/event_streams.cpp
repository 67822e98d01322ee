// The pages' event streams (GET /events): one per open page, each with its own bounded
// queue, written in batches with heartbeats between; and the window's closing, which ends them.
#include <algorithm>

#include "window/browser/core.hpp"

namespace qiro::app {
namespace browser {

std::string sse_event(const std::string& event, const Json& data) {
  std::string text;
  if (!event.empty()) text += "event: " + event + "\n";
  text += "data: " + jsonrpc::to_text(data) + "\n\n";
  return text;
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

}  // namespace browser

namespace {

using browser::Json;
using browser::logger;
using browser::refuse;
using browser::sse_event;

// The most event text one write to a stream takes out of its queue (one event may pass it).
constexpr std::size_t WRITE_BATCH_BYTES = 256 * 1024;

}  // namespace

thread_local std::optional<std::uint64_t> BrowserWindow::State::loading_stream;

void BrowserWindow::State::open_stream(const httplib::Request&, httplib::Response& res) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex);
    if (stop) {
      refuse(res, 503, "Service Unavailable: the window is closing");
      return;
    }
    if (streams.size() >= browser.max_event_streams) {
      refuse(res, 429, "Too Many Requests: too many pages are open");
      return;
    }
    id = next_stream++;
    streams[id] = std::make_shared<Stream>();
    last_stream_gone.reset();
  }
  changed.notify_all();
  logger()->debug("Page {} opened its event stream", id);
  res.set_header("Cache-Control", "no-store");
  auto first = std::make_shared<bool>(true);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, id, first](std::size_t, httplib::DataSink& sink) {
        if (*first) {
          *first = false;
          // Each page that opens its stream is a loaded event.
          fire_loaded(id);
        }
        return write_events(id, sink);
      },
      [this, id](bool) { close_stream(id); });
}

bool BrowserWindow::State::write_events(std::uint64_t id, httplib::DataSink& sink) {
  std::string text;
  {
    std::unique_lock lock(mutex);
    auto it = streams.find(id);
    if (it == streams.end()) return false;
    auto stream = it->second;
    changed.wait_for(lock, browser.heartbeat, [&] { return !stream->events.empty() || stop; });
    if (stop) {
      lock.unlock();
      sink.done();
      return true;
    }
    if (stream->missed.events > 0) {
      text += missed_event(stream->missed);
      stream->missed = Missed{};
    }
    // A bounded batch per write: what waits stays in the queue, where its bytes count
    // and the oldest can still be dropped, instead of in a copy on its way out.
    while (!stream->events.empty() && text.size() < WRITE_BATCH_BYTES) {
      text += stream->events.front().text;
      stream->bytes -= stream->events.front().text.size();
      stream->events.pop_front();
    }
  }
  if (text.empty()) text = ": keep-alive\n\n";
  return sink.write(text.data(), text.size());
}

void BrowserWindow::State::close_stream(std::uint64_t id) {
  {
    std::lock_guard lock(mutex);
    if (streams.erase(id) == 0) return;
    if (streams.empty()) last_stream_gone = Clock::now();
    // A dialog whose every page has gone can no longer be answered: it is cancelled.
    for (auto it = dialogs.begin(); it != dialogs.end();) {
      auto& dialog = *it->second;
      dialog.shown_on.erase(id);
      if (dialog.shown_on.empty() && !dialog.receiving) {
        dialog.outcome.answer(std::nullopt);
        it = dialogs.erase(it);
      } else {
        ++it;
      }
    }
  }
  changed.notify_all();
  logger()->debug("Page {} closed its event stream", id);
}

void BrowserWindow::State::queue_event(const QueuedEvent& event,
                                       std::optional<std::uint64_t> only) {
  for (auto& [id, stream] : streams) {
    if (only && id != *only) continue;
    stream->events.push_back(event);
    stream->bytes += event.text.size();
    while (stream->events.size() > 1 && (stream->events.size() > browser.max_queued_events ||
                                         stream->bytes > browser.max_queued_bytes)) {
      drop_oldest(*stream);
      if (!stream->dropped_warned) {
        stream->dropped_warned = true;
        logger()->warn("Page {} does not keep up with its events; dropping the oldest", id);
      }
    }
  }
}

void BrowserWindow::State::drop_oldest(Stream& stream) {
  auto victim = std::find_if(stream.events.begin(), stream.events.end(),
                             [](const QueuedEvent& e) { return e.droppable; });
  if (victim == stream.events.end()) victim = stream.events.begin();
  stream.bytes -= victim->text.size();
  stream.missed.bytes += victim->text.size();
  ++stream.missed.events;
  if (victim->log_line) ++stream.missed.log_lines;
  stream.events.erase(victim);
}

std::string BrowserWindow::State::missed_event(const Missed& missed) {
  Json argument = Json::object();
  argument["log_lines"] = missed.log_lines;
  argument["events"] = missed.events;
  argument["bytes"] = missed.bytes;
  Json event = Json::object();
  event["function"] = "onEventsMissed";
  event["argument"] = std::move(argument);
  return sse_event("", event);
}

void BrowserWindow::State::fire_loaded(std::uint64_t id) {
  loading_stream = id;
  events->fire_loaded();
  loading_stream.reset();
}

void BrowserWindow::State::stop_window() {
  std::map<std::string, std::shared_ptr<Dialog>> open;
  {
    std::lock_guard lock(mutex);
    stop = true;
    open.swap(dialogs);
  }
  changed.notify_all();
  for (auto& [id, dialog] : open) dialog->outcome.fail(DIALOG_WINDOW_CLOSED);
}

}  // namespace qiro::app
