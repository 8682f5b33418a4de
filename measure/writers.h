// The table of measurements as files that analysis software opens, chosen
// by the output's extension:
//
//  .csv   one header row (units in the names: "area_px (px)"), a row per
//         event: event_id, event_index, position, well_id, population,
//         then the measurements; empty fields where there is no value.
//  .fcs   FCS 3.1 list mode, float32 little-endian ($DATATYPE F,
//         $BYTEORD 1,2,3,4): a parameter per column with $PnN its name and
//         $PnS its unit, the identity as numbers (event_index, position,
//         well and population codes counted from 1, 0 for none) with the
//         codes' names in keywords WELL1, WELL2, ... and POPULATION1, ...
//         Float32 holds whole numbers exactly up to 2^24, so event ids
//         (64 bits) are left out: the event index joins the rows.
//  .h5ad  AnnData's on-disk layout, written with libhdf5: X the
//         measurements (float32, events x measurements), obs the event
//         table (index the event index as text; event_id, event_index,
//         position, and well_id and population as categoricals), var the
//         measurements (index their names; channel, quantity, unit), uns
//         the recording's facts.
//
// Every writer streams: rows go out a block at a time, so the memory does
// not grow with the number of events. The file is a temporary of the
// durable store until `finish`, which puts it at its name whole (replacing
// an older file there); a writer dropped before that leaves nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "measure/table.h"
#include "store/store.h"

namespace wfx::measure {

class TableWriter {
 public:
  virtual ~TableWriter() = default;
  virtual void add(const Identity& identity, std::span<const double> values) = 0;
  // Every row added: the file is put at its name.
  virtual void finish() = 0;
};

// A writer for `path`, by its extension (FormatError for another one);
// IOError when its folder cannot take the file. `info.rows` rows follow.
std::unique_ptr<TableWriter> make_table_writer(const std::filesystem::path& path, const TableInfo& info,
                                               store::Store& store);

// "csv", "fcs", "h5ad", or FormatError naming the path and the extensions.
std::string table_format(const std::filesystem::path& path);

}  // namespace wfx::measure
