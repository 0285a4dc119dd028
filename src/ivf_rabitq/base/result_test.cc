/*
 * Checks the error types and their propagation macros, then the string helpers and the
 * deterministic hashes. Two small functions form a call chain for the macro test; the other tests
 * call the code directly. Expected messages and hash values are literals, so a change of wording
 * or of a generated sequence fails here.
 */
#include "ivf_rabitq/base/result.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "ivf_rabitq/base/hash.h"
#include "ivf_rabitq/base/strings.h"

namespace korvane {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return Error::invalid_input("must be positive");
  return v;
}

Status twice_positive(int v, int* out) {
  // On failure this returns the Error, converted implicitly to Status, before *out is written.
  KORVANE_ASSIGN_OR_RETURN(int x, parse_positive(v));
  *out = 2 * x;
  return Status();
}

TEST(Result, PropagatesErrorsThroughMacros) {
  int out = 0;
  EXPECT_TRUE(twice_positive(4, &out).ok());
  EXPECT_EQ(out, 8);
  // -1 is rejected in parse_positive, so out still holds 8 afterwards.
  Status st = twice_positive(-1, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidInput);
  EXPECT_EQ(st.error().message(), "must be positive");
}

TEST(Result, RendersOsErrorsWithCode) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  // ENOENT alone maps to kNotFound; other codes become kIo.
  EXPECT_EQ(Error::from_errno(EIO).kind(), ErrorKind::kIo);
}

TEST(Result, CorruptOwnsTheDamagedIndexWording) {
  Error named = Error::corrupt("codes.bin", "is 40 bytes, expected 48");
  EXPECT_EQ(named.kind(), ErrorKind::kInvalidData);
  EXPECT_EQ(named.message(), "corrupt index: codes.bin is 40 bytes, expected 48");
  EXPECT_EQ(Error::corrupt({}, "bad manifest header (missing magic)").message(),
            "corrupt index: bad manifest header (missing magic)");
  // An unreadable file keeps the kind and code of the read's failure.
  Error unreadable = Error::corrupt_unreadable("wal.bin", "exists but is unreadable",
                                               Error::from_errno(EACCES));
  EXPECT_EQ(unreadable.message(), "corrupt index: wal.bin exists but is unreadable");
  // EACCES gives the cause kind kIo, which replaces the kInvalidData that corrupt() would set.
  EXPECT_EQ(unreadable.kind(), ErrorKind::kIo);
  EXPECT_EQ(unreadable.os_code(), EACCES);
}

TEST(Result, OriginAndIoConversionKeepTheRest) {
  Error e = Error::from_errno(EACCES, "lock");
  EXPECT_EQ(e.origin(), ErrorOrigin::kOperation);
  // with_origin works only on an rvalue, so a copy is tagged and e stays intact for the
  // comparisons below.
  Error tagged = Error(e).with_origin(ErrorOrigin::kAccess);
  EXPECT_EQ(tagged.origin(), ErrorOrigin::kAccess);
  EXPECT_EQ(tagged.message(), e.message());
  EXPECT_EQ(tagged.os_code(), EACCES);
  Error io = Error::state("index not built/opened").with_origin(ErrorOrigin::kAccess).as_io();
  EXPECT_EQ(io.kind(), ErrorKind::kIo);
  EXPECT_EQ(io.origin(), ErrorOrigin::kAccess);
  EXPECT_EQ(io.message(), "index not built/opened");
}

TEST(Strings, StrCatAndHex) {
  // The largest uint64_t has 20 digits, which fits the 24-byte buffer in append_one.
  EXPECT_EQ(str_cat("a", 1, '-', uint64_t{18446744073709551615ULL}, std::string("z")),
            "a1-18446744073709551615z");
  EXPECT_EQ(hex8(0xabc), "00000abc");
}

TEST(Hash, Fnv1aKnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(Hash, XorShiftSequence) {
  // The seed must be nonzero: from state 0 every shift and xor yields 0 again.
  XorShift64 rng(1);
  // x=1: x^=x<<13 -> 0x2001; x^=x>>7 -> 0x2041; x^=x<<17 -> 0x40822041.
  EXPECT_EQ(rng.next(), 0x40822041ULL);
}

}  // namespace
}  // namespace korvane
