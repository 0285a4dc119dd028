// The JSON scan over 64-byte blocks with AVX2: byte classes become 64-bit masks, the
// in-string mask comes from a carry-less multiply (prefix XOR of the quotes that toggle).
// Must return exactly what the portable walk in json_scan.cc returns.
#include "ivf_rabitq_py/json_scan.h"

#if defined(__x86_64__)

#include <immintrin.h>

#include <cstring>

// Every function here runs only after the dispatcher has seen AVX2 and PCLMUL on this CPU.
// The attribute (rather than file-wide flags alone) also covers PCLMUL and POPCNT, which
// -mavx2 does not imply.
#define KORVANE_JSON_AVX2 __attribute__((target("avx2,pclmul,popcnt")))

namespace korvane::py {

namespace {

constexpr uint64_t kEvenBits = 0x5555555555555555ull;
constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAull;
constexpr size_t kPrefetchAhead = 2048;  // bytes; measured best of 256..4096 on 100 MB inputs

// What carries from one block to the next: the walk's state, held as masks.
struct BlockCarry {
  uint64_t in_string;  // all ones when the block starts inside a string, else zero
  // 1 when the block's first byte follows an odd run of backslashes, else zero. Only
  // meaningful inside a string (state 3); outside one it has no effect on the result.
  uint64_t escaped;
};

struct BlockCounts {
  uint64_t commas = 0, openers = 0, colons = 0;
};

KORVANE_JSON_AVX2 inline uint64_t byte_mask(__m256i lo, __m256i hi, char c) {
  const __m256i needle = _mm256_set1_epi8(c);
  const uint32_t m_lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, needle)));
  const uint32_t m_hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, needle)));
  return static_cast<uint64_t>(m_lo) | (static_cast<uint64_t>(m_hi) << 32);
}

// Bit i of the result is the XOR of bits 0..i of `bits`.
KORVANE_JSON_AVX2 inline uint64_t prefix_xor(uint64_t bits) {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)),
                                               _mm_set1_epi8(-1), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

// Scans the 64 bytes at `p`. `valid` (1..64) is how many of them belong to the input; the
// rest are zero padding, which is none of the bytes that matter. Returns false, leaving
// `counts` and `carry` untouched, when the block holds a quote that follows an odd run of
// backslashes outside a string: the walk ignores backslashes there, the mask arithmetic
// below does not, and the caller rescans such a (rare, never valid JSON) block byte by byte.
KORVANE_JSON_AVX2 inline bool scan_block(const uint8_t* p, unsigned valid, BlockCarry& carry,
                                         BlockCounts& counts) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint64_t quotes = byte_mask(lo, hi, '"');
  const uint64_t backslashes = byte_mask(lo, hi, '\\');

  // Escaped bytes: the byte after a run of backslashes of odd length. The run is measured
  // from its first backslash, which is how the walk pairs them inside a string. A byte
  // escaped from the previous block is consumed first; if it is itself a backslash it
  // starts no run. There is no branch on whether the block has backslashes at all: in
  // string-heavy text that varies from block to block, and a mispredicted branch costs
  // more than this arithmetic.
  const uint64_t b = backslashes & ~carry.escaped;
  const uint64_t starts = b & ~(b << 1);
  // Adding a run's start bit to the run carries through it and lands on the byte just after
  // it; that byte is escaped when the run length is odd, that is, when the landing bit's
  // parity differs from the start's.
  const uint64_t ends_of_even_starts = ((starts & kEvenBits) + b) & ~b;
  uint64_t odd_sum;
  const bool odd_run_reaches_end = __builtin_add_overflow(starts & kOddBits, b, &odd_sum);
  const uint64_t ends_of_odd_starts = odd_sum & ~b;
  const uint64_t escaped = carry.escaped | (ends_of_even_starts & kOddBits) |
                           (ends_of_odd_starts & kEvenBits);
  // Escape pending after the last valid byte. A run touching bit 63 escapes the next
  // block's first byte exactly when it started on an odd bit (its length 64 - start is then
  // odd), and only that add overflows.
  const uint64_t escape_out =
      valid == 64 ? static_cast<uint64_t>(odd_run_reaches_end) : (escaped >> valid) & 1;

  const uint64_t toggles = quotes & ~escaped;
  const uint64_t in_string = prefix_xor(toggles) ^ carry.in_string;
  // An escaped quote outside a string: where the walk would enter a string, the masks did
  // not. Everything before the first such quote is right, but not necessarily after it.
  if ((quotes & escaped & ~in_string) != 0) return false;

  const uint64_t outside = ~in_string;
  const uint64_t commas = byte_mask(lo, hi, ',');
  const uint64_t colons = byte_mask(lo, hi, ':');
  // '[' is 0x5B and '{' is 0x7B; setting bit 5 maps both, and nothing else, to 0x7B.
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const uint64_t openers =
      byte_mask(_mm256_or_si256(lo, case_bit), _mm256_or_si256(hi, case_bit), '{');
  counts.commas += static_cast<uint64_t>(_mm_popcnt_u64(commas & outside));
  counts.colons += static_cast<uint64_t>(_mm_popcnt_u64(colons & outside));
  counts.openers += static_cast<uint64_t>(_mm_popcnt_u64(openers & outside));

  // Padding bytes never toggle, so bit 63 is the state after the last valid byte.
  carry.in_string = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
  // Carried even when the block ends outside a string, where the walk has no escape: a
  // quote it would wrongly escape is caught by the check above, and not masking with the
  // in-string bit keeps the slow prefix XOR off the chain from one block to the next.
  carry.escaped = escape_out;
  return true;
}

uint8_t state_of(const BlockCarry& carry) {
  if (carry.in_string == 0) return kJsonOutsideString;
  return carry.escaped != 0 ? kJsonInStringEscaped : kJsonInString;
}

BlockCarry carry_of(uint8_t state) {
  BlockCarry carry;
  carry.in_string = (state & 1) ? ~uint64_t{0} : 0;
  carry.escaped = (state & 3) == kJsonInStringEscaped ? 1 : 0;
  return carry;
}

// The byte walk over one block whose masks could not be trusted.
void rescan(const uint8_t* p, size_t len, BlockCarry& carry, BlockCounts& counts) {
  const JsonScanResult r = json_scan_portable_kernels().scan(p, len, state_of(carry));
  counts.commas += r.commas;
  counts.openers += r.openers;
  counts.colons += r.colons;
  carry = carry_of(r.state);
}

KORVANE_JSON_AVX2 JsonScanResult scan_avx2(const uint8_t* data, size_t len, uint8_t state) {
  BlockCarry carry = carry_of(state);
  BlockCounts counts;
  size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    // The loop body is long enough that out-of-order execution alone keeps too few cache
    // misses in flight to stream from memory; fetching well ahead nearly doubles the rate on
    // inputs larger than the caches. A prefetch past the end is harmless.
    _mm_prefetch(reinterpret_cast<const char*>(data + i + kPrefetchAhead), _MM_HINT_T0);
    if (!scan_block(data + i, 64, carry, counts)) rescan(data + i, 64, carry, counts);
  }
  if (i < len) {
    // The last partial block goes through a zero-padded copy so that no load reads past
    // the caller's bytes.
    alignas(32) uint8_t tail[64];
    const size_t n = len - i;
    std::memset(tail, 0, sizeof tail);
    std::memcpy(tail, data + i, n);
    if (!scan_block(tail, static_cast<unsigned>(n), carry, counts)) {
      rescan(data + i, n, carry, counts);
    }
  }
  JsonScanResult r;
  r.commas = counts.commas;
  r.openers = counts.openers;
  r.colons = counts.colons;
  r.state = state_of(carry);
  return r;
}

const JsonScanKernels kAvx2{"avx2", &scan_avx2};

}  // namespace

const JsonScanKernels* json_scan_avx2_kernels() { return &kAvx2; }

}  // namespace korvane::py

#else  // not x86-64: there is no such variant

namespace korvane::py {
const JsonScanKernels* json_scan_avx2_kernels() { return nullptr; }
}  // namespace korvane::py

#endif
