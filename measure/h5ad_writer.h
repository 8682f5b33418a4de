#pragma once

// The AnnData (.h5ad) table writer, which lives in the containers' module
// (common/module.h) with the HDF5 library: make_table_writer
// (measure/writers.h) reaches it through this seam, so that writing CSV or
// FCS never loads the library.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "measure/table.h"
#include "measure/writers.h"
#include "store/store.h"

namespace wfx::measure {

class H5adWriters {
 public:
  virtual std::unique_ptr<TableWriter> make(const std::filesystem::path& path, const TableInfo& info,
                                            store::Store& store) const = 0;

 protected:
  ~H5adWriters() = default;
};

// The module's writer, behind the seam.
std::unique_ptr<TableWriter> make_h5ad_writer(const std::filesystem::path& path, const TableInfo& info,
                                              store::Store& store);

// Raises InternalError unless a writer was handed the rows it was told of.
void check_rows(std::uint64_t added, std::uint64_t expected, const std::filesystem::path& path);

}  // namespace wfx::measure

// The module's entry that make_table_writer looks up.
extern "C" const wfx::measure::H5adWriters* wfx_h5ad_writers();
