// Progress of one installation on standard error: a bar redrawn in place on a
// terminal, plain lines anywhere else.
#ifndef ZEL_CLI_PROGRESS_HPP
#define ZEL_CLI_PROGRESS_HPP

#include <cstdio>
#include <string>

namespace zel_cli {

class install_progress {
 public:
  // `terminal` selects the bar; otherwise a line is written when a phase
  // starts and whenever its percentage passes a multiple of ten.
  install_progress(std::FILE *out, bool terminal, std::string version);

  // One report of the library's progress callback. Downloads report a rate;
  // the unpacking reports 0.0 and starts its percentage afresh, which is how
  // the two phases are told apart.
  void report(double percent, double rate_mib_s);

  // Ends the bar's line, so that whatever follows starts on a line of its own.
  void finish();

  // A zel_progress_cb; user_data is the install_progress.
  static void callback(void *user_data, double percent, double rate_mib_s);

 private:
  enum class progress_phase { none, download, unpack };

  progress_phase next_phase(double percent, double rate_mib_s) const;
  // The one place that writes: renders the state and prints it if it changed.
  void draw();

  std::FILE *out_;
  bool terminal_;
  std::string version_;
  progress_phase phase_ = progress_phase::none;
  double percent_ = 0.0;
  double rate_ = 0.0;
  int decile_printed_ = -1;  // plain lines: the last multiple of ten printed
  std::string drawn_;        // bar: the text on screen, to skip identical redraws
};

}  // namespace zel_cli

#endif
