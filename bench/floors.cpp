// The two floors a whole extraction run is compared with:
//
//   wfx-floors io RECORDING OUTDIR SIZES   read the recording once, then write
//       one file per line of SIZES (a byte count), each with one open, one
//       write and one close into OUTDIR: the least I/O a run must do. Prints
//       that time, then the time until the files are also on disk (syncfs).
//   wfx-floors fft RECORDING               the same number of double-precision
//       real FFTs of the same length as a run performs (one per image channel
//       and window, plus the fast-phase window of each event), and nothing else.
//
// Each prints the seconds it took on one line.
#include <fcntl.h>
#include <sys/syscall.h>
#include <fftw3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "reader/format.h"
#include "reader/recording.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int io_floor(const char* recording, const std::string& outdir, const char* sizes_path) {
  std::vector<std::size_t> sizes;
  {
    std::ifstream in(sizes_path);
    for (std::size_t s; in >> s;) sizes.push_back(s);
  }
  std::size_t largest = 0;
  for (auto s : sizes) largest = std::max(largest, s);
  std::vector<char> data(largest, 1);

  const auto t0 = Clock::now();
  {
    const int fd = ::open(recording, O_RDONLY);
    if (fd < 0) return std::perror(recording), 1;
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string path = outdir + "/" + std::to_string(i) + ".tiff";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return std::perror(path.c_str()), 1;
    if (::write(fd, data.data(), sizes[i]) != static_cast<ssize_t>(sizes[i])) return std::perror("write"), 1;
    ::close(fd);
  }
  const double plain = seconds_since(t0);
  // The same files made durable the cheapest way: one syncfs for all of
  // them, waited for at once (the tool overlaps its syncs with its work).
  const int dir = ::open(outdir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir < 0 || ::syncfs(dir) != 0 || ::fsync(dir) != 0) return std::perror(outdir.c_str()), 1;
  ::close(dir);
  std::printf("%.6f %.6f\n", plain, seconds_since(t0));
  return 0;
}

int fft_floor(const char* recording) {
  std::ostringstream sink;
  const wfx::Recording reader(std::string(recording), sink);
  const std::size_t n = reader.settings().num_per_row;
  const std::size_t s = reader.settings().stride;
  const std::size_t c = reader.settings().num_channels;
  const std::size_t k = reader.settings().img_channels.size();
  if (n < 4 || c == 0) return std::fprintf(stderr, "unusable recording\n"), 1;

  std::size_t transforms = 0;
  for (std::int64_t p = 0; p < static_cast<std::int64_t>(reader.num_events()); ++p) {
    const wfx::Event e = *reader.at_position(p);
    if (e.length <= wfx::format::kTrailerSize) continue;
    const std::size_t rows = (e.length - wfx::format::kTrailerSize) / (2 * c);
    if (rows < n) continue;
    transforms += 1 + k * ((rows - n) / s + 1);
  }

  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  for (std::size_t i = 0; i < n; ++i) in[i] = 32768.0 + static_cast<double>((i * 7919) % 1000);
  double keep = 0;
  const auto t0 = Clock::now();
  for (std::size_t t = 0; t < transforms; ++t) {
    in[t % n] += 1.0;  // a new input each time, as a run has
    fftw_execute(plan);
    keep += out[n / 4][0];
  }
  const double secs = seconds_since(t0);
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
  std::printf("%.6f %zu %g\n", secs, transforms, keep > 0 ? 0.0 : 1.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "io") == 0) return io_floor(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "fft") == 0) return fft_floor(argv[2]);
  std::fprintf(stderr, "usage: wfx-floors io RECORDING OUTDIR SIZES | wfx-floors fft RECORDING\n");
  return 2;
}
