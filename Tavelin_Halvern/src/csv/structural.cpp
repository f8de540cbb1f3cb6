// The structural index's vector kernels, compiled once per instruction set Highway knows for
// x86-64 and chosen at run time; elsewhere (arm64) the baseline set serves.

#if !defined(__x86_64__) && !defined(_M_X64)
#define HWY_COMPILE_ONLY_STATIC 1
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "csv/structural.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <cstring>

#include "csv/structural.hpp"

HWY_BEFORE_NAMESPACE();
namespace Tavelin_Halvern::csv_detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The masks of the first `words` words of a window. Vector masks are stored as bits (lane i of
// the vector at byte offset o is bit o + i), so the words read the same whatever the width.
HWY_INLINE void Masks(const char* window, std::size_t words, unsigned char delim, unsigned comment, WindowMasks& m) {
#if HWY_TARGET == HWY_SCALAR
  byte_masks(window, words, delim, comment, m);
#else
  const hn::ScalableTag<std::uint8_t> du8;
  const std::size_t lanes = hn::Lanes(du8);
  const auto vd = hn::Set(du8, delim), vlf = hn::Set(du8, std::uint8_t{'\n'}), vcr = hn::Set(du8, std::uint8_t{'\r'}),
             vq = hn::Set(du8, std::uint8_t{'"'}), vcm = hn::Set(du8, static_cast<std::uint8_t>(comment & 0xFF)),
             vhi = hn::Set(du8, std::uint8_t{0x80}), zero = hn::Zero(du8);
  const auto* src = reinterpret_cast<const std::uint8_t*>(window);
  for (std::size_t i = 0; i < words * 64; i += lanes) {
    const auto v = hn::LoadU(du8, src + i);
    hn::StoreMaskBits(du8, hn::Eq(v, vd), reinterpret_cast<std::uint8_t*>(m.delim) + i / 8);
    hn::StoreMaskBits(du8, hn::Eq(v, vlf), reinterpret_cast<std::uint8_t*>(m.lf) + i / 8);
    hn::StoreMaskBits(du8, hn::Eq(v, vcr), reinterpret_cast<std::uint8_t*>(m.cr) + i / 8);
    hn::StoreMaskBits(du8, hn::Eq(v, vq), reinterpret_cast<std::uint8_t*>(m.quote) + i / 8);
    hn::StoreMaskBits(du8, hn::Eq(v, vcm), reinterpret_cast<std::uint8_t*>(m.comment) + i / 8);
    hn::StoreMaskBits(du8, hn::Ne(hn::And(v, vhi), zero), reinterpret_cast<std::uint8_t*>(m.high) + i / 8);
  }
#endif
}

ScanResult ScanPlainWindow(const PlainDialect& d, const char* window, const char* text, std::size_t n,
                           PlainScan& s) {
  alignas(64) WindowMasks m;
  const bool has_comment = d.comment < 256;
  const std::size_t words = (n + 63) / 64;
  Masks(window, words, d.delim, d.comment, m);

  for (std::size_t w = 0; w < words; ++w) {
    const char* base = text + 64 * w;
    const std::size_t avail = n - 64 * w;
    const std::uint64_t valid = avail >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << avail) - 1;
    std::uint64_t dm = m.delim[w] & valid, lf = m.lf[w] & valid, cr = m.cr[w] & valid, q = m.quote[w] & valid,
                  cm = has_comment ? m.comment[w] & valid : 0;
    s.high |= (m.high[w] & valid) != 0;
    if (q | s.in_quote) {
      s.quoted |= q != 0;
      const std::uint64_t inside = prefix_xor(q) ^ s.in_quote;
      const std::uint64_t open = q & inside, close = q & ~inside;
      // A closing quote ends its field: a delimiter, a line break or a doubled quote follows.
      const std::uint64_t after_close = (close << 1) | static_cast<std::uint64_t>(s.close_carry);
      if (after_close & ~(dm | lf | cr | q) & valid) return ScanResult::NotPlain;
      // An opening quote (not the second of a doubled pair) starts its field, after the blanks
      // the tokenizer skips; anywhere else the character tokenizer reads it as a character.
      const std::uint64_t starts = (((dm | lf) & ~inside) << 1) | static_cast<std::uint64_t>(s.start_carry);
      for (std::uint64_t odd = open & ~after_close & ~starts; odd; odd &= odd - 1) {
        const char* b = base + __builtin_ctzll(odd);
        if (d.skip_spaces)
          while (b > s.chunk_start && b[-1] == ' ') --b;
        if (b != s.chunk_start && b[-1] != '\n' && static_cast<unsigned char>(b[-1]) != d.delim)
          return ScanResult::NotPlain;
      }
      s.in_quote = inside >> 63 ? ~std::uint64_t{0} : 0;
      s.close_carry = (close >> 63) != 0;
      dm &= ~inside;
      lf &= ~inside;
      cr &= ~inside;
      cm &= ~inside;
    } else {
      // A quote closed at the end of the previous word: this word's first byte must end the field.
      if (s.close_carry && !((dm | lf | cr) & 1)) return ScanResult::NotPlain;
      s.close_carry = false;
    }
    if (cm) return ScanResult::NotPlain;
    // Every CR outside quotes is followed by an LF (CR LF line ends); a lone CR ends a line on its own.
    if (s.cr_carry && !(lf & 1)) return ScanResult::NotPlain;
    if ((cr << 1) & ~lf) return ScanResult::NotPlain;
    s.cr_carry = (cr >> 63) != 0;
    s.start_carry = ((dm | lf) >> 63) != 0;
    while (lf) {
      const int i = __builtin_ctzll(lf);
      const std::uint64_t below = (std::uint64_t{1} << i) - 1;
      const std::size_t nd = s.open_delims + static_cast<std::size_t>(__builtin_popcountll(dm & below));
      dm &= ~below;
      if (nd || !blank_row(s.row_start, base + i, d.delim)) {
        ++s.rows;
        if (nd + 1 > s.max_fields) {
          if (nd + 1 > d.max_fields) {
            s.too_wide_row = s.row_start;
            return ScanResult::TooWide;
          }
          s.max_fields = nd + 1;
        }
      }
      s.open_delims = 0;
      s.row_start = base + i + 1;
      lf &= lf - 1;
    }
    s.open_delims += static_cast<std::size_t>(__builtin_popcountll(dm));
  }
  return ScanResult::Plain;
}

void StructuralWindow(const char* window, unsigned char delim, std::uint64_t* delim_lf, std::uint64_t* quote) {
#if HWY_TARGET == HWY_SCALAR
  alignas(64) WindowMasks m;
  byte_masks(window, kWindowWords, delim, 256, m);
  for (std::size_t w = 0; w < kWindowWords; ++w) {
    delim_lf[w] = m.delim[w] | m.lf[w];
    quote[w] = m.quote[w];
  }
#else
  const hn::ScalableTag<std::uint8_t> du8;
  const std::size_t lanes = hn::Lanes(du8);
  const auto vd = hn::Set(du8, delim), vlf = hn::Set(du8, std::uint8_t{'\n'}), vq = hn::Set(du8, std::uint8_t{'"'});
  const auto* src = reinterpret_cast<const std::uint8_t*>(window);
  for (std::size_t i = 0; i < kWindowBytes; i += lanes) {
    const auto v = hn::LoadU(du8, src + i);
    hn::StoreMaskBits(du8, hn::Or(hn::Eq(v, vd), hn::Eq(v, vlf)), reinterpret_cast<std::uint8_t*>(delim_lf) + i / 8);
    hn::StoreMaskBits(du8, hn::Eq(v, vq), reinterpret_cast<std::uint8_t*>(quote) + i / 8);
  }
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace Tavelin_Halvern::csv_detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace Tavelin_Halvern::csv_detail {

namespace {

// The best kernels this processor runs. The choice is ours rather than libhwy's (the library
// would be the only reason to link libhwy.so, whose start-up code uses an instruction that
// valgrind cannot run, so no program of ours could be measured or checked under it).
struct Kernels {
  decltype(&HWY_STATIC_DISPATCH(ScanPlainWindow)) scan;
  decltype(&HWY_STATIC_DISPATCH(StructuralWindow)) window;
};

#define TAVELIN_KERNELS(ns) Kernels{&ns::ScanPlainWindow, &ns::StructuralWindow}

Kernels choose_kernels() {
#if HWY_ARCH_X86 && (defined(__GNUC__) || defined(__clang__))
  __builtin_cpu_init();
#if HWY_TARGETS & HWY_AVX3
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("pclmul") &&
      __builtin_cpu_supports("aes"))
    return TAVELIN_KERNELS(N_AVX3);
#endif
#if HWY_TARGETS & HWY_AVX2
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c") && __builtin_cpu_supports("pclmul") &&
      __builtin_cpu_supports("aes"))
    return TAVELIN_KERNELS(N_AVX2);
#endif
#if HWY_TARGETS & HWY_SSE4
  if (__builtin_cpu_supports("sse4.2") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("aes"))
    return TAVELIN_KERNELS(N_SSE4);
#endif
#if HWY_TARGETS & HWY_SSSE3
  if (__builtin_cpu_supports("ssse3")) return TAVELIN_KERNELS(N_SSSE3);
#endif
#endif
  return Kernels{&HWY_STATIC_DISPATCH(ScanPlainWindow), &HWY_STATIC_DISPATCH(StructuralWindow)};
}

#undef TAVELIN_KERNELS

const Kernels& kernels() {
  static const Kernels k = choose_kernels();
  return k;
}

}  // namespace

ScanResult scan_plain_window(const PlainDialect& d, const char* window, const char* text, std::size_t n,
                             PlainScan& s) {
  return kernels().scan(d, window, text, n, s);
}

void structural_window(const char* window, unsigned char delim, std::uint64_t* delim_lf, std::uint64_t* quote) {
  kernels().window(window, delim, delim_lf, quote);
}

}  // namespace Tavelin_Halvern::csv_detail
#endif
