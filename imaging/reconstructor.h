// Event image reconstruction: one event's payload to its multipage image.
//
// A Reconstructor is built once per thread from a recording's settings: it
// works out, once, which channels are transformed for which page and which
// intrinsic phasors apply to each, and owns its FFT plan and buffers.
// Settings that no event can be imaged with (a band that does not fit the
// window, a channel that is not recorded, ...) are not refused here: each
// event raises the error when it is imaged, so a run that images nothing
// completes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "imaging/image.h"
#include "reader/recording.h"

namespace wfx {

// The image rows (windows) of an event whose payload holds `payload_size`
// bytes, as the reconstruction counts them: sample rows of 2 bytes per
// channel before the trailer, windows of samplesPerRow rows every stride
// rows. None when the payload cannot be imaged for its size.
std::optional<std::uint64_t> image_rows(const Settings& settings, std::uint64_t payload_size);

class Reconstructor {
 public:
  // `settings` must outlive the reconstructor.
  explicit Reconstructor(const Settings& settings);
  ~Reconstructor();
  Reconstructor(const Reconstructor&) = delete;
  Reconstructor& operator=(const Reconstructor&) = delete;

  // Raises exactly the error that imaging a payload of `payload_size` bytes
  // would raise, computing nothing; returns when it would succeed.
  void check(std::size_t payload_size) const;

  // The multipage image of one payload, into `out` (its storage is reused).
  void reconstruct(std::span<const std::uint8_t> payload, MultipageImage& out);
  MultipageImage reconstruct(std::span<const std::uint8_t> payload) {
    MultipageImage out;
    reconstruct(payload, out);
    return out;
  }

  struct State;

 private:
  const Settings& settings_;
  // Per page: its transformed lane and its intrinsic phasors (or null).
  std::vector<std::size_t> page_lane_;
  std::vector<const std::vector<Phasor>*> page_entry_;
  std::vector<std::size_t> lane_channel_;  // valid only when every channel is recorded
  std::size_t light_loss_lane_ = 0;
  std::unique_ptr<State> state_;
};

}  // namespace wfx
