// Shared by the whole-directory fuzz targets: a small but complete segment built once per
// process through the real build and write path (main rows with metadata columns, texts and
// sparse pairs; a checkpointed delta with tombstones and a column only the delta rows have;
// a few logged ops in wal.bin), kept as file name -> bytes, plus a scratch directory to
// write mutated copies into and the reads run on every opened state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/index/maintenance/build_index.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq/metadata/metadata_store.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::fuzz {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::vector<uint8_t>>;

inline constexpr uint64_t kDim = 6;

[[noreturn]] inline void die(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz fixture: %s %s\n", what, detail.c_str());
  std::abort();
}

// With KORVANE_FUZZ_VERBOSE set, prints how each case's open ended (for checking seeds).
inline void report_open(const Result<std::shared_ptr<index::IvfIndex>>& opened) {
  static const bool verbose = std::getenv("KORVANE_FUZZ_VERBOSE") != nullptr;
  if (!verbose) return;
  std::fprintf(stderr, "open: %s\n", opened.ok() ? "ok" : opened.error().message().c_str());
}

// A fresh directory under $TMPDIR (or /tmp), removed when the process exits normally.
inline const fs::path& scratch_root() {
  static const fs::path root = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-fuzz-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) die("mkdtemp failed");
    static struct Cleanup {
      fs::path p;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(p, ec);
      }
    } cleanup{templ};
    return fs::path(templ);
  }();
  return root;
}

inline std::vector<float> row_vector(uint64_t i) {
  std::vector<float> v(kDim);
  for (uint64_t j = 0; j < kDim; ++j) {
    v[j] = static_cast<float>((i % 3) * 8.0 - 8.0) + static_cast<float>((i * 7 + j * 3) % 11) / 4;
  }
  return v;
}

inline metadata::JsonValue json(const std::string& text) {
  Result<metadata::JsonValue> parsed = metadata::parse_json(text);
  if (!parsed.ok()) die("bad fixture json", text);
  return *parsed;
}

inline Files read_dir(const fs::path& dir) {
  Files files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().filename().string()] =
        std::vector<uint8_t>{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  return files;
}

// The ids the built segment holds live at the end, and those that were deleted.
inline const std::vector<std::string>& base_live_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 24; ++i) {
      if (i != 1 && i != 5 && i != 9) out.push_back("r" + std::to_string(i));
    }
    out.insert(out.end(), {"d0", "d2", "d3", "w0", "w1"});
    return out;
  }();
  return ids;
}

// Builds the segment once: 24 main rows in 3 clusters; then d0..d3 added (d0 with a key no
// main row has), r1, r5 deleted and r7 upserted, all checkpointed into delta.bin and
// deleted.bin; then w0, w1 added and d1, r9 deleted in wal.bin only.
inline const Files& base_segment() {
  static const Files files = [] {
    platform::FileSystem& pfs = platform::default_file_system();
    const fs::path dir = scratch_root() / "base";
    index::IndexHandle::Options options;
    options.dim = kDim;
    auto created = index::IndexHandle::create(pfs, dir, options);
    if (!created.ok()) die("create", created.error().message());
    std::shared_ptr<index::IndexHandle> handle = *created;

    const uint64_t n = 24;
    std::vector<float> vectors;
    std::vector<std::string> ids;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::vector<storage::SparseTerm>> sparse;
    const char* colors[] = {"red", "green", "blue"};
    for (uint64_t i = 0; i < n; ++i) {
      std::vector<float> v = row_vector(i);
      vectors.insert(vectors.end(), v.begin(), v.end());
      ids.push_back("r" + std::to_string(i));
      if (i % 5 == 4) {
        texts.push_back(std::nullopt);
      } else {
        texts.push_back("{\"color\":\"" + std::string(colors[i % 3]) + "\",\"n\":" +
                        std::to_string(i) + (i % 2 ? ",\"tags\":[1,\"x\"]" : "") + "}");
      }
      std::vector<storage::SparseTerm> terms;
      if (i % 3 != 2) terms = {{static_cast<uint32_t>(i % 4), 0.5f}, {7u, 1.0f + i}};
      sparse.push_back(terms);
    }
    index::BuildRequest req;
    req.vectors = vectors;
    req.n = n;
    req.ids = ids;
    req.metadata_texts = texts;
    req.sparse = sparse;
    req.n_clusters = 3;
    req.seed = 7;
    if (auto err = index::build_index(*handle, req)) die("build", err->error.message());

    auto add = [&](const std::string& id, uint64_t row, const std::string& meta,
                   std::vector<storage::SparseTerm> terms) {
      Status s = index::add(*handle, id, row_vector(row), json(meta), terms);
      if (!s.ok()) die("add", s.error().message());
    };
    auto del = [&](const std::string& id) {
      Result<bool> r = index::remove(*handle, id);
      if (!r.ok() || !*r) die("delete", id);
    };
    add("d0", 30, "{\"color\":\"red\",\"extra\":1.5}", {{3u, 2.0f}});
    add("d1", 31, "null", {});
    add("d2", 32, "{\"n\":\"text\"}", {{9u, 0.25f}, {1u, 1.0f}});
    add("d3", 33, "{\"color\":\"violet\",\"n\":2}", {});
    del("r1");
    del("r5");
    add("r7", 34, "{\"color\":\"green\"}", {{7u, 3.0f}});
    if (Status s = index::flush(*handle); !s.ok()) die("flush", s.error().message());
    add("w0", 35, "{\"w\":true}", {{2u, 0.5f}});
    add("w1", 36, "[1,2]", {});
    del("d1");
    del("r9");
    handle.reset();
    Files out = read_dir(dir);
    for (const char* must : {"manifest.bin", "delta.bin", "deleted.bin", "wal.bin", "crcs.bin"}) {
      if (!out.count(must)) die("fixture lacks", must);
    }
    return out;
  }();
  return files;
}

// Writes `files` into a fresh scratch directory and returns its path. Names are plain file
// names chosen by the caller; a name mapped to nullopt becomes a directory.
using ScratchFiles = std::map<std::string, std::optional<std::vector<uint8_t>>>;
inline fs::path write_scratch(const ScratchFiles& files) {
  const fs::path dir = scratch_root() / "case";
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!fs::create_directory(dir, ec)) die("scratch dir", ec.message());
  for (const auto& [name, bytes] : files) {
    if (!bytes) {
      fs::create_directory(dir / name, ec);
      continue;
    }
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()),
              static_cast<std::streamsize>(bytes->size()));
    if (!out.good()) die("write", name);
  }
  return dir;
}

// The reads every opened state must survive: counts, a dense search (probe and exact), id
// lookups and metadata texts. A hit on a tombstoned slot, or a slot past the last row, is a
// fault and aborts.
inline void exercise(const index::IvfIndex& state, const std::vector<std::string>& probe_ids) {
  const uint64_t main = state.main_count;
  const uint64_t delta = state.delta_count();
  const uint64_t dead = state.deleted_count();
  if (dead > main + delta) die("more tombstones than rows");
  auto check_hits = [&](const Result<std::vector<index::SearchHit>>& hits) {
    if (!hits.ok()) return;
    ReaderLock lock(state.tombstones_mu);
    for (const index::SearchHit& h : *hits) {
      if (h.slot >= main + delta) die("hit past the last row");
      if (state.tombstones.contains(h.slot)) die("hit on a tombstoned slot");
    }
    (void)index::slot_ids(state, *hits);
  };
  std::vector<float> query(state.dim, 0.5f);
  index::DenseSearchOptions options;
  options.k = 5;
  options.nprobe = 2;
  options.ensure_target_k = true;
  check_hits(index::dense_search(state, query, options));
  check_hits(index::exact_search(state, query, 4, nullptr));
  for (const std::string& id : probe_ids) {
    std::optional<index::Slot> slot = index::lookup_slot(state, id);
    if (!slot) continue;
    if (*slot >= main + delta) die("lookup past the last row");
    (void)index::slot_id(state, *slot);
    ReaderLock lock(state.delta_mu);
    metadata::MetaReadContext ctx;
    ctx.main = &state.main_meta;
    ctx.reverse = state.main_reverse_dictionaries();
    ctx.delta_texts = state.delta.meta_texts;
    ctx.delta_count = state.delta.count();
    (void)metadata::meta_text(ctx, *slot);
  }
}

// Reads a fuzz input front to back; past its end integer reads yield zero and byte reads come
// back short, so a target can decode any byte string without length checks of its own.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
    return v;
  }
  uint64_t u64() { return u32() | (static_cast<uint64_t>(u32()) << 32); }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min<size_t>(n, static_cast<size_t>(end_ - p_));
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace korvane::fuzz
