#include "measure/writers.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/errors.h"
#include "common/module.h"
#include "measure/h5ad_writer.h"
#include "store/whole_file.h"

namespace wfx::measure {

namespace fs = std::filesystem;

namespace {

std::string lower_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The shortest text that reads back as the same double; empty for NaN.
void append_number(std::string& out, double v) {
  if (std::isnan(v)) return;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}



// ---------------------------------------------------------------------------

std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out(1, '"');
  for (char c : text) {
    if (c == '"') out.push_back('"');  // a quote is doubled
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

class CsvWriter final : public TableWriter {
 public:
  CsvWriter(const fs::path& path, const TableInfo& info, store::Store& store) : path_(path), info_(info), file_(store, path) {
    std::string head = "event_id,event_index,position,well_id,population";
    for (const Column& c : info.columns) {
      std::string name = c.name;
      if (!c.unit.empty()) name.append(" (").append(c.unit).append(")");
      head.push_back(',');
      head.append(csv_field(name));
    }
    head.push_back('\n');
    file_.write(head);
  }
  void add(const Identity& id, std::span<const double> values) override {
    line_.clear();
    line_ += std::to_string(id.event_id) + "," + std::to_string(id.event_index) + "," + std::to_string(id.position) + ",";
    if (id.well >= 0) line_ += csv_field(info_.wells[static_cast<std::size_t>(id.well)].id);
    line_ += ",";
    if (id.population >= 0) line_ += csv_field(info_.populations[static_cast<std::size_t>(id.population)]);
    for (double v : values) {
      line_ += ",";
      append_number(line_, v);
    }
    line_ += "\n";
    file_.write(line_);
    ++rows_;
  }
  void finish() override {
    check_rows(rows_, info_.rows, path_);
    file_.publish();
  }

 private:
  fs::path path_;
  const TableInfo& info_;
  store::BufferedFile file_;
  std::string line_;
  std::uint64_t rows_ = 0;
};

// ---------------------------------------------------------------------------
// FCS 3.1: HEADER (58 bytes: "FCS3.1", four spaces, six offsets of 8
// characters right-aligned: TEXT begin and end, DATA begin and end,
// ANALYSIS begin and end, 0 for none or too large), then the TEXT segment
// of |key|value| pairs, then DATA: the events one after the other, each its
// parameters as float32. The TEXT is written last, into room kept for it
// before DATA, once each parameter's range is known.

class FcsWriter final : public TableWriter {
 public:
  static constexpr char kDelimiter = '|';

  FcsWriter(const fs::path& path, const TableInfo& info, store::Store& store)
      : path_(path), info_(info), file_(store, path) {
    names_ = {"event_index", "position", "well", "population"};
    units_ = {"", "", "code", "code"};
    for (const Column& c : info.columns) {
      names_.push_back(c.name);
      units_.push_back(c.unit);
    }
    max_.assign(names_.size(), 0.0);
    // Room for the TEXT with every number at its widest.
    room_ = text(std::numeric_limits<std::uint64_t>::max() / 2, std::numeric_limits<std::uint64_t>::max() / 2, true).size() + 64;
    file_.write(std::string(kHeader + room_, ' '));
    data_begin_ = kHeader + room_;
    row_.reserve(names_.size() * 4);
  }
  void add(const Identity& id, std::span<const double> values) override {
    row_.clear();
    std::size_t p = 0;
    auto put = [&](double v) {
      const float f = static_cast<float>(v);
      if (std::isfinite(f)) max_[p] = std::max(max_[p], static_cast<double>(f));
      ++p;
      const auto bits = std::bit_cast<std::uint32_t>(f);
      for (int b = 0; b < 4; ++b) row_.push_back(static_cast<char>((bits >> (8 * b)) & 0xFF));
    };
    put(static_cast<double>(id.event_index));
    put(static_cast<double>(id.position));
    put(id.well + 1.0);
    put(id.population + 1.0);
    for (double v : values) put(v);
    file_.write(row_);
    ++rows_;
  }
  void finish() override {
    check_rows(rows_, info_.rows, path_);
    const std::uint64_t data_end = file_.offset();  // one past the last byte
    const std::string t = text(data_begin_, data_end, false);
    if (t.size() > room_) throw InternalError({path_.string()}, "the FCS TEXT segment outgrew its room");
    const std::uint64_t last = data_end > data_begin_ ? data_end - 1 : data_begin_;
    std::string header = "FCS3.1    ";
    header += offset(kHeader) + offset(kHeader + t.size() - 1);
    const bool fits = last <= 99999999;
    header += offset(fits ? data_begin_ : 0) + offset(fits ? last : 0) + offset(0) + offset(0);
    file_.write_at(header + t, 0);
    file_.publish();
  }

 private:
  static constexpr std::size_t kHeader = 58;
  static std::string offset(std::uint64_t v) {
    const std::string digits = std::to_string(v);
    std::string field(8 - std::min<std::size_t>(8, digits.size()), ' ');
    field.append(digits);
    return field;
  }
  static std::string escaped(const std::string& v) {
    std::string out;
    for (char c : v) {
      out += c;
      if (c == kDelimiter) out += c;  // a delimiter in a value is doubled
    }
    return out.empty() ? " " : out;  // values are never empty
  }
  std::string text(std::uint64_t begin, std::uint64_t end, bool widest) const {
    std::string t(1, kDelimiter);
    auto kv = [&](const std::string& k, const std::string& v) { t += k + kDelimiter + escaped(v) + kDelimiter; };
    const std::uint64_t last = end > begin ? end - 1 : begin;
    kv("$BEGINANALYSIS", "0");
    kv("$ENDANALYSIS", "0");
    kv("$BEGINSTEXT", "0");
    kv("$ENDSTEXT", "0");
    kv("$BEGINDATA", std::to_string(begin));
    kv("$ENDDATA", std::to_string(rows_ == 0 && !widest ? begin : last));
    kv("$BYTEORD", "1,2,3,4");
    kv("$DATATYPE", "F");
    kv("$MODE", "L");
    kv("$NEXTDATA", "0");
    kv("$PAR", std::to_string(names_.size()));
    kv("$TOT", std::to_string(widest ? std::numeric_limits<std::uint64_t>::max() / 2 : rows_));
    kv("$CYT", "waveform-extract");
    kv("$FIL", path_.filename().string());
    kv("$SRC", info_.recording_name);
    for (std::size_t p = 0; p < names_.size(); ++p) {
      const std::string n = std::to_string(p + 1);
      kv("$P" + n + "B", "32");
      kv("$P" + n + "E", "0,0");
      kv("$P" + n + "N", names_[p]);
      if (!units_[p].empty()) kv("$P" + n + "S", units_[p]);
      // The range: above the largest value, as a whole number.
      const double r = widest ? 1e38 : std::max(1.0, std::ceil(max_[p]) + 1);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", r);
      kv("$P" + n + "R", buf);
    }
    for (std::size_t w = 0; w < info_.wells.size(); ++w) kv("WELL" + std::to_string(w + 1), info_.wells[w].id);
    for (std::size_t k = 0; k < info_.populations.size(); ++k)
      kv("POPULATION" + std::to_string(k + 1), info_.populations[k]);
    return t;
  }

  fs::path path_;
  const TableInfo& info_;
  store::BufferedFile file_;
  std::vector<std::string> names_, units_;
  std::vector<double> max_;
  std::size_t room_ = 0;
  std::uint64_t data_begin_ = 0;
  std::string row_;
  std::uint64_t rows_ = 0;
};

}  // namespace

std::string table_format(const fs::path& path) {
  const std::string ext = lower_extension(path);
  if (ext == ".csv") return "csv";
  if (ext == ".fcs") return "fcs";
  if (ext == ".h5ad") return "h5ad";
  throw FormatError({path.string()}, path.string() + ": unknown table format \"" + ext +
                                         "\" (the output's extension picks it: .csv, .fcs or .h5ad)");
}

std::unique_ptr<TableWriter> make_table_writer(const fs::path& path, const TableInfo& info, store::Store& store) {
  const std::string format = table_format(path);
  if (format == "csv") return std::make_unique<CsvWriter>(path, info, store);
  if (format == "fcs") return std::make_unique<FcsWriter>(path, info, store);
  // AnnData is HDF5: its writer is in the containers' module, loaded here.
  static const H5adWriters* const h5ad =
      reinterpret_cast<const H5adWriters* (*)()>(module::containers_entry("wfx_h5ad_writers"))();
  return h5ad->make(path, info, store);
}

void check_rows(std::uint64_t added, std::uint64_t expected, const fs::path& path) {
  if (added != expected)
    throw InternalError({path.string()}, path.string() + ": " + std::to_string(added) + " rows measured, " +
                                             std::to_string(expected) + " expected");
}

}  // namespace wfx::measure
