/*
 * Guesses what a user meant by a mistaken properties key or value and words the advice. Keys are
 * compared by edit distance over case-folded letters, values through a table of accepted names and
 * aliases. Warnings come back as whole lines, while the hints are fragments that begin with their
 * own separator, ready to be appended to a message, and are empty when there is nothing to
 * suggest. The properties themselves are only read.
 */
#include "driver/hints.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace wfx {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The code points of UTF-8 text, one element per letter, with ASCII letters
// folded to upper case. Bytes that are not well-formed UTF-8 count as one
// letter each, so that any text can be compared.
std::vector<char32_t> folded_letters(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) len = 1;
    // Setting `len` to 1 on a bad continuation byte also ends this loop, and the lead byte then
    // counts as a letter by itself.
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
    char32_t c = 0;
    if (len == 1) {
      c = b;
      if (c >= U'a' && c <= U'z') c -= U'a' - U'A';
    } else {
      // The shift leaves the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for
      // three, 0x07 for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
      c = b & (0xFFu >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    }
    out.push_back(c);
    i += len;
  }
  return out;
}

// The number of letters inserted, deleted or replaced that turn `a` into
// `b` (Levenshtein distance), counted up to `limit` + 1.
std::size_t edit_distance(const std::vector<char32_t>& a, const std::vector<char32_t>& b, std::size_t limit) {
  // Each edit changes the length by at most one, so the difference in length is a lower bound on
  // the distance.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  // Two rows are enough: `row` holds the distances from the first i - 1 letters of `a` to every
  // prefix of `b`, and `next` those for i letters.
  std::vector<std::size_t> row(b.size() + 1), next(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    next[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    row.swap(next);
  }
  return std::min(row[b.size()], limit + 1);
}

// Every key that a run reads, and of those the optional ones, whose typos
// would otherwise pass without a word.
constexpr std::string_view kKnownKeys[] = {"KPX_FILE", "IMAGE_DIR", "NUM_EVENTS", "IS_SORT",     "THREADS",
                                           "SHARD",    "OUTPUT",    "COMPRESSION", "POPULATIONS", "WELLS"};
// Each entry must also be in kKnownKeys; otherwise the correctly spelled key would be reported
// with itself as the suggestion.
constexpr std::string_view kOptionalKeys[] = {"THREADS", "SHARD",       "IS_SORT", "OUTPUT",
                                              "COMPRESSION", "POPULATIONS", "WELLS"};

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The values of OUTPUT and COMPRESSION, and common other names for them.
struct ValueName {
  std::string_view key, name, value;
};
// Rows whose name equals the value catch wrong case: OUTPUT=TIFF matches "tiff" and suggests
// OUTPUT=tiff, while the exact value gets no hint.
constexpr ValueName kValueNames[] = {
    {"OUTPUT", "tiff", "tiff"},         {"OUTPUT", "hdf5", "hdf5"},         {"OUTPUT", "tif", "tiff"},
    {"OUTPUT", "h5", "hdf5"},           {"OUTPUT", "hdf", "hdf5"},          {"COMPRESSION", "none", "none"},
    {"COMPRESSION", "deflate", "deflate"}, {"COMPRESSION", "gzip", "deflate"}, {"COMPRESSION", "zlib", "deflate"},
    {"COMPRESSION", "zip", "deflate"},
};

}  // namespace

std::string value_hint(std::string_view key, std::string_view value) {
  const std::string upper = ascii_upper(value);
  for (const ValueName& v : kValueNames)
    if (v.key == key && ascii_upper(v.name) == upper && value != v.value)
      return "; did you mean " + std::string(key) + "=" + std::string(v.value) + "?";
  return "";
}

std::vector<std::string> properties_warnings(const Properties& props) {
  std::vector<std::string> warnings;
  for (const auto& [key, value] : props) {
    if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) != std::end(kKnownKeys)) continue;
    const std::vector<char32_t> found = folded_letters(key);
    std::string_view meant;
    // One above the limit of 2, so a capped distance of 3 cannot win. On a tie the earlier
    // optional key stays; with none near enough, the unknown key gets no warning.
    std::size_t best = 3;
    for (const std::string_view optional : kOptionalKeys) {
      const std::size_t d = edit_distance(found, folded_letters(optional), 2);
      if (d < best) {
        best = d;
        meant = optional;
      }
    }
    if (!meant.empty())
      warnings.push_back("waveform-extract: warning: the key " + key + " is not known and is ignored; did you mean " +
                         std::string(meant) + "?");
  }
  const auto sort = props.find("IS_SORT");
  if (sort != props.end() && sort->second != "True") {
    const std::string upper = ascii_upper(sort->second);
    if (upper == "TRUE" || upper == "1" || upper == "YES")
      warnings.push_back("waveform-extract: warning: IS_SORT=" + sort->second +
                         " is not sort mode, only the exact value True is; did you mean IS_SORT=True?");
  }
  return warnings;
}

std::string missing_key_hint(const Properties& props, std::string_view key) {
  if (props.count(std::string(key)) != 0) return "";
  // This search must come before the typo search: EF BB BF folds to the single letter U+FEFF, so
  // such a key is one edit away and would be called a typo.
  for (const auto& entry : props) {
    const std::string_view found = entry.first;
    if (found.size() == kByteOrderMark.size() + key.size() && found.substr(0, kByteOrderMark.size()) == kByteOrderMark &&
        found.substr(kByteOrderMark.size()) == key)
      return " (found " + std::string(key) +
             " behind a byte-order mark: the file begins with a byte-order mark (EF BB BF), which stays part of "
             "the first key; save the file without it)";
  }
  const std::vector<char32_t> wanted = folded_letters(key);
  for (const auto& entry : props) {
    if (edit_distance(folded_letters(entry.first), wanted, 1) <= 1) return " (found " + entry.first + ": a typo?)";
  }
  return "";
}

std::string path_hint(std::string_view value) {
  // The length test comes first, as front() needs a non-empty value and a lone quote would match
  // itself. A # counts only after a space or tab, so run#3 gets no hint.
  const bool quoted = value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
  const bool comment = value.find(" #") != std::string_view::npos || value.find("\t#") != std::string_view::npos;
  if (quoted || comment) return " (quotes and comments are not removed from properties values)";
  return "";
}

}  // namespace wfx
