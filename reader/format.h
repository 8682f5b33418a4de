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

// The fields of the two fixed blocks (file header and configuration
// block) that a writer of recordings chooses; the reserved bytes and the
// fields left at 0 stay zero.
struct FixedBlocks {
  std::uint32_t channels = 0;  // Channels and TotalChannels
  std::uint32_t event_count = 0;
  std::uint64_t event_table_position = 0, waveform_stream_position = 0, metadata_position = 0;
  std::uint32_t samples_per_row = 0, min_freq = 0, max_freq = 0;
  std::uint32_t freq_pitch = 1, waveform_format = 1, total_chunks = 1, fire_enabled = 1;
  std::uint8_t guid[16] = {};
};

// Writes the fixed blocks, kHeaderSize + kConfigSize bytes, at `p`: the
// identifiers, version 1, 16-bit samples, and `f`.
inline void store_fixed_blocks(std::uint8_t* p, const FixedBlocks& f) {
  std::memset(p, 0, kHeaderSize + kConfigSize);
  std::memcpy(p + kIdentifier, "WAVEFORM", 8);
  store_u32(p + kVersion, 1);
  store_u32(p + kChannels, f.channels);
  store_u32(p + kTotalChannels, f.channels);
  store_u32(p + kBitDepth, 16);
  store_u32(p + kWaveformFormat, f.waveform_format);
  std::memcpy(p + kGuid, f.guid, 16);
  store_u32(p + kTotalChunks, f.total_chunks);
  store_u32(p + kEventCount, f.event_count);
  store_u64(p + kEventTablePosition, f.event_table_position);
  store_u64(p + kWaveformStreamPosition, f.waveform_stream_position);
  store_u64(p + kMetadataPosition, f.metadata_position);
  store_u32(p + kLength, static_cast<std::uint32_t>(kConfigSize));
  std::memcpy(p + kConfigIdentifier, "CONFIG\0\0", 8);
  store_u32(p + kFIREenabled, f.fire_enabled);
  store_u32(p + kSamplesPerRow, f.samples_per_row);
  store_u32(p + kMinFreq, f.min_freq);
  store_u32(p + kMaxFreq, f.max_freq);
  store_u32(p + kFreqPitch, f.freq_pitch);
}

// Writes one entry of the event table, kEntrySize bytes, at `p`.
inline void store_entry(std::uint8_t* p, std::uint64_t id, std::uint64_t offset, std::uint64_t length) {
  store_u64(p, id);
  store_u64(p + 8, offset);
  store_u64(p + 16, length);
}

}  // namespace wfx::format
