// Parse time of metadata at scale: one object of 10^5 keys (each key goes
// through the open object's index), and wells listing 10^6 event indexes
// (streamed into the listed pairs, never held as JSON values).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reader/metadata.h"

namespace {

std::string object_of_keys(std::size_t n) {
  std::string text = "{";
  for (std::size_t i = 0; i < n; ++i) text += "\"key" + std::to_string((i * 7919) % n) + "\": " + std::to_string(i) + ",";
  text.back() = '}';
  return text;
}

// 1000 wells sharing `ids` event indexes.
std::string wells_listing(std::size_t ids) {
  constexpr std::size_t wells = 1000;
  std::string text = R"({"version": 1, "wells": [)";
  std::size_t next = 0;
  for (std::size_t w = 0; w < wells; ++w) {
    text += R"({"wellId": "W)" + std::to_string(w) + R"(", "populationName": "P", "events": [)";
    const std::size_t end = ids * (w + 1) / wells;
    for (; next < end; ++next) text += std::to_string(next * 3) + ",";
    if (text.back() == ',') text.pop_back();
    text += "]},";
  }
  text.back() = ']';
  text += "}";
  return text;
}

void run(benchmark::State& state, const std::string& text) {
  std::vector<std::uint8_t> bytes;
  for (auto _ : state) {
    state.PauseTiming();
    bytes.assign(text.begin(), text.end());
    state.ResumeTiming();
    wfx::ParsedMetadata parsed = wfx::parse_metadata(bytes);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ObjectOfKeys(benchmark::State& state) {
  const std::string text = object_of_keys(static_cast<std::size_t>(state.range(0)));
  run(state, text);
}
BENCHMARK(BM_ObjectOfKeys)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_WellsListing(benchmark::State& state) {
  const std::string text = wells_listing(static_cast<std::size_t>(state.range(0)));
  run(state, text);
  state.counters["ids"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_WellsListing)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace
