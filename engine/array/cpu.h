// CPU feature detection for the array layer's runtime dispatch.
//
//   if (use_avx2()) exp_avx2(in, out, n); else exp_portable(in, out, n);
//
// Kernels in *_avx2.cpp files are compiled with -mavx2 -mfma -mf16c and may
// only be called when use_avx2() is true. Thread-safe; detection runs once.
#pragma once

namespace quillen::array {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
};

// What this CPU (and the OS, for the AVX register state) supports.
const CpuFeatures& cpu_features();

// True when AVX2, FMA and F16C are all present and the portable kernels are
// not forced. The environment variable QUILLEN_PORTABLE_KERNELS=1 (read once)
// forces the portable kernels from the start.
bool use_avx2();

// Tests and benchmarks: force the portable kernels (true) or return to the
// detected choice (false). Call only while no array work is running.
void force_portable_kernels(bool force);

}  // namespace quillen::array
