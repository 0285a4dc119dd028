#include "ivf_rabitq_py/json_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ivf_rabitq/base/cpu_features.h"

namespace korvane::py {
namespace {

// The scan written the slowest, most obvious way: one byte per step.
JsonScanResult walk_bytes(const std::string& s, uint8_t state) {
  JsonScanResult r;
  state = (state & 1) ? (state & 3) : 0;
  for (unsigned char c : s) {
    if (state == 3) {
      state = 1;
    } else if (state == 1) {
      if (c == '"') state = 0;
      if (c == '\\') state = 3;
    } else if (c == '"') {
      state = 1;
    } else if (c == ',') {
      ++r.commas;
    } else if (c == ':') {
      ++r.colons;
    } else if (c == '[' || c == '{') {
      ++r.openers;
    }
  }
  r.state = state;
  return r;
}

// Scans a heap copy sized exactly to the text, so a read past the end shows under ASan.
JsonScanResult run(const JsonScanKernels& k, const std::string& s, uint8_t state) {
  std::vector<uint8_t> bytes(s.begin(), s.end());
  return k.scan(bytes.data(), bytes.size(), state);
}

std::string describe(const JsonScanResult& r) {
  std::string out = "(";
  out += std::to_string(r.commas);
  out += ", ";
  out += std::to_string(r.openers);
  out += ", ";
  out += std::to_string(r.colons);
  out += ", state ";
  out += std::to_string(r.state);
  out += ")";
  return out;
}

void expect_same(const JsonScanResult& got, const JsonScanResult& want, const std::string& what) {
  EXPECT_EQ(describe(got), describe(want)) << what;
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
    }
  }
  return out;
}

// JSON-ish noise heavy in the bytes that matter: quotes, runs of backslashes, structure,
// multi-byte UTF-8 and the zero byte (which the vector scan also uses as padding).
std::string random_jsonish(std::mt19937_64& rng, size_t len) {
  static const char kAlphabet[] = {'"', '"', '"', '\\', ',', ',', ':', '[', '{', ']', '}',
                                   'a', '1', ' ', '\0', '\xff', '\xe2', '\x80', '\x9c'};
  std::string s;
  while (s.size() < len) {
    const uint64_t pick = rng() % 8;
    if (pick == 0) {
      s.append(1 + rng() % 9, '\\');  // runs of either parity
    } else {
      s += kAlphabet[rng() % sizeof kAlphabet];
    }
  }
  s.resize(len);
  return s;
}

const size_t kLengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1536};
const uint8_t kStates[] = {0, 1, 2, 3};

class JsonScanVariant : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string name = GetParam();
    if (name == "portable") {
      kernels_ = &json_scan_portable_kernels();
    } else if (name == "avx2") {
      if (!cpu_features().avx2 || !cpu_features().pclmul || json_scan_avx2_kernels() == nullptr) {
        GTEST_SKIP() << "no AVX2 + PCLMUL here";
      }
      kernels_ = json_scan_avx2_kernels();
    }
    ASSERT_NE(kernels_, nullptr);
  }
  const JsonScanKernels& k() const { return *kernels_; }

 private:
  const JsonScanKernels* kernels_ = nullptr;
};

TEST_P(JsonScanVariant, CountsOnlyOutsideStrings) {
  struct Case {
    std::string text;
    uint8_t state;
    JsonScanResult want;
  };
  const Case cases[] = {
      {"[1, [2, 3], {}]", 0, {3, 3, 0, 0}},
      {R"({"a": 1, "b": [2, 3]})", 0, {2, 2, 2, 0}},
      {R"(["x,y:{", 1])", 0, {1, 1, 0, 0}},
      {R"(["a\",b", 1])", 0, {1, 1, 0, 0}},
      {R"(["a\\", 1])", 0, {1, 1, 0, 0}},   // an escaped backslash does not escape the quote
      {R"(["a\\\", 1])", 0, {0, 1, 0, 1}},  // three: the quote is escaped, the string goes on
      {R"(["ab)", 0, {0, 1, 0, 1}},
      {R"(c", 2])", 1, {1, 0, 0, 0}},
      {"\"ab\\", 0, {0, 0, 0, 3}},
      {"\",[", 3, {0, 0, 0, 1}},  // the escaped quote does not end the string
      {"", 3, {0, 0, 0, 3}},
      {"", 2, {0, 0, 0, 0}},
      {",", 2, {1, 0, 0, 0}},            // 2 reads as outside a string
      {"\\\",", 0, {0, 0, 0, 1}},        // outside a string a backslash escapes nothing
      {"\\\\\\\",x\",", 0, {1, 0, 0, 0}},  // ... however long the run
      {"]},}", 0, {1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    expect_same(run(k(), c.text, c.state), c.want, printable(c.text));
  }
}

TEST_P(JsonScanVariant, MatchesByteWalkOnRandomInputFromEveryState) {
  std::mt19937_64 rng(0x5eed);
  for (size_t len : kLengths) {
    for (int round = 0; round < 40; ++round) {
      const std::string s = random_jsonish(rng, len);
      for (uint8_t state : kStates) {
        expect_same(run(k(), s, state), walk_bytes(s, state),
                    "len " + std::to_string(len) + " state " + std::to_string(state) + ": " +
                        printable(s));
      }
    }
  }
}

// Backslash runs of every length ending at every offset around a block boundary, with a quote
// or another byte after them, inside and outside a string: the escape must carry across the
// boundary inside a string and be ignored outside one.
TEST_P(JsonScanVariant, BackslashRunsAcrossBlockBoundaries) {
  for (const char* lead : {"\"", ""}) {
    for (size_t run_len = 1; run_len <= 70; ++run_len) {
      for (size_t end = 56; end <= 136; ++end) {
        if (end < run_len + 1) continue;
        for (const char* after : {"\",:[", ",\",", "x\"{"}) {
          std::string s = lead;
          s.append(end - run_len - s.size(), 'a');
          s.append(run_len, '\\');
          s += after;
          s += "\",{";
          for (uint8_t state : {uint8_t{0}, uint8_t{3}}) {
            const JsonScanResult want = walk_bytes(s, state);
            ASSERT_EQ(describe(run(k(), s, state)), describe(want))
                << "run " << run_len << " ending at " << end << " state " << int{state} << ": "
                << printable(s);
          }
        }
      }
    }
  }
}

TEST_P(JsonScanVariant, PiecesScannedInTurnEqualTheWhole) {
  std::mt19937_64 rng(77);
  for (int round = 0; round < 30; ++round) {
    const std::string s = random_jsonish(rng, 300 + rng() % 300);
    const JsonScanResult whole = walk_bytes(s, 0);
    for (size_t cut = 0; cut <= s.size(); cut += 1 + rng() % 13) {
      const JsonScanResult a = run(k(), s.substr(0, cut), 0);
      const JsonScanResult b = run(k(), s.substr(cut), a.state);
      const JsonScanResult sum{a.commas + b.commas, a.openers + b.openers, a.colons + b.colons,
                               b.state};
      expect_same(sum, whole, "cut " + std::to_string(cut) + ": " + printable(s));
    }
  }
}

// Bytes just past `len` must not leak into the result: the text sits inside a buffer whose
// following bytes would change every count and the state, at every alignment.
TEST_P(JsonScanVariant, IgnoresBytesPastTheEndAtEveryAlignment) {
  const std::string text = R"({"k": ["v\\", 1, {"w": "x\"y"}], "z": 2})";
  const std::string trap = "\"\\,:[{,,,,";
  for (size_t offset = 0; offset < 64; ++offset) {
    for (size_t len = 0; len <= text.size(); ++len) {
      std::vector<uint8_t> buf(offset + len + trap.size() + 64, 'a');
      std::memcpy(buf.data() + offset, text.data(), len);
      std::memcpy(buf.data() + offset + len, trap.data(), trap.size());
      expect_same(k().scan(buf.data() + offset, len, 0), walk_bytes(text.substr(0, len), 0),
                  "offset " + std::to_string(offset) + " len " + std::to_string(len));
    }
  }
}

TEST_P(JsonScanVariant, LongInputsCountEveryByte) {
  struct Case {
    std::string unit;
    size_t repeats;
  };
  const Case cases[] = {
      {"1,", 50000},                      // structure-heavy
      {"{\"k\":[1,2]},", 9000},           // mixed
      {"\"abcdefgh\\\"ijklmnop\",", 7000},  // string-heavy with escapes
      {",", 1536},
  };
  for (const Case& c : cases) {
    std::string s;
    for (size_t i = 0; i < c.repeats; ++i) s += c.unit;
    expect_same(run(k(), s, 0), walk_bytes(s, 0), printable(c.unit));
  }
  // One string opened at the start swallows everything after it.
  const std::string open = "\"" + std::string(100000, ',');
  expect_same(run(k(), open, 0), {0, 0, 0, 1}, "open string");
}

INSTANTIATE_TEST_SUITE_P(Variants, JsonScanVariant, ::testing::Values("portable", "avx2"),
                         [](const auto& info) { return std::string(info.param); });

TEST(JsonScanDispatch, SelectsTheWidestVariantThisCpuRuns) {
  const JsonScanKernels& selected = json_scan_selected_kernels();
#if defined(KORVANE_PORTABLE_ONLY)
  EXPECT_STREQ(selected.name, "portable");
#else
  const bool has_avx2 = json_scan_avx2_kernels() != nullptr && cpu_features().avx2 &&
                        cpu_features().pclmul;
  EXPECT_STREQ(selected.name, has_avx2 ? "avx2" : "portable");
#endif
  const std::string s = R"({"a": [1, "b,:["], "c": {}})";
  std::vector<uint8_t> bytes(s.begin(), s.end());
  expect_same(scan_json_bytes(bytes.data(), bytes.size(), 0), walk_bytes(s, 0), s);
  expect_same(scan_json_bytes(nullptr, 0, 1), {0, 0, 0, 1}, "empty");
}

}  // namespace
}  // namespace korvane::py
