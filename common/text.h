// Text helpers shared by the reader and the driver: strict UTF-8 decoding,
// the white-space set used for trimming, and decimal integer text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wfx {

// Decodes UTF-8 strictly (RFC 3629): no overlong forms, no surrogates, no
// code points above U+10FFFF, no truncated sequences. No value when invalid;
// `bad_offset` then receives the offset of the first bad byte.
std::optional<std::u32string> decode_utf8(std::string_view bytes, std::size_t* bad_offset = nullptr);
// The same test without decoding: no memory beyond the text itself.
bool valid_utf8(std::string_view bytes, std::size_t* bad_offset = nullptr);
// Decodes UTF-8 by the same rules, but each byte that does not start a
// valid sequence becomes U+FFFD and decoding goes on at the next byte, so
// that damaged text keeps its shape.
std::u32string decode_utf8_replacing(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

// Whether `text` holds a NUL character. A path that does cannot be handed
// to the system: the call would take the path up to the NUL and reach
// another file.
inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// White space for trimming: tab, LF, VT, FF, CR, U+001C..U+001F, space,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000.
bool is_white_space(char32_t c);
std::u32string_view trim(std::u32string_view text);

// A whole number read from decimal integer text: optional white space
// around it, an optional "+" or "-", then digits with single underscores
// allowed between two digits. Every character of Unicode general category
// Nd is a digit with its decimal value. The value is unbounded; it is kept
// as a sign and a magnitude that saturates beyond 64 bits.
struct DecimalValue {
  bool negative = false;
  bool saturated = false;  // the magnitude did not fit in 64 bits
  std::uint64_t magnitude = 0;
  // The value's significant digits in ASCII, without leading zeros ("0"
  // for zero): with `negative`, the number exactly, whatever its size.
  std::string digits;

  // The canonical decimal text: the digits, "-" before a negative number,
  // never "-0", no "+" and no white space. Two texts name the same number
  // exactly when their canonical texts are equal.
  std::string canonical() const;

  // The value clamped to the int64 range.
  std::int64_t clamped() const;
  // The value when it lies in the int64 range.
  std::optional<std::int64_t> exact() const;
};
std::optional<DecimalValue> parse_decimal(std::u32string_view text);
std::optional<DecimalValue> parse_decimal_utf8(std::string_view text);

// Makes text safe for one report line: control characters (C0, DEL, C1,
// U+2028, U+2029) are written as escapes such as \n or \u0085; invalid UTF-8
// bytes as \xNN.
std::string escape_line(std::string_view text);

}  // namespace wfx
