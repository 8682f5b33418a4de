// The CRC-32 of the pixels stored in containers: the values zlib.crc32
// gives, which readers of the containers check them with.
#include "formats/crc32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "formats/container.h"

namespace wfx {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The definition, a bit at a time: the reference the fast one is held to.
std::uint32_t bitwise_crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

TEST(Crc32, GivesZlibsValues) {
  // Values as Python's zlib.crc32 prints them.
  const struct {
    std::string text;
    std::uint32_t crc;
  } cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
  };
  for (const auto& c : cases) EXPECT_EQ(formats::crc32(bytes_of(c.text)), c.crc) << '"' << c.text << '"';
}

TEST(Crc32, AgreesWithTheDefinitionAtEveryLengthAndAlignmentAndChains) {
  // The folded loop takes 16, 64 or more bytes at a time from an aligned
  // address: lengths and starts around those edges, and a long buffer.
  std::vector<std::uint8_t> data(70000);
  std::uint32_t x = 12345;
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  for (const std::size_t start : {0u, 1u, 3u, 15u}) {
    for (const std::size_t length : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 255u, 256u, 4097u, 69985u}) {
      const std::span<const std::uint8_t> s(data.data() + start, length);
      const std::uint32_t whole = formats::crc32(s);
      EXPECT_EQ(whole, bitwise_crc32(s)) << "start " << start << ", length " << length;
      const std::size_t cut = length / 3;
      EXPECT_EQ(formats::crc32(s.subspan(cut), formats::crc32(s.first(cut))), whole)
          << "start " << start << ", length " << length << ", cut at " << cut;
    }
  }
}

TEST(Crc32, OfPixelsIsThatOfTheirLittleEndianBytes) {
  const std::vector<float> pixels = {0.0f, -1.5f, 3.25e-7f, 1e30f};
  // The bytes of these floats, little-endian, as numpy's "<f4" holds them.
  const std::vector<std::uint8_t> bytes = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xBF,
                                           0xA9, 0x7B, 0xAE, 0x34, 0xCA, 0xF2, 0x49, 0x71};
  EXPECT_EQ(formats::pixel_checksum(pixels), bitwise_crc32(bytes));
}

}  // namespace
}  // namespace wfx
