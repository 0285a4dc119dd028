// Fuzzes the JSON reader and the canonical writer with arbitrary bytes: the tree reader,
// the tree-less canonicaliser and the validator must agree on every input; canonical text
// must be a fixed point that reads back to the same value; typed dictionary keys of the
// top-level members must decode to the values they came from.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "ivf_rabitq/metadata/columns.h"
#include "ivf_rabitq/metadata/json_value.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_reader_fuzz: %s\n", what);
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace korvane::metadata;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  korvane::Result<JsonValue> tree = parse_json(text);
  korvane::Result<std::string> direct = canonicalize_json(text);
  check(tree.ok() == direct.ok(), "tree reader and canonicaliser disagree on validity");
  check(is_valid_json(text) == tree.ok(), "validator disagrees with the reader");
  if (!tree.ok()) {
    check(tree.error().message() == direct.error().message(), "error messages differ");
    check(tree.error().message().find(" at line ") != std::string::npos,
          "error message lacks its position");
    return 0;
  }
  std::string canon = canonical_json(*tree);
  check(canon == *direct, "tree and direct canonical texts differ");
  check(canon.find('\n') == std::string::npos, "canonical text holds a raw newline");
  korvane::Result<std::string> again = canonicalize_json(canon);
  check(again.ok() && *again == canon, "canonical text is not a fixed point");
  korvane::Result<JsonValue> reread = parse_json(canon);
  check(reread.ok() && *reread == *tree, "canonical text reads back to another value");
  if (tree->is_object()) {
    for (const JsonValue::Member& m : tree->as_object()) {
      if (m.second.is_string()) continue;  // strings may start with a type prefix
      check(decode_dictionary_key(dictionary_key(m.second, true), true) == m.second,
            "typed key does not decode to its value");
    }
  }
  return 0;
}
