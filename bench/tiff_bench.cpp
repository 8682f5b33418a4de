// Building one event's TIFF file in memory: 6 pages of 40..90 x 104 floats with
// the tags every page carries (resolutions, Software, Orientation,
// PageName), as write_multipage_tiff hands them to the encoder. The file
// system is not part of the figure; the buffer is reused from file to file
// as in a run.
//
//   build/<release>/bench/tiff_bench --benchmark_repetitions=10
//                                    --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff_writer.h"

namespace {

using namespace wfx;

constexpr std::uint32_t kPages = 6, kRows = 65, kCols = 104;

// Rows vary from file to file as windows per event do (40..90). With
// state.range(0) = 1 every file is laid out by libtiff afresh; with 0 the
// directories of the previous file are reused, as in a run.
void BM_BuildSixPageFile(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  constexpr std::uint32_t kMaxRows = 90;
  const std::vector<std::string> names = {"BF", "SSC", "FL1", "FL2", "FL3", "FL4"};
  std::vector<float> pixels(std::size_t{kPages} * kMaxRows * kCols);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i) * 0.25f - 900.0f;
  std::vector<std::uint8_t> buffer;
  tiff::EncoderMemory memory;
  tiff::PageFields fields{22.0, 88.0, "NOLU", {}};
  std::uint32_t rows = 40;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    rows = rows == kMaxRows ? 40 : rows + 1;
    const std::size_t page_values = std::size_t{rows} * kCols;
    if (fresh) memory.forget_layout();
    tiff::MultipageEncoder encoder(buffer, tiff::estimated_file_size(kPages, page_values * sizeof(float), 64), memory);
    for (std::uint32_t p = 0; p < kPages; ++p) {
      fields.extra = {TiffTagEntry{274, 3, 1, 1, {}, false},
                      TiffTagEntry{285, 2, static_cast<std::uint32_t>(names[p].size() + 1), 0, names[p], false}};
      encoder.write_page(pixels.data() + p * page_values, rows, kCols, fields);
    }
    encoder.close();
    benchmark::DoNotOptimize(buffer.data());
    bytes += static_cast<std::int64_t>(kPages * page_values * sizeof(float));
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_BuildSixPageFile)->ArgName("libtiff_every_file")->Arg(0)->Arg(1);

}  // namespace
