// The TIFF sink: one multi-page TIFF file per event, named
//   [recordingName_][wellId_populationName_]<event index>[_suffix].tiff
// (tiff_name, formats/naming.h, the one place that names files) in its
// bucket folder, or straight in the images folder in sort mode.
//
// Each file is put into the run's durable store (store/store.h), which
// names it once its bytes are on disk, in the order the files were put and
// never over anything; an event whose name is taken is found stored at
// once. The sink reports an event stored once every file before it and its
// own are named (export/sink.h).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/naming.h"
#include "export/sink.h"
#include "store/file_system.h"
#include "store/store.h"
#include "formats/tiff_writer.h"
#include "imaging/image.h"
#include "reader/recording.h"

namespace wfx {

struct ExportOptions {
  std::optional<std::string> images_folder;  // no value: IMAGE_DIR was not set
  bool sort = false;                          // files straight into the images folder
  NamingOptions naming;
  std::string folder_hint;  // appended to the message when no images folder is set
  std::size_t batch_files = store::Store::kBatchFiles;  // files synced together
};


class TiffSink final : public Sink {
 public:
  // Every file goes through `fs`, which must outlive the sink.
  TiffSink(const Recording& recording, ExportOptions options, store::FileSystem& fs);
  // Without `finish`, files still waiting are dropped, not named.
  ~TiffSink() override;
  TiffSink(const TiffSink&) = delete;
  TiffSink& operator=(const TiffSink&) = delete;

  // Shares are cut by positions: files are named one at a time without
  // replacing anything, so two shares may write into one bucket folder.
  ShareBy share_by() const override { return ShareBy::positions; }
  // Makes the store and looks up the longest file name the images folder
  // allows.
  void begin(std::size_t ahead) override;
  // The event's file name, or why it cannot be written at all (known
  // before any pixel is computed): the name cannot be made or there is no
  // images folder (raised), or the name is too long for the file system
  // (write_fails).
  Target target(const Event& event) const override;
  // Looks at the event's name: when it is free, encodes the TIFF file in
  // memory and, when events are prepared ahead (begin), writes it unnamed
  // into its folder, if the folder is there.
  std::unique_ptr<SinkEncoder> encoder() const override;

  // Puts the event's file into the store, or finds it stored with "Found
  // existing image file" when its name was taken. Raises, in the order a
  // file is made: a name too long once its folder is made (that folder's
  // error first), else the file's.
  void add(std::uint64_t sequence, Prepared& event) override;
  void finish() override;
  StoredEvents take_stored() override;
  // Files count when they are named.
  SinkProgress progress(std::uint64_t stored, std::uint64_t found) const override;

  // Encodes `image` as this recording's TIFF file into `bytes`, with what
  // the calling thread's earlier encoders left in `memory`.
  void encode(const MultipageImage& image, std::vector<std::uint8_t>& bytes, tiff::EncoderMemory& memory) const;

 private:
  class Encoder;
  struct File;
  // The folder an event's file goes into: the images folder in sort mode,
  // else its bucket folder there.
  std::filesystem::path folder_path(const Event& event) const;
  const std::filesystem::path& event_folder(const Event& event);  // the same, on the committing thread
  void sweep(const std::filesystem::path& folder);
  [[noreturn]] void name_too_long(const std::filesystem::path& folder, const std::string& name);
  void collect();

  const Recording& recording_;
  ExportOptions options_;
  store::FileSystem& fs_;
  std::optional<store::Store> store_;  // made by begin
  std::string swept_;                  // the folder swept last
  std::optional<std::filesystem::path> folder_;  // event_folder's last answer, for bucket folder_bucket_
  std::uint64_t folder_bucket_ = 0;              // (0 in sort mode)
  std::size_t name_max_ = 255;
  std::uint64_t added_ = 0;            // events added
  StoredEvents stored_;                // to report
};

}  // namespace wfx
