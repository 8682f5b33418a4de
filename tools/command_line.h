// What the command-line tools share in reading their options.
#pragma once

#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wfx::tools {

// A command line the tool cannot run with: reported with the usage, status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole number `text`, from `lo` to `hi`, for the option `what`.
inline std::uint64_t parse_uint(std::string_view text, const char* what, std::uint64_t lo, std::uint64_t hi) {
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || p != end)
    throw UsageError(std::string(what) + ": not a whole number: \"" + std::string(text) + "\"");
  if (v < lo || v > hi)
    throw UsageError(std::string(what) + ": " + std::to_string(v) + " is outside " + std::to_string(lo) + ".." +
                     std::to_string(hi));
  return v;
}

}  // namespace wfx::tools
