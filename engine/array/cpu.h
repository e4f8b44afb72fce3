// CPU feature detection for the array layer's runtime dispatch.
//
//   force_portable_kernels(true);   // a test runs the generic bodies
//   ...
//   force_portable_kernels(false);  // back to what the CPU allows
//   force_avx2_kernels(true);       // AVX2 bodies where AVX-512 ones exist
//
// kernels/dispatch.cpp runs an AVX2 body (compiled with -mavx2 -mfma -mf16c)
// only while use_native_kernels() is true, and its generic twin otherwise; an
// AVX-512 body only while use_avx512_kernels() is true. Thread-safe; detection
// runs once.
#pragma once

namespace quillen::array {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  // AVX-512 F, BW, VL and VNNI, with the OS saving the ZMM and mask registers.
  bool avx512vnni = false;
};

// What this CPU (and the OS, for the AVX register state) supports.
const CpuFeatures& cpu_features();

// True when AVX2, FMA and F16C are all present and the portable kernels are
// not forced. The environment variable QUILLEN_PORTABLE_KERNELS=1 (read once)
// forces the portable kernels from the start.
bool use_native_kernels();

// Tests and benchmarks: force the portable kernels (true) or return to the
// detected choice (false). Call only while no array work is running.
void force_portable_kernels(bool force);

// True when use_native_kernels() is, the CPU has avx512vnni and the AVX2 bodies
// are not forced.
bool use_avx512_kernels();

// Tests and benchmarks: run the AVX2 bodies even where AVX-512 ones would run
// (true), so the two can be compared on one machine, or return to the detected
// choice (false). Call only while no array work is running.
void force_avx2_kernels(bool force);

}  // namespace quillen::array
