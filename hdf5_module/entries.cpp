// The entries of the containers' module, libwfx-containers.so (see
// common/module.h): the only symbols it exports. Each hands out the one
// implementation of a seam that the programs and the Python module reach
// containers and .h5ad files through:
//   wfx_containers_stamp  the build it comes from, which the loader checks
//   wfx_container_access  formats/container_access.h: a container's file
//   wfx_container_sinks   export/container_sinks.h: the container sink
//   wfx_h5ad_writers      measure/h5ad_writer.h: the AnnData table writer
#include <utility>

#include "export/container/sink.h"
#include "export/container_sinks.h"
#include "formats/container_access.h"
#include "measure/h5ad_writer.h"

namespace {

class Sinks final : public wfx::ContainerSinks {
 public:
  std::unique_ptr<wfx::Sink> make(const wfx::Recording& recording, wfx::ContainerSinkOptions options,
                                  wfx::store::FileSystem& fs) const override {
    return std::make_unique<wfx::Hdf5Sink>(recording, std::move(options), fs);
  }
};

class H5ad final : public wfx::measure::H5adWriters {
 public:
  std::unique_ptr<wfx::measure::TableWriter> make(const std::filesystem::path& path,
                                                  const wfx::measure::TableInfo& info,
                                                  wfx::store::Store& store) const override {
    return wfx::measure::make_h5ad_writer(path, info, store);
  }
};

}  // namespace

// The build the module comes from (common/module.cpp compares it).
extern "C" const char* wfx_containers_stamp() { return WFX_BUILD_STAMP; }

extern "C" const wfx::formats::ContainerAccess* wfx_container_access() { return &wfx::formats::hdf5_container_access(); }

extern "C" const wfx::ContainerSinks* wfx_container_sinks() {
  static const Sinks sinks;
  return &sinks;
}

extern "C" const wfx::measure::H5adWriters* wfx_h5ad_writers() {
  static const H5ad h5ad;
  return &h5ad;
}
