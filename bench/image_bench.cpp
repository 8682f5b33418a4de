// Reconstruction of one realistic event: 8 recorded channels, windows of
// N = 256 sample rows every 64 rows, band 16..120 (104 bins), 65 windows
// (4352 sample rows), 6 image channels, all with intrinsic phasors.
//
// The event is read from a file in the temporary folder each time, as in a
// run: get_waveform opens the file, reads the payload and closes it, so the
// read is part of the figure. BM_ReadPayload shows that share alone.
// BM_Reconstruct is the imaging from a payload in memory and BM_FftFloor
// the same number of transforms alone; BM_Widen and BM_Correct time the
// element loops on that work.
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

#include <fftw3.h>
#include <nlohmann/json.hpp>

#include "fixture/recording_builder.h"
#include "imaging/kernels.h"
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
  // As a run's preparing thread does: the payload into a buffer kept from
  // one event to the next.
  MultipageImage image() { return reconstructor->reconstruct(recording->read_payload(event, payload)); }
  PayloadBuffer payload;
};

// Repetitions on a shared machine are disturbed from outside; the fastest
// one is the figure least affected, so it is reported beside the median.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BenchRecording& bench_recording() {
  static BenchRecording r;
  return r;
}

void BM_MultipageImage(benchmark::State& state) {
  BenchRecording& rd = bench_recording();
  for (auto _ : state) {
    MultipageImage img = rd.image();
    benchmark::DoNotOptimize(img.data.data());
    benchmark::ClobberMemory();
  }
  state.counters["pages"] = static_cast<double>(rd.image().pages);
}
BENCHMARK(BM_MultipageImage)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The reconstruction alone, from a payload already in memory.
void BM_Reconstruct(benchmark::State& state) {
  BenchRecording& rd = bench_recording();
  const std::vector<std::uint8_t> payload = rd.recording->read_payload(rd.event);
  MultipageImage img;
  for (auto _ : state) {
    rd.reconstructor->reconstruct(payload, img);
    benchmark::DoNotOptimize(img.data.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Reconstruct)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The FFT floor of that event, as `wfx-floors fft` measures it for a run:
// the same number of transforms (one per image channel and window, plus
// the fast-phase window) of the same length, with the same kind of plan,
// and nothing else. BM_Reconstruct over this is the imaging's overhead.
void BM_FftFloor(benchmark::State& state) {
  constexpr std::size_t windows = (kRows - kWindow) / 64 + 1, transforms = 1 + 6 * windows;
  double* in = fftw_alloc_real(kWindow);
  fftw_complex* out = fftw_alloc_complex(kWindow / 2 + 1);
  fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(kWindow), in, out, FFTW_ESTIMATE);
  for (std::size_t i = 0; i < kWindow; ++i) in[i] = 32768.0 + static_cast<double>((i * 7919) % 1000);
  std::size_t t = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < transforms; ++k, ++t) {
      in[t % kWindow] += 1.0;
      fftw_execute(plan);
    }
    benchmark::DoNotOptimize(out[kWindow / 4][0]);
    benchmark::ClobberMemory();
  }
  fftw_destroy_plan(plan);
  fftw_free(out);
  fftw_free(in);
}
BENCHMARK(BM_FftFloor)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

// The element loops alone, for the same work as one event of
// BM_Reconstruct: widening 7 lanes of the event's rows (each build:
// /0 portable, /1 AVX-512), correcting 390 windows of 104 bins from
// transforms kept in cache (one build).
const imaging::Kernels* kernels_of(const benchmark::State& state) {
  return state.range(0) == 0 ? &imaging::portable_kernels() : imaging::avx512_kernels();
}

void BM_Widen(benchmark::State& state) {
  const imaging::Kernels* k = kernels_of(state);
  if (!k) return state.SkipWithError("no AVX-512 on this machine");
  const BenchRecording& rd = bench_recording();
  const std::vector<std::uint8_t> payload = rd.recording->read_payload(rd.event);
  const std::size_t lane_channel[] = {0, 1, 2, 3, 5, 6, 7};
  constexpr std::size_t lanes = std::size(lane_channel), ld = kRows;
  std::vector<double> dst(lanes * ld);
  for (auto _ : state) {
    k->widen(payload.data(), kChannels, lane_channel, lanes, dst.data(), ld, kRows);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(k->name);
}
BENCHMARK(BM_Widen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_Correct(benchmark::State& state) {
  const imaging::Kernels* k = kernels_of(state);
  if (!k) return state.SkipWithError("no AVX-512 on this machine");
  constexpr std::size_t width = kBinMax - kBinMin, windows = 6 * ((kRows - kWindow) / 64 + 1), spectra = 4;
  std::mt19937 gen(7);
  std::normal_distribution<double> value(0.0, 3e5);
  std::vector<double> y(spectra * 2 * width), lr(4 * width), li(4 * width), dr(width), di(width);
  for (auto* v : {&y, &lr, &li, &dr, &di})
    for (double& x : *v) x = value(gen);
  std::vector<float> out(windows * width);
  for (auto _ : state) {
    for (std::size_t i = 0; i < windows; ++i)
      k->intrinsic(y.data() + (i % spectra) * 2 * width, lr.data() + (i % 4) * width, li.data() + (i % 4) * width,
                   dr.data(), di.data(), out.data() + i * width, width);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(k->name);
}
BENCHMARK(BM_Correct)->Arg(0)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_ImageStack(benchmark::State& state) {
  BenchRecording& rd = bench_recording();
  for (auto _ : state) {
    ImageStack img = to_stack(rd.image());
    benchmark::DoNotOptimize(img.data.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ImageStack)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

void BM_ReadPayload(benchmark::State& state) {
  BenchRecording& rd = bench_recording();
  for (auto _ : state) {
    const std::span<const std::uint8_t> payload = rd.recording->read_payload(rd.event, rd.payload);
    benchmark::DoNotOptimize(payload.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ReadPayload)->Unit(benchmark::kMicrosecond);

}  // namespace
