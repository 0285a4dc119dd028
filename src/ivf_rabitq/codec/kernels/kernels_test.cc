// Every kernel variant against the portable reference (and the documented AVX2 summation
// order, replayed in scalar code) at lengths on both sides of each lane and block width.
#include "ivf_rabitq/codec/kernels/kernels.h"
#include "ivf_rabitq/codec/kernels/block_codes.h"
#include "ivf_rabitq/codec/kernels/select_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <limits>
#include <random>
#include <vector>

namespace korvane::codec {
namespace {

// In the AVX2 order replayed below, 1 and 7 reach only the scalar tail, 8 to 31 add the 8-element
// loop, and 32 and up use the 32-element loop too. 1536 is a multiple of 32 and leaves no tail.
const size_t kLengths[] = {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 256, 257, 1536};

// A getter returns null when its table cannot be used here, so the list may be empty. Tests that
// compare against independently computed values put the portable table in front of it and so still
// run on such a machine.
std::vector<const Kernels*> available_variants() {
  std::vector<const Kernels*> out;
  if (const Kernels* k = avx2_kernels()) out.push_back(k);
  if (const Kernels* k = avx512_kernels()) out.push_back(k);
  return out;
}

// Expands to a declaration, a check and a bare for, so it cannot be the body of an unbraced if and
// fits only once in a scope. The skip returns from the whole test body, not just from an enclosing
// loop.
#define FOR_EACH_VARIANT(var)                                        \
  const auto variants_ = available_variants();                       \
  if (variants_.empty()) GTEST_SKIP() << "no SIMD variant on this CPU"; \
  for (const Kernels* var : variants_)

// Scalar replay of the AVX2 order: 4 x 8 fused accumulators over 32-element steps, then
// 8-element steps into the first, (s2 + s3) + (s1 + s0), lanes halved three times, then the
// tail one element at a time without fusing.
float emulate_avx2_sq_dist(const float* a, const float* b, size_t n) {
  // For n = 41 the first loop takes elements 0 to 31, the second 32 to 39, and the tail element
  // 40. The fused step rounds once where a separate multiply and add round twice, so replacing
  // std::fma would change low bits.
  float s[4][8] = {};
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (size_t k = 0; k < 4; ++k) {
      for (size_t l = 0; l < 8; ++l) {
        const float d = a[i + 8 * k + l] - b[i + 8 * k + l];
        s[k][l] = std::fma(d, d, s[k][l]);
      }
    }
  }
  for (; i + 8 <= n; i += 8) {
    for (size_t l = 0; l < 8; ++l) {
      const float d = a[i + l] - b[i + l];
      s[0][l] = std::fma(d, d, s[0][l]);
    }
  }
  float c[8];
  // Float addition is not associative: this grouping, and the halving after it, must stay as they
  // are for the exact comparison in the distance test to hold.
  for (size_t l = 0; l < 8; ++l) c[l] = (s[2][l] + s[3][l]) + (s[1][l] + s[0][l]);
  float x4[4];
  for (size_t l = 0; l < 4; ++l) x4[l] = c[l] + c[l + 4];
  const float x2[2] = {x4[0] + x4[2], x4[1] + x4[3]};
  float sum = x2[0] + x2[1];
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    const float sq = d * d;
    sum += sq;
  }
  return sum;
}

// Comparing addresses shows that repeated calls hand out the same table object, not merely an
// equal one.
TEST(Kernels, ActiveTableIsChosenOnceFromTheEnvironmentAndTheCpu) {
  const Kernels& first = active_kernels();
  EXPECT_EQ(&first, &active_kernels());
  // ctest runs these tests once per KORVANE_KERNELS value as well as without it.
  const char* request = std::getenv("KORVANE_KERNELS");
  EXPECT_EQ(&first, choose_kernels(request, cpu_features()).table);
  const Kernels* best = avx512_kernels() ? avx512_kernels() : avx2_kernels();
  // The best table is expected only when the variable is unset, because a request may select a
  // smaller one.
  if (request == nullptr) {
    EXPECT_STREQ(first.name, best ? best->name : "portable");
  }
}

// Feeds made-up CPU descriptions to choose_kernels, so the fallback rules are checked without
// needing a machine of each kind.
TEST(Kernels, KernelRequestsNeverExceedTheCpu) {
  CpuFeatures none, avx2, all;
  avx2.avx2 = true;
  all.avx2 = all.avx512 = all.avx512_vpopcntdq = true;
  CpuFeatures no_vpopcnt = all;  // AVX-512 without VPOPCNTDQ runs the AVX2 table only
  no_vpopcnt.avx512_vpopcntdq = false;
  const bool has_avx2 = avx2_kernels() != nullptr;
  const bool has_avx512 = avx512_kernels() != nullptr;
  struct Case {
    const char* request;
    const CpuFeatures* cpu;
    const char* table;
    const char* warning;  // empty: none
  };
  // The rows fix these rules: null and empty requests both pick the best table silently; a known
  // name beyond the CPU falls back to the best it can run, with a warning; any other text also
  // gets the best table with a different warning. Matching is exact, so upper case and a trailing
  // space count as unknown.
  const Case cases[] = {
      {nullptr, &none, "portable", ""},
      {"", &avx2, "avx2", ""},
      {nullptr, &all, "avx512", ""},
      {"portable", &all, "portable", ""},
      {"avx2", &all, "avx2", ""},
      {"avx512", &all, "avx512", ""},
      {"avx2", &avx2, "avx2", ""},
      {"avx512", &avx2,  "avx2",
       "KORVANE_KERNELS=avx512 asks for kernels this CPU cannot run; using the avx2 kernels"},
      {"avx512", &no_vpopcnt, "avx2",
       "KORVANE_KERNELS=avx512 asks for kernels this CPU cannot run; using the avx2 kernels"},
      {"avx2", &none, "portable",
       "KORVANE_KERNELS=avx2 asks for kernels this CPU cannot run; using the portable kernels"},
      {"AVX2", &all, "avx512",
       "KORVANE_KERNELS=\"AVX2\" is not one of portable, avx2, avx512; using the avx512 "
       "kernels"},
      {"sse", &avx2, "avx2",
       "KORVANE_KERNELS=\"sse\" is not one of portable, avx2, avx512; using the avx2 kernels"},
      {"portable ", &none, "portable",
       "KORVANE_KERNELS=\"portable \" is not one of portable, avx2, avx512; using the "
       "portable kernels"},
  };
  for (const Case& c : cases) {
    // A table is only handed out when this machine can run it, whatever the fake CPU says.
    if ((std::string(c.table) == "avx2" && !has_avx2) ||
        (std::string(c.table) == "avx512" && !has_avx512)) {
      continue;
    }
    const KernelChoice got = choose_kernels(c.request, *c.cpu);
    // Stops the test here because the next line dereferences the table.
    ASSERT_NE(got.table, nullptr);
    EXPECT_STREQ(got.table->name, c.table) << (c.request ? c.request : "(unset)");
    EXPECT_EQ(got.warning, c.warning) << (c.request ? c.request : "(unset)");
  }
}

// Two exact comparisons and one loose one: portable against a plain loop, each variant against the
// scalar replay, and each variant against a double sum.
TEST(Kernels, SqDistPortableIsSequentialAndAvx2FollowsItsDocumentedOrder) {
  std::mt19937 rng(7);
  // Mixed magnitudes make every summation order visible in the low bits.
  std::uniform_real_distribution<float> mag(-3.0f, 3.0f);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  bool any_difference = false;
  for (size_t n : kLengths) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      // The power of ten spreads values over roughly 0.001 to 1000 in scale, so small terms lose
      // different bits depending on what was summed before them.
      a[i] = u(rng) * std::pow(10.0f, mag(rng));
      b[i] = u(rng) * std::pow(10.0f, mag(rng));
    }
    float sequential = 0.0f;
    double exact = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const float d = a[i] - b[i];
      sequential += d * d;
      // The difference is taken in float as the kernels do and only the squaring and summing are
      // in double, so the tolerance below covers squaring and summation error, not subtraction
      // error.
      exact += static_cast<double>(d) * d;
    }
    const float portable = portable_kernels().sq_dist_f32(a.data(), b.data(), n);
    EXPECT_EQ(portable, sequential) << "n=" << n;
    const auto variants = available_variants();
    for (const Kernels* k : variants) {
      const float got = k->sq_dist_f32(a.data(), b.data(), n);
      // The same replay serves the AVX-512 table, whose single-pair entry is the AVX2 function.
      EXPECT_EQ(got, emulate_avx2_sq_dist(a.data(), b.data(), n)) << k->name << " n=" << n;
      // A relative bound works here because squares are never negative and so nothing cancels.
      EXPECT_NEAR(got, exact, exact * 1e-5) << k->name << " n=" << n;
      any_difference |= got != portable;
    }
  }
  // Guards the test itself: if no length told the two orders apart, the exact comparisons above
  // would prove little about order.
  if (avx2_kernels()) {
    EXPECT_TRUE(any_difference) << "test data too tame to see the order";
  }
}

// The batch entry must give, bit for bit, what the single-pair entry of the same table gives.
// Tables are not compared with portable here, since their summation orders differ.
TEST(Kernels, SqDistRowsEqualsOneCallPerRowAndAvx512EqualsAvx2) {
  std::mt19937 rng(29);
  std::uniform_real_distribution<float> mag(-3.0f, 3.0f);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<const Kernels*> all = available_variants();
  all.insert(all.begin(), &portable_kernels());
  for (size_t n : kLengths) {
    for (size_t n_rows : {1, 2, 7, 33}) {
      std::vector<float> q(n), rows(n_rows * n);
      for (float& v : q) v = u(rng) * std::pow(10.0f, mag(rng));
      for (float& v : rows) v = u(rng) * std::pow(10.0f, mag(rng));
      // Puts a NaN in the first element of row 2, so that row must come out NaN while its
      // neighbours stay unaffected, even where a kernel handles several rows together.
      if (n_rows > 3) rows[2 * n] = std::numeric_limits<float>::quiet_NaN();
      for (const Kernels* k : all) {
        // A squared distance is never negative, so an output the kernel failed to write shows up
        // as -1.
        std::vector<float> got(n_rows, -1.0f);
        k->sq_dist_f32_rows(q.data(), rows.data(), n_rows, n, got.data());
        for (size_t r = 0; r < n_rows; ++r) {
          // The AVX-512 table's single-pair kernel is the AVX2 one.
          const float want = k->sq_dist_f32(q.data(), rows.data() + r * n, n);
          // Bytes are compared because NaN is unequal to itself; EXPECT_EQ would fail on the
          // poisoned row even when the bits agree.
          ASSERT_EQ(0, std::memcmp(&want, &got[r], sizeof(float)))
              << k->name << " n=" << n << " row " << r;
        }
      }
    }
  }
  // Compares function pointers: sharing the function is what makes the two tables agree exactly.
  if (const Kernels* k = avx512_kernels()) {
    EXPECT_EQ(k->sq_dist_f32, avx2_kernels()->sq_dist_f32);
  }
}

TEST(Kernels, ByteDotRowsAreExactInEveryVariantAtTheExtremes) {
  std::mt19937 rng(31);
  // The query is kept within -63 to 63. Two adjacent products then reach at most 2 * 255 * 63 =
  // 32130, inside the int16 limit of 32767.
  std::uniform_int_distribution<int> qd(-63, 63);
  std::uniform_int_distribution<int> rd(0, 255);
  std::vector<const Kernels*> all = available_variants();
  all.insert(all.begin(), &portable_kernels());
  for (size_t n : kLengths) {
    for (size_t n_rows : {1, 3, 17}) {
      std::vector<int8_t> q(n);
      std::vector<uint8_t> rows(n_rows * n);
      for (int8_t& v : q) v = static_cast<int8_t>(qd(rng));
      for (uint8_t& v : rows) v = static_cast<uint8_t>(rd(rng));
      // Row 0 and the query at the magnitudes that would saturate a 16-bit pair sum if the
      // bounds were wider: every product 255 x -63, then 255 x 63.
      if (n_rows >= 3) {
        std::fill_n(rows.begin(), n, uint8_t{255});
        // Row 1 becomes all zeros, so its result must be 0 whatever the query holds; row 2 keeps
        // its random bytes.
        std::fill_n(rows.begin() + static_cast<ptrdiff_t>(n), n, uint8_t{0});
        std::fill(q.begin(), q.end(), int8_t{-63});
        // One element of opposite sign at the very end makes a dropped or repeated tail element
        // visible in row 0.
        q.back() = 63;
      }
      std::vector<int32_t> want(n_rows);
      for (size_t r = 0; r < n_rows; ++r) {
        int64_t sum = 0;
        for (size_t t = 0; t < n; ++t) sum += int64_t{q[t]} * int64_t{rows[r * n + t]};
        // The narrowing loses nothing: at the longest length the sum is at most 1536 * 255 * 63 =
        // 24675840.
        want[r] = static_cast<int32_t>(sum);
      }
      for (const Kernels* k : all) {
        std::vector<int32_t> got(n_rows, 12345);
        k->dot_i8_u8_rows(q.data(), rows.data(), n_rows, n, got.data());
        EXPECT_EQ(want, got) << k->name << " n=" << n << " rows=" << n_rows;
      }
    }
  }
}

TEST(Kernels, EstimateOnlyKernelsStayWithinRoundingOfTheExactValue) {
  // dot_panels and sq_dist_i8 may sum in any order, but callers bound their error by
  // (n + 2) u times the sum of magnitudes: check every variant against f64 with that bound.
  std::mt19937 rng(19);
  std::uniform_real_distribution<float> u(-50.0f, 50.0f);
  std::vector<const Kernels*> all = available_variants();
  all.insert(all.begin(), &portable_kernels());
  for (size_t dim : kLengths) {
    // 1, 3 and 5 panels: every tile width of the panel kernels.
    for (size_t k : {5, 37, 70}) {
      // 2^-24 is the unit roundoff of float, so at dim 1536 the allowed relative error is 1538 /
      // 2^24, about 0.00009.
      const double gamma = static_cast<double>(dim + 2) * 0x1p-24;
      const size_t n_panels = (k + kPanelWidth - 1) / kPanelWidth;
      // Lanes past the last centre stay zero, so the kernels can read whole panels without meeting
      // uninitialised values.
      std::vector<float> cents(k * dim), panels(n_panels * dim * kPanelWidth, 0.0f);
      for (size_t c = 0; c < k; ++c) {
        for (size_t t = 0; t < dim; ++t) {
          cents[c * dim + t] = u(rng);
          // The layout dot_panels reads: c / kPanelWidth picks the panel, t the group inside it,
          // and c % kPanelWidth the lane.
          const size_t at = ((c / kPanelWidth) * dim + t) * kPanelWidth + c % kPanelWidth;
          panels[at] = cents[c * dim + t];
        }
      }
      std::vector<float> rows(11 * dim);
      for (float& v : rows) v = u(rng);
      // dot_panels takes one pointer per row, so rows need not be adjacent in memory.
      std::vector<const float*> ptrs(11);
      for (size_t r = 0; r < 11; ++r) ptrs[r] = rows.data() + r * dim;
      std::vector<int8_t> q(dim);
      // Gives -127 to 127; the unmatched value -128 is left out.
      for (auto& b : q) b = static_cast<int8_t>(static_cast<int>(rng() % 255) - 127);
      const float step = 0.37f;
      for (const Kernels* kt : all) {
        std::vector<float> out(11 * n_panels * kPanelWidth);
        kt->dot_panels(ptrs.data(), 11, panels.data(), n_panels, dim, out.data(),
                       n_panels * kPanelWidth);
        for (size_t r = 0; r < 11; ++r) {
          // Stops at k, so the columns that belong to padding lanes are computed but not checked.
          for (size_t c = 0; c < k; ++c) {
            double exact = 0, mag = 0;
            for (size_t t = 0; t < dim; ++t) {
              exact += double(rows[r * dim + t]) * cents[c * dim + t];
              mag += std::fabs(double(rows[r * dim + t]) * cents[c * dim + t]);
            }
            // The bound uses the sum of magnitudes because products of mixed sign can cancel:
            // exact may be near zero while the rounding error is not.
            ASSERT_LE(std::fabs(out[r * n_panels * kPanelWidth + c] - exact), gamma * mag)
                << kt->name << " dim " << dim;
          }
        }
        double exact = 0;
        for (size_t t = 0; t < dim; ++t) {
          // The product with step is rounded to float as in the kernel, so that rounding is part
          // of the reference and not counted as error.
          const double d = double(static_cast<float>(q[t]) * step) - cents[t];
          exact += d * d;
        }
        const float got = kt->sq_dist_i8(q.data(), step, cents.data(), dim);
        // All terms are squares, so exact is itself the sum of magnitudes. The vector compared is
        // centre 0, the first dim floats of cents.
        EXPECT_LE(std::fabs(got - exact), gamma * exact)
            << kt->name << " dim " << dim;
      }
    }
  }
}

TEST(Kernels, CentreTermsAndThresholdSelectionEqualPortable) {
  // Pure element-wise arithmetic and comparisons: every variant must give the same bits and
  // the same ascending index lists, NaN entries never selected.
  std::mt19937 rng(23);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  const float inf = std::numeric_limits<float>::infinity();
  const Kernels& ref = portable_kernels();
  FOR_EACH_VARIANT(kt) {
    for (size_t k : kLengths) {
      std::vector<float> norms(k), dots(k);
      for (size_t c = 0; c < k; ++c) {
        norms[c] = std::fabs(u(rng)) * 10.0f;
        dots[c] = u(rng);
      }
      // centre_terms overwrites its dots argument, so each table needs its own copy of the input.
      std::vector<float> want = dots, got = dots;
      const float want_min = ref.centre_terms(norms.data(), want.data(), k);
      const float got_min = kt->centre_terms(norms.data(), got.data(), k);
      ASSERT_EQ(0, std::memcmp(want.data(), got.data(), k * sizeof(float))) << kt->name;
      ASSERT_EQ(want_min, got_min) << kt->name << " k " << k;
      // Checks the returned minimum against the written terms, independently of either table's own
      // tracking.
      ASSERT_EQ(want_min, *std::min_element(want.begin(), want.end()));

      std::vector<float> v = want;
      v[k / 2] = std::numeric_limits<float>::quiet_NaN();
      if (k > 3) v[3] = want[0];  // an entry equal to a limit below
      // Negative infinity selects nothing because the terms are finite, positive infinity selects
      // every entry but NaN, and want[0] tests that an entry equal to the limit is kept.
      for (float limit : {-inf, want[0], 0.0f, 50.0f, inf}) {
        std::vector<uint32_t> a(k, 0xFFFFFFFFu), b(k, 0xFFFFFFFFu);
        const size_t na = ref.select_not_above(v.data(), k, limit, a.data());
        const size_t nb = kt->select_not_above(v.data(), k, limit, b.data());
        ASSERT_EQ(na, nb) << kt->name << " k " << k << " limit " << limit;
        // Only the first na indices are compared; what a kernel leaves in the rest of the buffer
        // is not part of the contract.
        ASSERT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin())) << kt->name;
        size_t expect = 0;
        // The comparison adds 0 or 1 and is false for NaN, which gives a count that does not
        // depend on the kernels.
        for (size_t c = 0; c < k; ++c) expect += v[c] <= limit;
        ASSERT_EQ(na, expect);
      }
    }
  }
  // With k = 0 neither pointer is read, so null is acceptable, and the minimum of nothing is
  // infinity.
  EXPECT_EQ(ref.centre_terms(nullptr, nullptr, 0), inf);
}

// Rebuilds both integers of each element and multiplies them, sharing no popcount or table logic
// with the kernels it checks. Element 70 sits in word 1, bit 6 of each plane. The query always has
// four planes.
uint64_t element_dot(const uint64_t* q, const uint64_t* x, size_t n_bits, size_t wpp) {
  uint64_t total = 0;
  for (size_t e = 0; e < wpp * 64; ++e) {
    uint64_t xv = 0, qv = 0;
    for (size_t p = 0; p < n_bits; ++p) xv |= ((x[p * wpp + e / 64] >> (e % 64)) & 1) << p;
    for (size_t p = 0; p < 4; ++p) qv |= ((q[p * wpp + e / 64] >> (e % 64)) & 1) << p;
    total += xv * qv;
  }
  return total;
}

TEST(Kernels, BitplaneDotEqualsElementwiseProductSumInEveryVariant) {
  std::mt19937_64 rng(11);
  // The word counts lie on both sides of 4, 8 and 16, the numbers of 64-bit words in one, two and
  // four 256-bit registers.
  const size_t kWords[] = {1, 2, 3, 4, 7, 8, 9, 12, 15, 16, 17, 40};
  std::vector<const Kernels*> all = available_variants();
  all.insert(all.begin(), &portable_kernels());
  for (size_t n_bits = 1; n_bits <= 8; ++n_bits) {
    for (size_t wpp : kWords) {
      // Row counts cover the packed paths (several rows per register) and their tails.
      for (size_t n_rows : {1, 2, 3, 5, 9, 17}) {
        std::vector<uint64_t> q(4 * wpp), codes(n_rows * n_bits * wpp);
        for (auto& w : q) w = rng();
        for (auto& w : codes) w = rng();
        if (wpp == 3) std::fill(codes.begin(), codes.end(), ~uint64_t{0});  // all-ones rows
        std::vector<uint64_t> expected(n_rows);
        for (size_t r = 0; r < n_rows; ++r) {
          expected[r] = element_dot(q.data(), codes.data() + r * n_bits * wpp, n_bits, wpp);
        }
        for (const Kernels* k : all) {
          std::vector<uint64_t> got(n_rows, 12345);
          k->bitplane_dot_batch(q.data(), codes.data(), n_rows, n_bits, wpp, got.data());
          EXPECT_EQ(got, expected) << k->name << " bits=" << n_bits << " wpp=" << wpp;
          // The single-row entry is checked on row 0 against the same expected value as the batch
          // entry.
          EXPECT_EQ(k->bitplane_dot(q.data(), codes.data(), n_bits, wpp), expected[0])
              << k->name << " bits=" << n_bits << " wpp=" << wpp;
        }
      }
    }
  }
}

// The block layout scored by table lookups gives every row's exact dot product, in row
// order, and zero for the rows that pad the last block. All-ones rows against an all-15 query
// reach the largest sums (a plane longer than 256 bytes is summed in two runs).
TEST(Kernels, BlockDotsEqualElementwiseProductSumInEveryVariant) {
  std::mt19937_64 rng(12);
  const size_t kWords[] = {1, 2, 3, 4, 8, 12, 33, 40};
  // A table may leave its block kernels null, so those are filtered out; the reference functions
  // run on every machine regardless.
  std::vector<const Kernels*> with_blocks;
  for (const Kernels* k : available_variants()) {
    if (k->bitplane_dot_blocks != nullptr) with_blocks.push_back(k);
  }
  for (size_t n_bits = 1; n_bits <= 8; ++n_bits) {
    for (size_t wpp : kWords) {
      // Confirms the shape is one the kernels accept before any of them is called with it.
      ASSERT_TRUE(block_dot_fits(n_bits, wpp));
      for (size_t n_rows : {1, 31, 32, 33, 70}) {
        const size_t row_words = n_bits * wpp;
        std::vector<uint64_t> q(4 * wpp), codes(n_rows * row_words);
        for (auto& w : q) w = rng();
        for (auto& w : codes) w = rng();
        // 33 words make a plane of 264 bytes, past the 256-byte run. With every query code at 15,
        // each full nibble looks up 4 * 15 = 60, the largest table entry.
        if (wpp >= 33 && n_rows == 33) {
          std::fill(codes.begin(), codes.end(), ~uint64_t{0});
          std::fill(q.begin(), q.end(), ~uint64_t{0});
        }
        const size_t n_blocks = (n_rows + kCodeBlockRows - 1) / kCodeBlockRows;
        // Filled with a non-zero pattern so that padding rows score zero only if codes_to_blocks
        // really clears them.
        std::vector<uint8_t> blocks(n_blocks * block_bytes(row_words), 0xAB);
        codes_to_blocks(codes.data(), n_rows, row_words, blocks.data());
        // Sized to whole blocks, because the kernels write a result for padding rows as well;
        // those entries stay 0.
        std::vector<uint64_t> expected(n_blocks * kCodeBlockRows, 0);
        for (size_t r = 0; r < n_rows; ++r) {
          expected[r] = element_dot(q.data(), codes.data() + r * row_words, n_bits, wpp);
        }
        // 64 * wpp elements form 16 * wpp groups of four, each with 16 one-byte entries.
        std::vector<uint8_t> tables(256 * wpp);
        nibble_tables_reference(q.data(), wpp, tables.data());
        std::vector<uint64_t> got(expected.size(), 12345);
        bitplane_dot_blocks_reference(tables.data(), blocks.data(), n_blocks, n_bits, wpp,
                                      got.data());
        EXPECT_EQ(got, expected) << "reference bits=" << n_bits << " wpp=" << wpp;
        for (const Kernels* k : with_blocks) {
          std::vector<uint8_t> own(tables.size(), 0xCD);
          k->nibble_tables(q.data(), wpp, own.data());
          EXPECT_EQ(own, tables) << k->name << " wpp=" << wpp;
          // Clears the previous results, which would otherwise already equal the expected ones and
          // hide a kernel that writes nothing.
          std::fill(got.begin(), got.end(), 12345);
          k->bitplane_dot_blocks(own.data(), blocks.data(), n_blocks, n_bits, wpp, got.data());
          EXPECT_EQ(got, expected) << k->name << " bits=" << n_bits << " wpp=" << wpp
                                   << " rows=" << n_rows;
        }
      }
    }
  }
  // Shapes whose sums would not fit the kernels' 32-bit lanes are refused.
  EXPECT_FALSE(block_dot_fits(8, size_t{1} << 20));
  // Zero planes, nine planes and zero words are refused as well; the loops above show that 1 to 8
  // planes are accepted.
  EXPECT_FALSE(block_dot_fits(0, 2));
  EXPECT_FALSE(block_dot_fits(9, 2));
  EXPECT_FALSE(block_dot_fits(2, 0));
}

// Results are integers, so every variant must match portable exactly, whatever order or lane width
// it sums in.
TEST(Kernels, ByteKernelsMatchPortableIncludingExtremesAndLongRows) {
  std::mt19937 rng(3);
  std::vector<size_t> lengths(std::begin(kLengths), std::end(kLengths));
  lengths.push_back(140000);  // past the 32-bit lane flush interval of each variant
  FOR_EACH_VARIANT(k) {
    for (size_t n : lengths) {
      for (int pattern = 0; pattern < 3; ++pattern) {
        std::vector<uint8_t> a(n), b(n);
        std::vector<int16_t> p(n);
        for (size_t i = 0; i < n; ++i) {
          if (pattern == 0) {
            a[i] = static_cast<uint8_t>(rng());
            b[i] = static_cast<uint8_t>(rng());
            p[i] = static_cast<int16_t>(static_cast<int>(rng() % 256) - 128);
          } else {
            // Largest magnitudes: every lane accumulates its maximum.
            a[i] = pattern == 1 ? 255 : 0;
            b[i] = pattern == 1 ? 0 : 255;
            p[i] = pattern == 1 ? int16_t{32767} : int16_t{-32768};
          }
        }
        EXPECT_EQ(k->byte_sq_dist(a.data(), b.data(), n),
                  portable_kernels().byte_sq_dist(a.data(), b.data(), n))
            << k->name << " n=" << n;
        EXPECT_EQ(k->byte_dot_i16(a.data(), p.data(), n),
                  portable_kernels().byte_dot_i16(a.data(), p.data(), n))
            << k->name << " n=" << n;
      }
    }
  }
  // Worked by hand so that portable is not checked only against itself: 255 squared plus 3 squared
  // is 65034.
  EXPECT_EQ(portable_kernels().byte_sq_dist(std::vector<uint8_t>{0, 10}.data(),
                                            std::vector<uint8_t>{255, 7}.data(), 2),
            255u * 255u + 9u);
  const uint8_t bytes[3] = {0, 128, 255};
  const int16_t p[3] = {-32768, 5, 32767};
  // The byte 128 stands for zero and drops out, leaving 4194304 + 4161409 = 8355713.
  EXPECT_EQ(portable_kernels().byte_dot_i16(bytes, p, 3), 32768LL * 128 + 32767LL * 127);
}

}  // namespace
}  // namespace korvane::codec

namespace korvane::codec {
namespace {

// The query's 4-bit codes from every variant equal the portable planes and code sum, bit
// for bit, including the values where rounding decides (exact halves, the clamp edges, -0,
// NaN and the infinities).
TEST(Kernels, QuantizeCodesMatchesPortableOnEveryEdge) {
  const Kernels& portable = portable_kernels();
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> uni(-3.0f, 20.0f);
  const float specials[] = {0.0f, -0.0f, 0.5f, 1.5f, 14.5f, 15.0f, 15.5f, -1.0f, 1e30f,
                            -1e30f, std::nanf(""), INFINITY, -INFINITY, 0.49999997f,
                            7.5000005f};
  for (size_t words : {1u, 2u, 3u, 5u, 12u}) {
    // With 1e-9 any value above about 0.000000015 gives a quotient over 15, so the upper clamp
    // decides the code; 1.0 keeps exact halves such as 1.5 intact.
    for (float divisor : {1.0f, 0.37f, 1e-9f}) {
      std::vector<float> r(words * 64);
      for (size_t i = 0; i < r.size(); ++i) {
        r[i] = (i % 3 == 0) ? specials[i % std::size(specials)] : uni(rng);
      }
      std::vector<uint64_t> want(4 * words);
      const uint64_t want_sum = portable.quantize_codes(r.data(), words, 0.0f, divisor, want.data());
      // The planes hold each element's code: rebuild it and check the sum independently.
      uint64_t rebuilt = 0;
      for (size_t i = 0; i < r.size(); ++i) {
        uint32_t code = 0;
        // Bit p of an element's code is found in plane p, at word i / 64 and bit i % 64, and is
        // shifted back to its place.
        for (size_t p = 0; p < 4; ++p) code |= ((want[p * words + i / 64] >> (i % 64)) & 1u) << p;
        rebuilt += code;
      }
      EXPECT_EQ(rebuilt, want_sum);
      FOR_EACH_VARIANT(k) {
        SCOPED_TRACE(k->name);
        // Starting from all ones catches a kernel that ORs its bits into the output or leaves a
        // word unwritten.
        std::vector<uint64_t> got(4 * words, ~uint64_t{0});
        EXPECT_EQ(k->quantize_codes(r.data(), words, 0.0f, divisor, got.data()), want_sum);
        EXPECT_EQ(got, want);
      }
    }
  }
  // The documented rounding, element by element: halves go up, NaN and negatives to 0.
  std::vector<float> r(64, 0.0f);
  r[0] = 0.5f;
  r[1] = 0.49999997f;
  r[2] = std::nanf("");
  r[3] = -2.0f;
  r[4] = 99.0f;
  r[5] = 14.5f;
  std::vector<uint64_t> planes(4);
  const uint64_t sum = portable.quantize_codes(r.data(), 1, 0.0f, 1.0f, planes.data());
  // One word per plane is enough here, so plane p is simply planes[p] and i must stay below 64.
  auto code_of = [&](size_t i) {
    uint32_t c = 0;
    for (size_t p = 0; p < 4; ++p) c |= ((planes[p] >> i) & 1u) << p;
    return c;
  };
  EXPECT_EQ(code_of(0), 1u);
  EXPECT_EQ(code_of(1), 0u);
  EXPECT_EQ(code_of(2), 0u);
  EXPECT_EQ(code_of(3), 0u);
  EXPECT_EQ(code_of(4), 15u);
  EXPECT_EQ(code_of(5), 15u);
  // The codes are 1, 0, 0, 0, 15 and 15, and the other 58 elements are zero, so the sum is 31.
  EXPECT_EQ(sum, 31u);
}

}  // namespace
}  // namespace korvane::codec
