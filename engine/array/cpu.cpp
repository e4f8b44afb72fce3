/*
 * Decides which kernel family may run by combining one cached probe of CPUID and XCR0 with two
 * process-wide atomic overrides. The AVX-512 check builds on the native check, so forcing the
 * portable kernels turns both off. `forced` starts at -1 and is settled by the first query, unless
 * a force call has set it earlier.
 */
#include "engine/array/cpu.h"

#include <cpuid.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace quillen::array {
namespace {

CpuFeatures detect() {
  CpuFeatures features;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return features;
  const bool osxsave = (ecx & bit_OSXSAVE) != 0;
  const bool avx = (ecx & bit_AVX) != 0;
  const bool fma = (ecx & bit_FMA) != 0;
  const bool f16c = (ecx & bit_F16C) != 0;
  if (!osxsave || !avx) return features;
  // The OS must save the YMM registers on context switches (XCR0 bits 1 and 2).
  unsigned xcr0_low = 0, xcr0_high = 0;
  // XGETBV faults as an invalid opcode unless the OS has enabled OSXSAVE, so the return above must
  // come first.
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  if ((xcr0_low & 0x6) != 0x6) return features;
  // CPUID asked for a leaf above the maximum may return another leaf's data, whose bits would be
  // misread as features.
  if (__get_cpuid_max(0, nullptr) < 7) return features;
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  features.avx2 = (ebx & bit_AVX2) != 0;
  features.fma = fma;
  features.f16c = f16c;
  // ZMM state needs XCR0 bits 5 to 7 (mask registers, upper halves of ZMM0-15, ZMM16-31).
  const bool zmm_state = (xcr0_low & 0xe6) == 0xe6;
  const bool avx512 = (ebx & bit_AVX512F) && (ebx & bit_AVX512BW) && (ebx & bit_AVX512VL) && (ecx & bit_AVX512VNNI);
  features.avx512vnni = zmm_state && avx512 && features.avx2 && fma && f16c;
  return features;
}

bool portable_from_environment() {
  const char* value = std::getenv("QUILLEN_PORTABLE_KERNELS");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

std::atomic<int> forced{-1};  // -1: not yet read from the environment
std::atomic<bool> avx2_forced{false};

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = detect();
  return features;
}

bool use_native_kernels() {
  static const bool available = cpu_features().avx2 && cpu_features().fma && cpu_features().f16c;
  int force = forced.load(std::memory_order_relaxed);
  if (force < 0) {
    static const bool from_environment = portable_from_environment();
    force = from_environment ? 1 : 0;
    int expected = -1;
    // Succeeds only while the value is still -1, so a concurrent force_portable_kernels() wins
    // over the environment; the reload picks up whichever value was stored.
    forced.compare_exchange_strong(expected, force);
    force = forced.load(std::memory_order_relaxed);
  }
  return available && force == 0;
}

void force_portable_kernels(bool force) { forced.store(force ? 1 : 0); }

bool use_avx512_kernels() {
  return cpu_features().avx512vnni && !avx2_forced.load(std::memory_order_relaxed) && use_native_kernels();
}

void force_avx2_kernels(bool force) { avx2_forced.store(force); }

}  // namespace quillen::array
