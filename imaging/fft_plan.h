// Real-to-complex transforms of one fixed length, in double precision.
//
// A `RealFft` owns one FFTW plan together with the aligned input and output
// arrays it was planned on. Planning uses FFTW_ESTIMATE: the planner then
// decides from the length alone (no timing runs), so every run picks the same
// algorithm and produces the same bytes. The plan is made once per length and
// reused for every window of the run.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <fftw3.h>

#include "common/errors.h"

namespace wfx::imaging {

// Memory from fftw_malloc (aligned for FFTW's SIMD code), released on scope exit.
template <typename T>
class FftwArray {
 public:
  FftwArray() = default;
  explicit FftwArray(std::size_t count) { resize(count); }
  FftwArray(const FftwArray&) = delete;
  FftwArray& operator=(const FftwArray&) = delete;
  ~FftwArray() { fftw_free(data_); }

  // Makes room for at least `count` elements; keeps no old contents.
  void reserve_discard(std::size_t count) {
    if (count <= capacity_) return;
    resize(count);
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

 private:
  void resize(std::size_t count) {
    fftw_free(data_);
    data_ = nullptr;
    capacity_ = 0;
    if (count == 0) return;
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(fftw_malloc(count * sizeof(T)));
    if (!data_) throw std::bad_alloc();
    capacity_ = count;
  }

  T* data_ = nullptr;
  std::size_t capacity_ = 0;
};

// FFTW's planner keeps global state: plans are made and destroyed under
// one lock, so that reconstructors on several threads can coexist. Running
// a plan (fftw_execute_dft_r2c on arrays of the caller) needs no lock.
inline std::mutex& planner_lock() {
  static std::mutex m;
  return m;
}

class RealFft {
 public:
  // Plans the transform of `n` real points; 1 <= n <= INT_MAX (the caller checks).
  explicit RealFft(std::size_t n) : n_(n), in_(n), out_{FftwArray<fftw_complex>(n / 2 + 1), FftwArray<fftw_complex>(n / 2 + 1)} {
    std::memset(in_.data(), 0, n * sizeof(double));
    // FFTW_PRESERVE_INPUT: windows are transformed straight out of the
    // per-channel sample arrays, which overlapping windows share.
    {
      std::lock_guard<std::mutex> lock(planner_lock());
      plan_ = fftw_plan_dft_r2c_1d(static_cast<int>(n), in_.data(), out_[0].data(), FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
    }
    if (!plan_) throw InternalError("cannot plan a real transform of " + std::to_string(n) + " points");
    in_alignment_ = fftw_alignment_of(in_.data());
    // Both outputs come from fftw_malloc, so they share the alignment the
    // plan was made for, and the plan may write either.
    if (fftw_alignment_of(reinterpret_cast<double*>(out_[1].data())) !=
        fftw_alignment_of(reinterpret_cast<double*>(out_[0].data())))
      throw InternalError("the transform's two output arrays differ in alignment");
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft() {
    std::lock_guard<std::mutex> lock(planner_lock());
    fftw_destroy_plan(plan_);
  }

  std::size_t size() const { return n_; }

  // Transforms the n samples at `x`, unscaled: Y_k = sum_n x_n e^(-2 pi i k n / N)
  // for k = 0 .. n/2. Returns the n/2 + 1 bins as interleaved (re, im) pairs
  // in output array `slot` (0 or 1), valid until the next transform into the
  // same slot. A plan may run on other arrays only when they have the
  // alignment of the planning array; otherwise the window is copied into
  // that array first. Either way the same plan runs, so the result does not
  // depend on where the samples lie or which slot receives it.
  //
  // Two slots let a caller transform the next window before it reads this
  // one: bins read right after the transform wrote them wait for FFTW's
  // narrow stores to reach the cache (a wide load cannot be forwarded from
  // several narrow stores), which cost about as much as the reading itself.
  const double* transform(const double* x, std::size_t slot = 0) {
    double* src = const_cast<double*>(x);  // FFTW's interface is not const-correct; the input is preserved
    if (fftw_alignment_of(src) != in_alignment_) {
      std::memcpy(in_.data(), x, n_ * sizeof(double));
      src = in_.data();
    }
    fftw_execute_dft_r2c(plan_, src, out_[slot].data());
    return reinterpret_cast<const double*>(out_[slot].data());
  }

 private:
  std::size_t n_;
  FftwArray<double> in_;
  FftwArray<fftw_complex> out_[2];
  fftw_plan plan_ = nullptr;
  int in_alignment_ = 0;
};

}  // namespace wfx::imaging
