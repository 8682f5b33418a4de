// The sink a run writes into, made from the run's options: the one place
// that knows which kinds of output there are.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "export/sink.h"
#include "reader/recording.h"
#include "store/file_system.h"

namespace wfx {

// What a run says about its output, as given.
struct OutputOptions {
  std::optional<std::string> output;         // OUTPUT: absent, empty or tiff; hdf5
  std::optional<std::string> compression;    // COMPRESSION: absent, empty or none; deflate (containers only)
  std::optional<std::string> images_folder;  // IMAGE_DIR; no value: not set
  bool sort = false;                          // IS_SORT: straight into an existing images folder
  std::string folder_hint;                    // appended to the message when no images folder is set
};

// The sink of OUTPUT, writing through `fs` (which must outlive it). Raises
// ConversionError for an OUTPUT or COMPRESSION it does not know (or a
// compression the output cannot have); touches no file.
std::unique_ptr<Sink> make_sink(const Recording& recording, OutputOptions options, store::FileSystem& fs);

// For a value of OUTPUT or COMPRESSION that make_sink refuses: the valid
// value it probably means, as "; did you mean OUTPUT=hdf5?" to be appended
// to the refusal, or "" when there is none. A value means a valid one when
// the two differ only in ASCII letter case (HDF5, Deflate), or when it is a
// common other name for it, in any case: h5 or hdf for hdf5, tif for tiff,
// gzip, zlib or zip for deflate. The value is still refused; the hint only
// names what to write instead.
std::string value_hint(std::string_view key, std::string_view value);

}  // namespace wfx
