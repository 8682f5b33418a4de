// Reconstruction of one realistic event: 8 recorded channels, windows of
// N = 256 sample rows every 64 rows, band 16..120 (104 bins), 65 windows
// (4352 sample rows), 6 image channels, all with intrinsic phasors.
//
// The event is read from a file in the temporary folder each time, as in a
// run: get_waveform opens the file, reads the payload and closes it, so the
// read is part of the figure. BM_ReadPayload shows that share alone.
//
//   build/<release>/bench/image_bench --benchmark_repetitions=10
//                                     --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture/recording_builder.h"
#include "imaging/reconstructor.h"
#include "reader/recording.h"

namespace {

using namespace wfx;

constexpr std::uint32_t kChannels = 8, kWindow = 256, kBinMin = 16, kBinMax = 120;
constexpr std::size_t kRows = 64 * 64 + kWindow;  // 65 windows
constexpr std::uint64_t kEventId = 42;

// One event in a recording, with the reconstructor a thread of a run
// would image it with.
struct BenchRecording {
  fixture::TempDir dir;
  std::ostringstream out;
  std::unique_ptr<Recording> recording;
  std::unique_ptr<Reconstructor> reconstructor;
  Event event;

  BenchRecording() {
    std::mt19937 gen(2024);
    std::normal_distribution<double> noise(0.0, 40.0);
    std::uniform_real_distribution<double> phase(-std::numbers::pi, std::numbers::pi);
    // Each channel: a baseline, a few tones inside the band, and noise.
    std::vector<std::vector<std::uint16_t>> rows(kRows, std::vector<std::uint16_t>(kChannels));
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      double freq[5], amp[5], ph[5];
      for (int t = 0; t < 5; ++t) {
        freq[t] = (kBinMin + 7.0 + 19.0 * t + c) / kWindow;
        amp[t] = 400.0 + 150.0 * t;
        ph[t] = phase(gen);
      }
      for (std::size_t r = 0; r < kRows; ++r) {
        double x = 30000.0 + noise(gen);
        for (int t = 0; t < 5; ++t) x += amp[t] * std::cos(2 * std::numbers::pi * freq[t] * static_cast<double>(r) + ph[t]);
        rows[r][c] = static_cast<std::uint16_t>(std::lround(x));
      }
    }
    auto phasors = [&](double spread) {
      std::vector<std::complex<double>> v(kBinMax - kBinMin);
      for (auto& p : v) p = std::polar(1.0 + spread * phase(gen) / std::numbers::pi, phase(gen));
      return v;
    };

    fixture::RecordingBuilder b;
    b.channels(kChannels).samples_per_row(kWindow).band(kBinMin, kBinMax);
    b.add_event(kEventId, fixture::samples_payload(rows));
    Json& m = b.metadata();
    Json& laser = m["lasers"][0];
    laser["lightlossIndex"] = 0;
    laser["refPhasors"] = fixture::ref_phasor_list(phasors(0.2));
    Json intrinsic = Json::object();
    Json names = Json::object();
    for (const char* key : {"0", "1", "2", "3", "5", "6"}) {
      intrinsic[key] = fixture::phasor_list(phasors(0.1));
      names[key] = std::string("Ch") + key;
    }
    laser["intrinsicPhasors"] = intrinsic;
    m["namesForImageChannels"] = names;
    const auto path = dir / "bench.bin";
    b.write(path);
    recording = std::make_unique<Recording>(path.string(), out);
    reconstructor = std::make_unique<Reconstructor>(recording->settings());
    event = *recording->find_id(kEventId);
  }
  MultipageImage image() const { return reconstructor->reconstruct(recording->read_payload(event)); }
};

// Repetitions on a shared machine are disturbed from outside; the fastest
// one is the figure least affected, so it is reported beside the median.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BenchRecording& bench_recording() {
  static BenchRecording r;
  return r;
}

void BM_MultipageImage(benchmark::State& state) {
  const BenchRecording& rd = bench_recording();
  for (auto _ : state) {
    MultipageImage img = rd.image();
    benchmark::DoNotOptimize(img.data.data());
    benchmark::ClobberMemory();
  }
  state.counters["pages"] = static_cast<double>(rd.image().pages);
}
BENCHMARK(BM_MultipageImage)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_ImageStack(benchmark::State& state) {
  const BenchRecording& rd = bench_recording();
  for (auto _ : state) {
    ImageStack img = to_stack(rd.image());
    benchmark::DoNotOptimize(img.data.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ImageStack)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_ReadPayload(benchmark::State& state) {
  const BenchRecording& rd = bench_recording();
  for (auto _ : state) {
    std::vector<std::uint8_t> payload = rd.recording->read_payload(rd.event);
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadPayload)->Unit(benchmark::kMicrosecond);

}  // namespace
