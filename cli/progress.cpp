/*
 * Turns a series of percentage and rate reports into either a bar redrawn on one terminal line or
 * a sequence of plain lines. Each report is clamped, assigned to a phase by comparison with the
 * previous one, stored and then drawn, so reports must arrive in order. A change of phase first
 * ends the bar's line and resets the decile counter. The stored text of the last bar also tells
 * finish whether a line is still open.
 */
#include "progress.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace zel_cli {

namespace {

constexpr int bar_width = 30;

// Text beyond 255 bytes is cut off, because snprintf bounds the write to the buffer.
std::string format(const char *fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

}  // namespace

install_progress::install_progress(std::FILE *out, bool terminal, std::string version)
    : out_(out), terminal_(terminal), version_(std::move(version)) {}

void install_progress::callback(void *user_data, double percent, double rate_mib_s) {
  static_cast<install_progress *>(user_data)->report(percent, rate_mib_s);
}

install_progress::progress_phase install_progress::next_phase(double percent, double rate_mib_s) const {
  // Once unpacking has begun, even a positive rate does not lead back to the download phase.
  if (rate_mib_s > 0.0) return phase_ == progress_phase::unpack ? progress_phase::unpack : progress_phase::download;
  switch (phase_) {
    case progress_phase::none:
      // A transfer starts at 0 %; the first unpacked entry is already past it.
      return percent <= 0.0 ? progress_phase::download : progress_phase::unpack;
    case progress_phase::download:
      // Without a rate the transfer has either not received a byte yet, or it
      // is over and the unpacking has begun.
      return percent_ >= 100.0 || percent < percent_ ? progress_phase::unpack : progress_phase::download;
    case progress_phase::unpack:
      break;
  }
  return progress_phase::unpack;
}

void install_progress::report(double percent, double rate_mib_s) {
  // This comes before the clamp, which would let NaN through to the integer casts in draw.
  if (!std::isfinite(percent)) percent = 0.0;
  percent = std::clamp(percent, 0.0, 100.0);
  progress_phase phase = next_phase(percent, rate_mib_s);
  if (phase != phase_) {
    finish();
    phase_ = phase;
    decile_printed_ = -1;
  }
  // Stored only now, because next_phase compares the new percentage with the previous one.
  percent_ = percent;
  if (phase == progress_phase::download && std::isfinite(rate_mib_s)) rate_ = rate_mib_s;
  draw();
}

void install_progress::finish() {
  // Clearing the text below makes a second call write no further newline.
  if (terminal_ && !drawn_.empty()) std::fputc('\n', out_);
  drawn_.clear();
  std::fflush(out_);
}

void install_progress::draw() {
  const bool downloading = phase_ == progress_phase::download;
  const char *label = downloading ? "Downloading" : "Unpacking";
  if (!terminal_) {
    int decile = static_cast<int>(percent_ / 10.0);
    // 34 % gives decile 3 and prints; 38 % gives 3 again and stays silent. The reset to -1 lets a
    // new phase print at 0 %.
    if (decile <= decile_printed_) return;
    decile_printed_ = decile;
    int whole = static_cast<int>(percent_);
    std::string line = downloading
        ? format("%s %s: %d%% (%.1f MiB/s)\n", label, version_.c_str(), whole, rate_)
        : format("%s %s: %d%%\n", label, version_.c_str(), whole);
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    return;
  }
  // 50 % gives 15 of each character; the clamp in report keeps both counts within 0 to 30.
  int filled = static_cast<int>(percent_ / 100.0 * bar_width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(bar_width - filled), '-');
  std::string text = format("%-11s %s [%s] %5.1f%%", label, version_.c_str(), bar.c_str(), percent_);
  if (downloading) text += format("  %6.1f MiB/s", rate_);
  if (text == drawn_) return;
  drawn_ = std::move(text);
  // Back to the line's start, the new text, then clear what a longer text left.
  std::fprintf(out_, "\r%s\x1b[K", drawn_.c_str());
  std::fflush(out_);
}

}  // namespace zel_cli
