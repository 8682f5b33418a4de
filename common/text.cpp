/*
 * Turns raw bytes into code points, code points into numbers, and text into a printable line. One
 * strict walker decides what is valid UTF-8; the decoders and the validity test differ in what
 * they do with its code points and with the offset where it stops. Number text is decoded, trimmed
 * and parsed digit by digit into a DecimalValue, which keeps a 64-bit magnitude for range
 * questions and the full digit string for identity. Bad input yields an empty optional, a
 * replacement character or an escape.
 */
#include "common/text.h"

#include <unicode/uchar.h>

#include <cstdio>
#include <limits>

namespace wfx {

namespace {

// Walks UTF-8 strictly, handing each code point to `emit`. Returns the
// offset of the first bad byte, or the length of the text when all is well.
template <class Emit>
std::size_t walk_utf8(std::string_view bytes, Emit&& emit) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b0 = s[i];
    if (b0 < 0x80) {
      emit(static_cast<char32_t>(b0));
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
      return i;  // continuation byte, C0/C1 overlong lead, or F5..FF
    }
    // Since i < n, the subtraction cannot wrap. The test keeps the loop below inside the text when
    // a sequence is cut off at the end.
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      const unsigned char b = s[i + k];
      if ((b & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    // Lead and continuation bytes alone do not settle validity: E0 80 80 decodes to 0, below the
    // minimum 0x800; ED A0 80 gives the surrogate D800; F4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    emit(cp);
    i += len;
  }
  return n;
}

}  // namespace

std::optional<std::u32string> decode_utf8(std::string_view bytes, std::size_t* bad_offset) {
  std::u32string out;
  // No sequence yields more code points than it has bytes, so one reservation is enough.
  out.reserve(bytes.size());
  const std::size_t end = walk_utf8(bytes, [&](char32_t c) { out.push_back(c); });
  if (end != bytes.size()) {
    if (bad_offset) *bad_offset = end;
    return std::nullopt;
  }
  return out;
}

bool valid_utf8(std::string_view bytes, std::size_t* bad_offset) {
  const std::size_t end = walk_utf8(bytes, [](char32_t) {});
  if (end != bytes.size() && bad_offset) *bad_offset = end;
  return end == bytes.size();
}

std::u32string decode_utf8_replacing(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t end = walk_utf8(bytes, [&](char32_t c) { out.push_back(c); });
    if (end == bytes.size()) break;
    out.push_back(U'\uFFFD');
    // Drops the part already decoded and just the one bad byte, so 61 E2 82 62 becomes a, U+FFFD,
    // U+FFFD, b: the 82 is tried again on its own.
    bytes.remove_prefix(end + 1);
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r':
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case U' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result is a view into the caller's text, which must outlive it. Text of white space alone
// gives an empty view.
std::u32string_view trim(std::u32string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_white_space(text[b])) ++b;
  while (e > b && is_white_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::int64_t DecimalValue::clamped() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // With a minus sign, magnitude kMax + 1 is the int64 minimum itself, so the result is exact
    // there too; the cast and negation below need a magnitude of at most kMax.
    if (saturated || magnitude > kMax) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (saturated || magnitude > kMax) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> DecimalValue::exact() const {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (saturated) return std::nullopt;
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// The decimal value of a Unicode digit (general category Nd), or -1.
int digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c < 0x80) return -1;
  const auto uc = static_cast<UChar32>(c);
  if (u_charType(uc) != U_DECIMAL_DIGIT_NUMBER) return -1;
  return u_charDigitValue(uc);
}

}  // namespace

std::optional<DecimalValue> parse_decimal(std::u32string_view text) {
  text = trim(text);
  DecimalValue v;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == U'+' || text[i] == U'-')) {
    v.negative = text[i] == U'-';
    ++i;
  }
  bool any_digit = false;
  bool after_underscore = false;
  for (; i < text.size(); ++i) {
    const char32_t c = text[i];
    if (c == U'_') {
      // An underscore must sit between two digits.
      if (!any_digit || after_underscore) return std::nullopt;
      after_underscore = true;
      continue;
    }
    const int d = digit_value(c);
    if (d < 0) return std::nullopt;
    any_digit = true;
    after_underscore = false;
    // Zeros are dropped until the first other digit, so 007 leaves "7". The string goes on growing
    // after the magnitude has saturated.
    if (d != 0 || !v.digits.empty()) v.digits += static_cast<char>('0' + d);
    if (!v.saturated) {
      const auto ud = static_cast<std::uint64_t>(d);
      // Tested before multiplying, because unsigned arithmetic would wrap silently. At magnitude
      // 1844674407370955161 a next digit 5 still fits and gives 2^64 - 1, while a 6 saturates.
      if (v.magnitude > (std::numeric_limits<std::uint64_t>::max() - ud) / 10) {
        v.saturated = true;
      } else {
        v.magnitude = v.magnitude * 10 + ud;
      }
    }
  }
  // Refuses text without a digit, such as "" or "+", and a trailing underscore, as in "5_".
  if (!any_digit || after_underscore) return std::nullopt;
  if (v.digits.empty()) v.digits = "0";
  return v;
}

std::string DecimalValue::canonical() const {
  // Parsing "-0" leaves `negative` set, so zero is told by its digits.
  if (digits == "0" || !negative) return digits;
  return "-" + digits;
}

std::optional<DecimalValue> parse_decimal_utf8(std::string_view text) {
  auto decoded = decode_utf8(text);
  if (!decoded) return std::nullopt;
  return parse_decimal(*decoded);
}

std::string escape_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  char buf[16];
  while (i < text.size()) {
    // Decode one code point at i; invalid bytes are escaped one by one.
    std::size_t bad = 0;
    std::size_t len = 1;
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Only a guess at the length from the lead byte; the strict decoder judges the slice. For C3
    // 28 it refuses both bytes together, C3 alone is escaped as \xC3, and the loop goes on at 28,
    // which prints as "(".
    if (b0 >= 0xC0) len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    auto cp = len <= text.size() - i ? decode_utf8(text.substr(i, len), &bad) : std::nullopt;
    if (!cp || cp->size() != 1) {
      std::snprintf(buf, sizeof buf, "\\x%02X", b0);
      out += buf;
      ++i;
      continue;
    }
    const char32_t c = (*cp)[0];
    switch (c) {
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      // Doubled so that a backslash followed by n in the input stays distinct from an escaped line
      // feed.
      case U'\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
          std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out;
}

}  // namespace wfx
