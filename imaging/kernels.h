// The reconstruction's element loops: widening the samples and the
// per-window band correction (see reconstructor.cpp for the arithmetic).
//
// The portable build is plain C++ that the compiler vectorises for the
// baseline instruction set, AVX2 and AVX-512 (the loader picks one). On
// CPUs with AVX-512 F, BW and VL the widening has a second build written
// with the instructions themselves: it widens all lanes of a block of 8
// rows from one load, a permutation of 16-bit words in registers gathering
// each lane's samples, where the portable loop loads every sample on its
// own (a fifth of the time here). The correction has the portable build
// alone: one written for AVX-512 by hand, eight bins a step, measured no
// faster than the compiler's, whose multiplies, conversions and one
// division per bin bound it either way. Widening is exact, and every
// correction runs the same IEEE operations in the same order (no fused
// multiply-add), so every build gives the same bits.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace wfx::imaging {

struct Kernels {
  // Widens `lanes` channels of `rows` sample rows: lane k is channel
  // lane_channel[k] (< channels) of the rows at `src` (2 * channels bytes
  // each, little-endian 16-bit samples), into dst + k * ld.
  void (*widen)(const std::uint8_t* src, std::size_t channels, const std::size_t* lane_channel, std::size_t lanes,
                double* dst, std::size_t ld, std::size_t rows);
  // One window of a channel without intrinsic phasors: `y` holds the band's
  // `width` bins interleaved (re, im); lr, li the reciprocal line-shift
  // factors. Writes `width` pixels.
  void (*plain)(const double* y, const double* lr, const double* li, float* dst, std::size_t width);
  // The same with the reciprocal intrinsic divisors dr, di.
  void (*intrinsic)(const double* y, const double* lr, const double* li, const double* dr, const double* di,
                    float* dst, std::size_t width);
  const char* name;
};

// The portable build, on every machine.
const Kernels& portable_kernels();
// The AVX-512 build, or null when this CPU or compiler has none.
const Kernels* avx512_kernels();
// What the reconstruction uses: the AVX-512 build where there is one.
const Kernels& best_kernels();

// The reciprocal intrinsic divisors of one channel for one event: for each
// of `width` phasors p_j, d_j = p_j * (pr + i pi) in double precision and
// (dr_j, di_j) = 1 / d_j = conj(d_j) / |d_j|^2, each step rounded on its
// own. One build, vectorised by the compiler for the machine.
void intrinsic_divisors(const std::complex<float>* phasors, double pr, double pi, double* dr, double* di,
                        std::size_t width);

}  // namespace wfx::imaging
