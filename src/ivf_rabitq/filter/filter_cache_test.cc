#include "ivf_rabitq/filter/filter_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ivf_rabitq/filter/filter_test_support.h"

namespace korvane::filter {
namespace {

using metadata::JsonValue;

// Compiles against an empty column list and counts the calls.
struct CountingCompiler {
  int calls = 0;
  Result<FilterPtr> get(FilterCache& cache, std::string_view text) {
    return cache.get_or_compile(text, [&] {
      ++calls;
      return compile_filter(text, CompileContext{});
    });
  }
};

TEST(FilterCache, SameTextIsCompiledOnceAndSharedUntilInvalidated) {
  FilterCache cache;
  CountingCompiler compiler;
  Result<FilterPtr> first = compiler.get(cache, R"({"a": 1})");
  Result<FilterPtr> again = compiler.get(cache, R"({"a": 1})");
  Result<FilterPtr> other_spelling = compiler.get(cache, R"({"a":1})");
  ASSERT_TRUE(first.ok() && again.ok() && other_spelling.ok());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_NE(first->get(), other_spelling->get());  // keys are exact texts
  EXPECT_EQ(compiler.calls, 2);
  EXPECT_EQ(cache.key_bytes(), 15u);

  const uint64_t generation = cache.generation();
  cache.invalidate();
  EXPECT_EQ(cache.generation(), generation + 1);
  EXPECT_EQ(cache.size(), 0u);
  Result<FilterPtr> after = compiler.get(cache, R"({"a": 1})");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(compiler.calls, 3);
  // The filter handed out before is still whole for the call that holds it.
  EXPECT_EQ((*first)->describe(), "MatchNone");
}

TEST(FilterCache, ErrorsAreReturnedAndNeverCached) {
  FilterCache cache;
  CountingCompiler compiler;
  for (int i = 0; i < 2; ++i) {
    Result<FilterPtr> r = compiler.get(cache, R"({"$or": []})");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "$or requires a non-empty array");
  }
  EXPECT_EQ(compiler.calls, 2);
  EXPECT_EQ(cache.size(), 0u);
}

TEST(FilterCache, SixtyFifthTextClearsTheCache) {
  FilterCache cache;
  CountingCompiler compiler;
  auto text = [](int i) { return "{\"f" + std::to_string(i) + "\": 1}"; };
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(compiler.get(cache, text(i)).ok());
  EXPECT_EQ(cache.size(), 64u);
  ASSERT_TRUE(compiler.get(cache, text(0)).ok());  // a hit does not count
  EXPECT_EQ(compiler.calls, 64);
  ASSERT_TRUE(compiler.get(cache, text(64)).ok());
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.key_bytes(), text(64).size());
  ASSERT_TRUE(compiler.get(cache, text(0)).ok());
  EXPECT_EQ(compiler.calls, 66);
}

TEST(FilterCache, TextLengthsBeyondSixtyFourMebibytesClearTheCache) {
  // Texts padded with spaces, which the reader skips: {"a": 1} + n spaces.
  auto padded = [](size_t size) {
    std::string text = R"({"a": 1})";
    text.resize(size, ' ');
    return text;
  };
  CountingCompiler compiler;
  {
    FilterCache cache;
    const std::string big = padded(FilterCache::kMaxKeyBytes - 100);
    ASSERT_TRUE(compiler.get(cache, big).ok());
    ASSERT_TRUE(compiler.get(cache, padded(100)).ok());
    EXPECT_EQ(cache.size(), 2u);  // exactly at the limit is allowed
    EXPECT_EQ(cache.key_bytes(), FilterCache::kMaxKeyBytes);
    ASSERT_TRUE(compiler.get(cache, padded(101)).ok());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.key_bytes(), 101u);
  }
  // A single text over the limit still goes into an empty cache.
  FilterCache empty;
  ASSERT_TRUE(compiler.get(empty, padded(FilterCache::kMaxKeyBytes + 1)).ok());
  EXPECT_EQ(empty.size(), 1u);
}

TEST(FilterCache, FilterCompiledWhileAnAddInternedIsReturnedButNotKept) {
  FilterCache cache;
  CountingCompiler compiler;
  Result<FilterPtr> r = cache.get_or_compile(R"({"a": 1})", [&] {
    ++compiler.calls;
    cache.invalidate();  // an add interned a key between lookup and insertion
    return compile_filter(R"({"a": 1})", CompileContext{});
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(cache.size(), 0u);
  ASSERT_TRUE(compiler.get(cache, R"({"a": 1})").ok());
  EXPECT_EQ(compiler.calls, 2);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(FilterCache, StringThatArrivesWithAnAddIsFoundAfterInvalidation) {
  // The index's protocol: compile against the current extended list; an add that changes a
  // dictionary or the column list invalidates the cache.
  const std::vector<JsonValue> main_rows = {
      *metadata::parse_json(R"({"color": "red"})"),
      *metadata::parse_json(R"({"color": "blue"})"),
  };
  const metadata::FieldSet skip_fields;
  test_support::SegmentColumns segment(main_rows, {}, &skip_fields, true);
  FilterCache cache;
  auto compile = [&](std::string_view text) {
    return cache.get_or_compile(text, [&] { return compile_filter(text, segment.context()); });
  };
  const std::string_view green = R"({"color": "green"})";
  Result<FilterPtr> before = compile(green);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(test_support::matching_slots(**before, segment.view(), segment.row_count()),
            std::vector<uint64_t>{});

  // An add whose codes all exist leaves the cache alone.
  ASSERT_FALSE(segment.add(*metadata::parse_json(R"({"color": "red"})")));
  EXPECT_EQ(cache.size(), 1u);

  ASSERT_TRUE(segment.add(*metadata::parse_json(R"({"color": "green"})")));
  cache.invalidate();
  Result<FilterPtr> after = compile(green);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(test_support::matching_slots(**after, segment.view(), segment.row_count()),
            std::vector<uint64_t>{3});
}

TEST(FilterCache, ConcurrentCompilesAndInvalidationsHandOutWorkingFilters) {
  FilterCache cache;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t == 0 && i % 50 == 0) cache.invalidate();
        const std::string text = "{\"f\": {\"$exists\": " + std::to_string(i % 70 == 0) + "}}";
        Result<FilterPtr> r =
            cache.get_or_compile(text, [&] { return compile_filter(text, CompileContext{}); });
        // f has no column: $exists 0 matches every row, $exists 1 none.
        if (!r.ok() || (*r)->describe() != (i % 70 == 0 ? "MatchNone" : "MatchAll")) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(cache.size(), 2u);
}

}  // namespace
}  // namespace korvane::filter
