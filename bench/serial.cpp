// The serial part of a run: how much of its CPU is the committing thread's
// own work, which no number of workers shares out.
//
//   wfx-serial RECORDING IMAGES_FOLDER EVENTS THREADS OUTPUT [COMPRESSION]
//
// Runs the extraction's own loop (export_positions) into the sink that
// OUTPUT and COMPRESSION make, as a run of the tool does, with the sink
// wrapped so that the committing thread's CPU time (CLOCK_THREAD_CPUTIME_ID)
// is summed over every call it makes into the sink on its side: add,
// finish, take_stored and progress. That is the work that stays on one
// thread however many there are. What the committing thread does for other
// jobs (preparing events while the one it waits for is not ready, encoding
// them, chunk work it takes from the workers) happens outside those calls
// and counts as parallel, like the workers' own.
//
// Prints one line: wall seconds, the process's CPU seconds (user + system,
// every thread), the committing thread's CPU seconds in the sink, and that
// as a share of the process's CPU.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "driver/pipeline.h"
#include "export/output.h"
#include "reader/recording.h"
#include "store/posix_file_system.h"

namespace {

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double process_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// The sink, with the CPU time of its committing side counted.
class TimedSink final : public wfx::Sink {
 public:
  explicit TimedSink(std::unique_ptr<wfx::Sink> inner) : inner_(std::move(inner)) {}
  double committing_cpu() const { return cpu_; }

  wfx::ShareBy share_by() const override { return inner_->share_by(); }
  std::size_t ahead(unsigned workers) const override { return inner_->ahead(workers); }
  void begin(std::size_t ahead) override { timed([&] { inner_->begin(ahead); }); }
  wfx::Target target(const wfx::Event& event) const override { return inner_->target(event); }
  std::unique_ptr<wfx::SinkEncoder> encoder() const override { return inner_->encoder(); }
  void add(std::uint64_t sequence, wfx::Prepared& event) override { timed([&] { inner_->add(sequence, event); }); }
  void finish() override { timed([&] { inner_->finish(); }); }
  wfx::StoredEvents take_stored() override {
    wfx::StoredEvents s;
    timed([&] { s = inner_->take_stored(); });
    return s;
  }
  wfx::SinkProgress progress(std::uint64_t stored, std::uint64_t found) const override {
    return inner_->progress(stored, found);
  }

 private:
  template <class F>
  void timed(F&& f) {
    const double t0 = thread_cpu();
    struct Add {
      double& cpu;
      double t0;
      ~Add() { cpu += thread_cpu() - t0; }
    } add{cpu_, t0};
    f();
  }

  std::unique_ptr<wfx::Sink> inner_;
  double cpu_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: wfx-serial RECORDING IMAGES_FOLDER EVENTS THREADS OUTPUT [COMPRESSION]\n";
    return 2;
  }
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = process_cpu();
  wfx::store::PosixFileSystem fs;
  std::ostringstream out;
  const wfx::Recording recording(argv[1], out);
  wfx::OutputOptions options;
  options.output = argv[5];
  if (argc > 6) options.compression = argv[6];
  options.images_folder = argv[2];
  TimedSink sink(wfx::make_sink(recording, options, fs));
  wfx::export_positions(recording, sink, out, std::atoll(argv[3]), {}, static_cast<unsigned>(std::atoi(argv[4])));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double cpu = process_cpu() - cpu0;
  std::printf("%.4f %.4f %.4f %.5f\n", wall, cpu, sink.committing_cpu(), sink.committing_cpu() / cpu);
  return 0;
}
