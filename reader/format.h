// Byte layout of a waveform recording (drawn in docs/format.md).
//
//   offset 0     file header, 128 bytes
//   offset 128   configuration block, 128 bytes
//   eventTablePosition   eventCount entries of 24 bytes:
//                        eventId (8) | eventOffset (8) | eventLength (8)
//   eventOffset          payload: sample rows of `channels` little-endian
//                        uint16 samples, then a 4096-byte trailer
//   metadataPosition     UTF-8 JSON text up to the end of the file
//
// Every integer is unsigned little-endian; every position is absolute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wfx::format {

inline constexpr std::size_t kHeaderSize = 128;
inline constexpr std::size_t kConfigOffset = 128;
inline constexpr std::size_t kConfigSize = 128;
inline constexpr std::size_t kEntrySize = 24;
inline constexpr std::size_t kTrailerSize = 4096;

// File header field offsets.
inline constexpr std::size_t kIdentifier = 0;          // 8 bytes
inline constexpr std::size_t kVersion = 8;             // uint32
inline constexpr std::size_t kChannels = 12;           // uint32
inline constexpr std::size_t kChannelIndex = 16;       // uint32
inline constexpr std::size_t kTotalChannels = 20;      // uint32
inline constexpr std::size_t kBitDepth = 24;           // uint32
inline constexpr std::size_t kCompression = 28;        // uint32
inline constexpr std::size_t kWaveformFormat = 32;     // uint32
inline constexpr std::size_t kGuid = 36;               // 16 bytes
inline constexpr std::size_t kChunkId = 52;            // uint32
inline constexpr std::size_t kTotalChunks = 56;        // uint32
inline constexpr std::size_t kEventCount = 60;         // uint32
inline constexpr std::size_t kEventTablePosition = 64; // uint64
inline constexpr std::size_t kWaveformStreamPosition = 72;  // uint64
inline constexpr std::size_t kMetadataPosition = 80;   // uint64
// 88..127 reserved

// Configuration block field offsets, from the start of the file.
inline constexpr std::size_t kLength = 128;            // uint32
inline constexpr std::size_t kConfigIdentifier = 132;  // 8 bytes
inline constexpr std::size_t kFIREenabled = 140;       // uint32
inline constexpr std::size_t kSamplesPerRow = 144;     // uint32
inline constexpr std::size_t kMinFreq = 148;           // uint32
inline constexpr std::size_t kMaxFreq = 152;           // uint32
inline constexpr std::size_t kFreqPitch = 156;         // uint32
// 160..255 reserved

// Little-endian decoding of up to 8 bytes; bytes beyond `n` count as zero.
// A field cut short by the end of the file reads this way.
inline std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) { return static_cast<std::uint32_t>(load_le(p, 4)); }
inline std::uint64_t load_u64(const std::uint8_t* p) { return load_le(p, 8); }

inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace wfx::format
