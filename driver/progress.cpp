#include "driver/progress.h"

#include <cmath>
#include <cstdio>
#include <ostream>

namespace wfx {

namespace {

// A duration as a person reads it: 42 s, 3 min 5 s, 2 h 10 min.
std::string duration_text(double seconds) {
  const auto s = static_cast<std::uint64_t>(std::llround(seconds));
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s / 60 % 60) + " min";
}

}  // namespace

std::string progress_text(const ProgressFigures& f) {
  std::string text = std::to_string(f.done) + " of " + std::to_string(f.total) + " events";
  char percent[32];
  std::snprintf(percent, sizeof percent, " (%.1f%%)",
                f.total == 0 ? 100.0 : 100.0 * static_cast<double>(f.done) / static_cast<double>(f.total));
  text += percent;
  const double rate = f.seconds > 0 ? static_cast<double>(f.done) / f.seconds : 0.0;
  if (f.done > 0 && rate > 0) {
    text += ", " + std::to_string(static_cast<std::uint64_t>(std::llround(rate))) + " events/s";
    if (f.done < f.total) text += ", " + duration_text(static_cast<double>(f.total - f.done) / rate) + " left";
  }
  text += ", " + std::to_string(f.done - f.found) + " files written, " + std::to_string(f.found) + " found";
  return text;
}

ProgressLine::ProgressLine(std::ostream& terminal, std::uint64_t total)
    : terminal_(terminal), total_(total), start_(Clock::now()), shown_at_(start_ - kInterval) {}

void ProgressLine::show(std::uint64_t done, std::uint64_t found, Clock::time_point now) {
  shown_at_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  std::string line(1, '\r');
  line += progress_text({done, total_, found, seconds});
  // Spaces over what is left of a longer line before.
  const std::size_t length = line.size() - 1;
  if (length < shown_length_) line.append(shown_length_ - length, ' ');
  shown_length_ = length;
  terminal_.write(line.data(), static_cast<std::streamsize>(line.size()));
  terminal_.flush();
}

void ProgressLine::end(std::uint64_t done, std::uint64_t found) {
  if (ended_) return;
  ended_ = true;
  show(done, found, Clock::now());
  terminal_.put('\n');
  terminal_.flush();
}

}  // namespace wfx
