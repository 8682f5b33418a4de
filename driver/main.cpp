// waveform-extract: turns a waveform recording into one multi-page TIFF per
// event. See README.md for usage.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "common/checked_stdout.h"
#include "driver/progress.h"
#include "driver/run.h"

int main(int argc, char** argv) {
  // Standard output leaves in blocks, also on a terminal; everything is out
  // when the process ends. Text is written as the UTF-8 bytes it is held in.
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // The progress line is for a person watching: only when standard error
  // is a terminal, so that logs and pipes get nothing extra. Standard error
  // is tied to standard output, which would flush the output's lines at
  // every rewrite of the line; untied, they leave in blocks as without it.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  if (terminal) {
    std::cerr.tie(nullptr);
    // Ctrl-C or a plain kill ends the line with a word on what to do.
    wfx::say_when_interrupted();
  }
  // The outcome is told by the lines on standard output: a run whose lines
  // could not all be written there (a full disk, a closed pipe) says so on
  // standard error and does not end with the status of a reported run.
  wfx::CheckedStdout out;
  const int status = wfx::doMain(args, out.stream(), std::cerr, terminal ? &std::cerr : nullptr);
  return out.finish(status, std::cerr, "waveform-extract");
}
