// What this processor offers the loops written for its vector units.
#pragma once

namespace wfx {

// Whether the processor runs AVX-512 with the subsets that the image
// kernels and the cell's measurement use: F (the 512-bit registers), BW
// (16-bit lanes), VL (the same on 128 and 256 bits) and DQ (64-bit lanes
// and float masks). Every processor with BW and VL has DQ. Asked of the
// processor once; both callers choose their loops by it at run time, so a
// build runs the same everywhere and uses the wide loops where they exist.
bool cpu_has_avx512();

}  // namespace wfx
