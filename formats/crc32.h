// CRC-32 as zlib computes it (and Python's zlib.crc32, which the readers of
// containers check with): the reflected polynomial 0xEDB88320, started at
// 0xFFFFFFFF and inverted at the end, so that crc32 of "123456789" is
// 0xCBF43926. A CRC of bytes a then b is crc32(b, crc32(a)).
//
// Computed by libdeflate, which folds 16 bytes at a time with the CPU's
// carry-less multiply where it has one (PCLMULQDQ, or its AVX-512 form),
// several times faster than zlib's table-driven loop. libdeflate is loaded
// already: the TIFF library links it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wfx::formats {

std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace wfx::formats
