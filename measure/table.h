// The table of measurements: one row per event, its identity first (so
// that a row joins the event table and the images), then its measurements.
//
// Measurement columns, in this order:
//   cell_found                 1, or 0 when no cell was found
//   area_px, area, [area_um2]  pixels; pixel heights squared (pixels x
//                              the pixel's aspect); µm² only when the
//                              pixel's height in µm is given (the
//                              recording does not say it)
//   perimeter, centroid_row, centroid_col, major_axis, minor_axis,
//   eccentricity, aspect_ratio, solidity
//   then for each image channel C, in page order:
//   C mean, C median, C max, C total, C background, C mean-bg
// Shape lengths are in pixel heights, the centroid in pixels of the grid;
// channel values in the images' units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cell/cell.h"

namespace wfx::measure {

enum class Kind { flag, shape, channel };

struct Column {
  std::string name;     // as the CSV header, FCS $PnN and AnnData's var index give it
  std::string unit;     // "px", "px2", "um2", "" (a ratio, a flag, or the images' units)
  std::string channel;  // the channel of a per-channel column, else ""
  std::string quantity; // "area", "mean", ...: the kind of measurement
  Kind kind = Kind::shape;
};

// The identity of an event in the table.
struct Identity {
  std::uint64_t event_id = 0;
  std::uint64_t event_index = 0;
  std::int64_t position = -1;
  std::int32_t well = -1;        // into TableInfo::wells, -1 when no well lists the event
  std::int32_t population = -1;  // into TableInfo::populations
};

struct WellInfo {
  std::string id, population;
};

// What a table file says about its rows beside them.
struct TableInfo {
  std::string recording_name;
  std::string source;  // "the recording R", "the containers C", ...
  std::vector<std::string> channel_names;  // page order
  std::vector<WellInfo> wells;
  std::vector<std::string> populations;    // distinct, in the order the wells first name them
  double pixel_aspect = 1;                 // width / height of a pixel
  std::pair<double, double> resolution{0, 0};
  std::optional<double> pixel_height_um;
  std::uint64_t rows = 0;                  // events in the table
  std::vector<Column> columns;             // the measurements
};

// The measurement columns for these channels.
std::vector<Column> measurement_columns(const std::vector<std::string>& channel_names, bool with_um2);

// A measurement as the values of `columns` (NaN where there is none).
void measurement_values(const cell::Measurement& m, const TableInfo& info, std::vector<double>& out);

// The populations of `wells`, each once, in the order they first appear,
// and each well's population's place among them.
std::vector<std::string> populations_of(const std::vector<WellInfo>& wells);
std::int32_t population_code(const TableInfo& info, std::int32_t well);

}  // namespace wfx::measure
