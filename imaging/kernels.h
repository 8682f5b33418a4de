// The reconstruction's element loops: widening the samples and the
// per-window band correction (see reconstructor.cpp for the arithmetic).
//
// Two builds of the same loops exist. The portable one is plain C++ that
// the compiler vectorises for the baseline instruction set, AVX2 and
// AVX-512 (the loader picks one). The AVX-512 one is written with the
// instructions themselves, for CPUs with AVX-512 F, BW and VL: it widens
// all lanes of a block of rows from one load by permuting the 16-bit
// samples in registers, and corrects eight bins per step straight from the
// transform's interleaved output, the band's last bins under a mask
// instead of a scalar remainder. Both perform the same IEEE operations on
// every bin in the same order (multiplies, adds and divisions each rounded
// on its own, no fused multiply-add), so they give the same bits; the
// reconstruction uses the AVX-512 build where the CPU has it.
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
