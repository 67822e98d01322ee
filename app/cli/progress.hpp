// ProgressView: how the command line shows long work (firmware transfers, batches, a unit's
// restart) while it runs: a bar per unit redrawn in place on a terminal, plain lines when the
// output goes to a file or a pipe, JSON lines for scripts, or nothing at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qiro::cli {

enum class ProgressStyle {
  bar,    // one line per unit, redrawn in place (a terminal)
  lines,  // a line whenever a unit's stage changes or it passes another tenth of its transfer
  json,   // one JSON object per change, for scripts reading JSON lines
  none,   // --quiet
};

// One unit's part of the work at one moment.
struct ProgressRow {
  std::string unit;   // "IP:PORT"
  std::string stage;  // what it does now ("transferring", "rebooting", "updated", ...)
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;  // 0: no transfer to measure
  bool finished = false;          // the unit's part is over (its stage says how it ended)

  bool operator==(const ProgressRow&) const = default;
};

class Output;

// The style the global options and the terminal ask for: nothing with --quiet, JSON lines
// (on standard output, before the result document) with --json, else a bar on a terminal and
// plain lines otherwise, both on standard error.
ProgressStyle progress_style_for(const Output& out);
// Where that style writes.
std::FILE* progress_stream(const Output& out);

class ProgressView {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Writes to `out` (not owned). The clock is injectable so that rates can be checked.
  // A bar line longer than `columns` (the terminal's width; 0: unknown) is cut short, since
  // a line that wraps would spoil the redraw.
  ProgressView(ProgressStyle style, std::FILE* out, Clock clock = std::chrono::steady_clock::now,
               std::size_t columns = 0);
  // The style and stream of progress_style_for and progress_stream, at the terminal's width.
  explicit ProgressView(const Output& out);
  // Calls finish().
  ~ProgressView();
  ProgressView(const ProgressView&) = delete;
  ProgressView& operator=(const ProgressView&) = delete;

  // Shows the rows as they are now; rows are matched with earlier ones by `unit`.
  void show(const std::vector<ProgressRow>& rows);
  // Ends the view: a bar stays on screen as last drawn, and later output goes below it.
  void finish();
  // Something else was written below the bar: the next draw starts below that.
  void after_other_output() { _drawn_lines = 0; }

  // One bar line: the unit, the stage, and for a transfer the bar, percent, bytes, rate and
  // time left. Rate and time left are absent until two samples are apart in time. With
  // `columns`, the bar narrows (or goes) so that the line fits; the unit and the stage are
  // padded to the widths given, so that the rows of a batch line up.
  static std::string bar_line(const ProgressRow& row, std::optional<double> bytes_per_second,
                              std::size_t columns = 0, std::size_t unit_width = 0,
                              std::size_t stage_width = 0);
  // Byte counts and rates as a person reads them: "812 B", "19.5 KiB", "1.2 MiB".
  static std::string byte_text(double bytes);

 private:
  // Where a unit's transfer was first seen, for its mean rate.
  struct Track {
    std::chrono::steady_clock::time_point first_at;
    std::uint64_t first_bytes = 0;
    bool started = false;
    ProgressRow last;
    int last_tenth = -1;  // the last tenth of the transfer a plain line was written for
    bool seen = false;
  };
  std::optional<double> rate_of(Track& track, const ProgressRow& row);
  void show_bar(const std::vector<ProgressRow>& rows);
  void show_lines(const std::vector<ProgressRow>& rows);
  void show_json(const std::vector<ProgressRow>& rows);

  ProgressStyle _style;
  std::FILE* _out;
  Clock _clock;
  std::size_t _columns;
  std::map<std::string, Track> _tracks;
  std::size_t _drawn_lines = 0;          // bar lines on screen from the last draw
  std::vector<ProgressRow> _drawn_rows;  // what they show
  bool _finished = false;
};

}  // namespace qiro::cli
