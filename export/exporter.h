// The export of a run: file names, bucket folders, TIFF encoding and
// durable publication, with the run's lines in event order.
//
// For each event the caller asks for a `Target` first (its file name and
// where it goes), images the event only when the target can be written,
// and hands the image to `write`. Files wait in the publisher's batches
// until their bytes are on disk (export/publish.h); every line said about
// an event is held with the files before it, so the output is that of a
// run that wrote and named each event's file before starting the next.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "export/publish.h"
#include "export/tiff_writer.h"
#include "imaging/image.h"
#include "reader/recording.h"

namespace wfx {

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

class Exporter {
 public:
  Exporter(const Recording& recording, ExportOptions options, std::ostream& out);
  // Without `finish`, files still waiting are named all the same, but a
  // failure to name one is not raised (an error is on its way already).
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Where an event's file goes. `write_fails` when writing it must fail
  // whatever its image (its name cannot be made or cannot be created, or
  // there is no images folder): the caller then need not compute the
  // pixels, only raise what imaging would raise first.
  struct Target {
    std::string name;
    std::exception_ptr name_error;  // making the name failed
    bool name_too_long = false;
    bool write_fails = false;
  };
  Target target(const Event& event) const;
  // Looks up, once, what `target` needs of the file system, so that
  // `target` and `encode` can then be called from several threads.
  void settle() const;

  // Writes the event's file, or says "Found existing image file" when its
  // name is taken. Raises what the target holds, in the order a file is
  // made: the name, the images folder, the bucket folder, the file.
  void write(const Event& event, Target target, const MultipageImage& image);
  // The same with the file's bytes encoded beforehand (`encode`, maybe on
  // another thread); `encode_error`, if any, is what encoding raised, and
  // is raised here only where `write` would have encoded.
  // `written_fd`, when not -1, is an unnamed file that already holds the
  // bytes (prewrite); it is taken over or closed.
  void write_encoded(const Event& event, Target target, const std::vector<std::uint8_t>& bytes,
                     const std::exception_ptr& encode_error, int written_fd = -1);
  // For a thread that encoded an event's file: writes it, unnamed, into
  // the folder it will be named in, when that folder exists already and
  // nothing stands at the name yet. Returns its descriptor for
  // write_encoded, or -1 (the file is then written by write_encoded). Safe
  // on any thread after `settle`.
  int prewrite(const Event& event, const Target& target, const std::vector<std::uint8_t>& bytes) const;
  // Whether files written beforehand are taken over (known once the first
  // file was published; read from any thread).
  bool adopts_prewritten() const { return adopts_prewritten_.load(std::memory_order_relaxed); }
  // A line of the current event ("Extracted n"), printed in event order.
  void say(const std::string& line);
  // Names every waiting file and prints what is held. Raises the first
  // failure; once it returns or raises, nothing is waiting.
  void finish();

  // Encodes `image` as this recording's TIFF file into `bytes`.
  void encode(const MultipageImage& image, std::vector<std::uint8_t>& bytes) const;
  publish::FilePublisher& publisher() { return publisher_; }

 private:
  // The folder an event's file goes into: the images folder in sort mode,
  // else its bucket folder there. folder_for also makes it.
  std::filesystem::path folder_path(const Event& event) const;
  std::filesystem::path folder_for(const Event& event);
  std::size_t name_max() const;
  void write_with(const Event& event, Target target, const std::function<const std::vector<std::uint8_t>&()>& bytes_of,
                  int written_fd = -1);

  const Recording& recording_;
  ExportOptions options_;
  publish::FilePublisher publisher_;
  std::optional<publish::FilePublisher::Batch> batch_;
  std::vector<std::uint8_t> file_bytes_;
  std::string known_bucket_;           // a bucket folder this run found or made
  mutable std::optional<std::size_t> name_max_;
  std::atomic<bool> adopts_prewritten_{false};
};

}  // namespace wfx
