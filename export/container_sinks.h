#pragma once

// The seam through which make_sink (export/output.h) reaches the container
// sink (export/container/sink.h), which lives in the containers' module
// (common/module.h) with the HDF5 library: a run with TIFF output never
// loads either.

#include <memory>
#include <optional>
#include <string>

#include "export/sink.h"
#include "reader/recording.h"
#include "store/file_system.h"

namespace wfx {

// What the container sink is made with, as make_sink read it.
struct ContainerSinkOptions {
  std::optional<std::string> images_folder;  // no value: IMAGE_DIR was not set
  bool sort = false;                          // sort mode: the images folder must exist already
  std::string folder_hint;                    // appended to the message when no images folder is set
  bool deflate = false;                       // COMPRESSION=deflate
};

class ContainerSinks {
 public:
  virtual std::unique_ptr<Sink> make(const Recording& recording, ContainerSinkOptions options,
                                     store::FileSystem& fs) const = 0;

 protected:
  ~ContainerSinks() = default;
};

}  // namespace wfx

// The module's entry that make_sink looks up.
extern "C" const wfx::ContainerSinks* wfx_container_sinks();
