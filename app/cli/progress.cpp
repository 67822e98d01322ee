/*
 * Turns snapshots of rows into terminal bars, plain lines or JSON lines. show() picks the form by
 * style; each form keeps a Track per unit name, from which it decides what changed or how fast
 * bytes move. bar_line() lays out the text for both bars and plain lines, and knows nothing of
 * earlier draws. The view has no lock, so calls must come from one thread at a time. After
 * finish() further rows are ignored.
 */
#include "cli/progress.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/output.hpp"
#include "platform/terminal.hpp"

namespace qiro::cli {
namespace {

constexpr int BAR_WIDTH = 24;
// Narrower than this, a bar says too little to be worth its columns.
constexpr int MIN_BAR_WIDTH = 8;
// Below this, two samples are too close in time for a meaningful rate.
constexpr double MIN_RATE_SECONDS = 0.2;

// Rounds down, so 100 appears only once all bytes are done: 999 of 1000 gives 99. A count beyond
// the total is held at 100, and a total of 0 never reaches the division.
int percent_of(const ProgressRow& row) {
  if (row.bytes_total == 0) return 0;
  return static_cast<int>(std::min<std::uint64_t>(row.bytes_done, row.bytes_total) * 100 /
                          row.bytes_total);
}

// Rounds to whole seconds first, so that no field can show 60: 75.4 gives "1:15" and 3725 gives
// "1:02:05".
std::string duration_text(double seconds) {
  const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                  total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

}  // namespace

ProgressStyle progress_style_for(const Output& out) {
  // Quiet is tested first, so it wins when both options are given.
  if (out.quiet()) return ProgressStyle::none;
  if (out.json()) return ProgressStyle::json;
  return qiro::app::standard_error_redraws() ? ProgressStyle::bar : ProgressStyle::lines;
}

std::FILE* progress_stream(const Output& out) {
  return out.json() ? stdout : stderr;
}

ProgressView::ProgressView(ProgressStyle style, std::FILE* out, Clock clock, std::size_t columns)
    : _style(style), _out(out), _clock(std::move(clock)), _columns(columns) {}

// Only a bar needs the terminal's width; a negative answer becomes 0, which bar_line() takes as
// unknown.
ProgressView::ProgressView(const Output& out)
    : ProgressView(progress_style_for(out), progress_stream(out), std::chrono::steady_clock::now,
                   progress_style_for(out) == ProgressStyle::bar
                       ? static_cast<std::size_t>(std::max(0, qiro::app::standard_error_columns()))
                       : 0) {}

ProgressView::~ProgressView() {
  finish();
}

std::string ProgressView::byte_text(double bytes) {
  char text[32];
  if (bytes < 1024.0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
  }
  return text;
}

std::string ProgressView::bar_line(const ProgressRow& row, std::optional<double> bytes_per_second,
                                   std::size_t columns, std::size_t unit_width,
                                   std::size_t stage_width) {
  std::string line = row.unit;
  // The max keeps resize from cutting a unit longer than the width asked for.
  line.resize(std::max(line.size(), unit_width), ' ');
  if (row.bytes_total == 0) return line + "  " + row.stage;
  std::string stage = row.stage;
  stage.resize(std::max(stage.size(), stage_width), ' ');
  line += "  " + stage;
  const int percent = percent_of(row);
  char number[16];
  std::snprintf(number, sizeof number, "%3d%%", percent);
  const std::string done = byte_text(static_cast<double>(row.bytes_done));
  const std::string total = byte_text(static_cast<double>(row.bytes_total));
  std::string timing;  // rate and time left, once known
  if (bytes_per_second && *bytes_per_second > 0.0 && !row.finished) {
    // Both counts are unsigned: without the min, a count beyond the total would wrap to a huge
    // remainder.
    const double left =
        static_cast<double>(row.bytes_total - std::min(row.bytes_done, row.bytes_total));
    timing = "  " + byte_text(*bytes_per_second) + "/s  " +
             duration_text(left / *bytes_per_second) + " left";
  }
  // The figures from the fullest to the leanest; on a narrow terminal the line takes the
  // first that fits, the bar giving up its width before the byte counts do.
  const std::string figures[] = {
      std::string(number) + "  " + done + " of " + total + timing,
      std::string(number) + "  " + done + "/" + total + timing,
      std::string(number) + timing,
  };
  const auto bar = [&](int width) {
    // Half of a 24-wide bar is 50 * 24 / 100 = 12 marks; the rest are dots, so the width stays
    // constant.
    const int filled = percent * width / 100;
    return "  [" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + "] ";
  };
  if (columns <= 1) return line + bar(BAR_WIDTH) + figures[0];
  const std::size_t room = columns - 1;  // the last column stays free (see show_bar)
  const auto fits = [&](const std::string& text) { return line.size() + text.size() <= room; };
  struct Choice {
    std::size_t figures;
    bool with_bar;
  };
  // The order is the preference: both byte-count forms with a bar, then both without, and only
  // then are the byte counts dropped.
  for (const Choice choice : {Choice{0, true}, Choice{1, true}, Choice{0, false}, Choice{1, false},
                              Choice{2, true}, Choice{2, false}}) {
    const std::string& text = figures[choice.figures];
    if (!choice.with_bar) {
      if (fits("  " + text)) return line + "  " + text;
      continue;
    }
    const std::size_t fixed = line.size() + bar(0).size() + text.size();
    if (fixed + MIN_BAR_WIDTH > room) continue;
    return line + bar(static_cast<int>(std::min<std::size_t>(room - fixed, BAR_WIDTH))) + text;
  }
  return line + "  " + figures[2];  // cut by the caller
}

// Gives the mean rate since the transfer's first sample, which moves less than one between
// neighbouring samples: 1000 bytes at first and 5000 two seconds later make 2000 a second. It must
// see each snapshot, since the first call sets the starting point.
std::optional<double> ProgressView::rate_of(Track& track, const ProgressRow& row) {
  const auto now = _clock();
  if (row.bytes_total == 0) {
    // A stage without a transfer forgets the start, so the next transfer is not averaged over the
    // pause.
    track.started = false;
    return std::nullopt;
  }
  // Fewer bytes than at the start mean the transfer began again; measuring restarts, which also
  // keeps the subtraction below from wrapping.
  if (!track.started || row.bytes_done < track.first_bytes) {
    track.started = true;
    track.first_at = now;
    track.first_bytes = row.bytes_done;
    return std::nullopt;
  }
  const double seconds = std::chrono::duration<double>(now - track.first_at).count();
  if (seconds < MIN_RATE_SECONDS) return std::nullopt;
  return static_cast<double>(row.bytes_done - track.first_bytes) / seconds;
}

void ProgressView::show(const std::vector<ProgressRow>& rows) {
  if (_finished) return;
  switch (_style) {
    case ProgressStyle::bar:
      show_bar(rows);
      break;
    case ProgressStyle::lines:
      show_lines(rows);
      break;
    case ProgressStyle::json:
      show_json(rows);
      break;
    case ProgressStyle::none:
      break;
  }
}

// Builds the whole draw as one string and writes it with one call. Unchanged rows return before
// any rate is computed, so the time left stands still with them. After after_other_output() the
// same rows are drawn again, without moving up.
void ProgressView::show_bar(const std::vector<ProgressRow>& rows) {
  // Nothing moved: the lines on screen are still true.
  if (_drawn_lines > 0 && rows == _drawn_rows) return;
  _drawn_rows = rows;
  std::string text;
  // Back to the first line of the last draw, then every line rewritten in full.
  if (_drawn_lines > 0) text += "\r\x1b[" + std::to_string(_drawn_lines) + "A";
  // Units and stages in columns of their own, as wide as the widest of this draw.
  std::size_t unit_width = 0;
  std::size_t stage_width = 0;
  for (const ProgressRow& row : rows) {
    unit_width = std::max(unit_width, row.unit.size());
    if (row.bytes_total > 0) stage_width = std::max(stage_width, row.stage.size());
  }
  for (const ProgressRow& row : rows) {
    Track& track = _tracks[row.unit];
    const auto rate = rate_of(track, row);
    std::string line = bar_line(row, rate, _columns, unit_width, stage_width);
    // The last column stays free: a line that fills it makes some terminals wrap.
    if (_columns > 1 && line.size() >= _columns) line.resize(_columns - 1);
    // Clearing the line first leaves no tail of a longer earlier text. The newline ending each row
    // puts the cursor just below the block, so moving up by the number of rows reaches its first
    // line.
    text += "\r\x1b[2K" + line + "\n";
  }
  _drawn_lines = rows.size();
  std::fputs(text.c_str(), _out);
  std::fflush(_out);
}

void ProgressView::show_lines(const std::vector<ProgressRow>& rows) {
  for (const ProgressRow& row : rows) {
    Track& track = _tracks[row.unit];
    // Taken even when no line is printed, so the rate counts from the first time the transfer was
    // seen.
    const auto rate = rate_of(track, row);
    // 37 percent falls in tenth 3, so the next line for progress alone comes at 40. The -1 sets
    // "no transfer" apart from a transfer at 0 percent.
    const int tenth = row.bytes_total == 0 ? -1 : percent_of(row) / 10;
    const bool changed = !track.seen || track.last.stage != row.stage ||
                         track.last.finished != row.finished || tenth != track.last_tenth;
    track.seen = true;
    track.last = row;
    track.last_tenth = tenth;
    if (changed) std::fprintf(_out, "%s\n", bar_line(row, rate).c_str());
  }
  std::fflush(_out);
}

void ProgressView::show_json(const std::vector<ProgressRow>& rows) {
  for (const ProgressRow& row : rows) {
    Track& track = _tracks[row.unit];
    // Compares the whole row, so any change in bytes gives a line even when the percent stays the
    // same.
    if (track.seen && track.last == row) continue;
    track.seen = true;
    track.last = row;
    nlohmann::ordered_json line{{"event", "progress"},          {"unit", row.unit},
                                {"stage", row.stage},           {"percent", percent_of(row)},
                                {"bytes_done", row.bytes_done}, {"bytes_total", row.bytes_total},
                                {"finished", row.finished}};
    std::fprintf(_out, "%s\n", line.dump().c_str());
  }
  std::fflush(_out);
}

// May be called early and again by the destructor; the flag makes the second call do nothing.
void ProgressView::finish() {
  if (_finished) return;
  _finished = true;
  std::fflush(_out);
}

}  // namespace qiro::cli
