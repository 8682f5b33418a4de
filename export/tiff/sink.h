// The TIFF sink: one multi-page TIFF file per event, named
//   [recordingName_][wellId_populationName_]<event index>[_suffix].tiff
// in its bucket folder (export/naming.h), or straight in the images folder
// in sort mode. This is the one place that names TIFF files.
//
// Files wait in the publisher's batches until their bytes are on disk
// (export/publish.h) and are named in the order they were added; the sink
// reports each event settled once its file is named (export/sink.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <deque>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/naming.h"
#include "export/publish.h"
#include "export/sink.h"
#include "export/tiff/writer.h"
#include "imaging/image.h"
#include "reader/recording.h"

namespace wfx {

// The Software field of every page, the files' extension, and the digits
// an event index is filled to in a file name (as a bucket folder's name is,
// export/naming.h).
inline constexpr std::string_view kSoftware = "NOLU";
inline constexpr std::string_view kTiffExtension = "tiff";
inline constexpr int kIndexDigits = naming::kBucketDigits;

struct NamingOptions {
  bool use_recording_name = true;
  bool use_wellinfo = true;
  std::optional<std::string> suffix;
};

struct ExportOptions {
  std::optional<std::string> images_folder;  // no value: IMAGE_DIR was not set
  bool sort = false;                          // files straight into the images folder
  NamingOptions naming;
  std::string folder_hint;  // appended to the message when no images folder is set
  publish::FilePublisher::Strategy strategy = publish::FilePublisher::Strategy::automatic;
  std::size_t batch_files = publish::FilePublisher::kBatchFiles;
};

// The file name of an event: [recordingName_][wellId_populationName_]
// <event index, 8 digits at least>[_suffix].tiff.
std::string tiff_name(const Recording& recording, const Event& event, const NamingOptions& naming);

// The two extra tags of page `page`: Orientation 1, then PageName.
std::vector<TiffTagEntry> page_tags(const std::vector<std::string>& channel_names, std::size_t page);

class TiffSink final : public Sink {
 public:
  TiffSink(const Recording& recording, ExportOptions options);
  // Without `finish`, files still waiting are named all the same, but a
  // failure to name one is not raised (an error is on its way already).
  ~TiffSink() override;
  TiffSink(const TiffSink&) = delete;
  TiffSink& operator=(const TiffSink&) = delete;

  // The event's file name, and whether it can be written at all (a name
  // too long for the file system is known before any pixel is computed).
  Target target(const Event& event) const override;
  // Looks up, once, what `target` needs of the file system, so that
  // `target` and the encoders can then be used from several threads.
  void settle(std::size_t in_flight) override;
  // Encodes the TIFF file and, when its folder exists and the name is
  // free, writes it unnamed into that folder (the committing thread then
  // only names it, or drops it should the name be taken).
  std::unique_ptr<SinkEncoder> encoder() const override;

  void begin_bucket(std::uint64_t) override {}
  // Writes the event's file, or settles it with "Found existing image
  // file" when its name is taken. Raises what the target holds, in the
  // order a file is made: the name, the images folder, the bucket folder,
  // the encoding, the file.
  void add(Prepared& event) override;
  void finish_bucket() override {}
  void finish() override;
  std::vector<std::string> take_settled() override;

  // Encodes `image` as this recording's TIFF file into `bytes`, with what
  // the calling thread's earlier encoders left in `memory`.
  void encode(const MultipageImage& image, std::vector<std::uint8_t>& bytes, tiff::EncoderMemory& memory) const;
  publish::FilePublisher& publisher() { return publisher_; }

 private:
  class Encoder;
  // The folder an event's file goes into: the images folder in sort mode,
  // else its bucket folder there. folder_for also makes it.
  std::filesystem::path folder_path(const Event& event) const;
  std::filesystem::path folder_for(const Event& event);
  std::size_t name_max() const;
  // Written beforehand by an encoder: the descriptor of the unnamed file.
  Descriptor prewrite(const Event& event, const Target& target, const std::vector<std::uint8_t>& bytes) const;
  // Moves what the publisher has named into the settled lines, in order.
  void pump();

  // An event added and not yet reported settled: a file waiting in the
  // publisher, or an event settled at once behind such files.
  struct Waiting {
    bool file;
    std::string line;
  };

  const Recording& recording_;
  ExportOptions options_;
  publish::FilePublisher publisher_;
  std::optional<publish::FilePublisher::Batch> batch_;
  std::deque<Waiting> waiting_;
  std::vector<std::string> settled_;
  std::string known_bucket_;  // a bucket folder this run found or made
  mutable std::optional<std::size_t> name_max_;
  std::atomic<bool> adopts_prewritten_{false};
  bool prewrite_ = false;  // set by settle: whether encoders write ahead
};

}  // namespace wfx
