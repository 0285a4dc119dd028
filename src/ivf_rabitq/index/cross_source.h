// Per-id lookups across stacks of sources: the host keeps every vector column as a stack of
// segments, newest first, and the newest source that holds an id live speaks for it. Here:
// re-rank distances of ids to a few query vectors (distances_to_many, and the fills of the
// multi-column fusion) and metadata comparisons (meta_status_across, meta_status_columns).
//
// Every per-source batch holds that source's id map, delta and tombstone locks shared, in the
// state's lock order (ivf_index.h), for its whole duration: it sees one consistent view of
// the source, and writes to it wait until the batch ends. Parallel loops run on the calling
// thread's arena; no result depends on its size.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/ivf_index.h"
#include "ivf_rabitq/metadata/json_value.h"

namespace korvane::index {

// A distance batch of at least this many ids is split into chunks of kDistanceChunkIds on
// the data-parallel pool (when the caller allows parallelism).
inline constexpr size_t kDistanceParallelMinIds = 64;
inline constexpr size_t kDistanceChunkIds = 32;
// A metadata status batch of more than this many ids is split into chunks of
// kStatusChunkIds.
inline constexpr size_t kStatusParallelAboveIds = 255;
inline constexpr size_t kStatusChunkIds = 128;

using SourceState = std::shared_ptr<IvfIndex>;
using SourceHandle = std::shared_ptr<IndexHandle>;

// --- Sources and query batches ------------------------------------------------------------

// The current state of every source of a stack (index_for_read), in stack order, before any
// row is read. The first failure ends it: kState kIndexNotBuilt for a handle without an
// index, the reopen's error otherwise. May touch the disk.
[[nodiscard]] Result<std::vector<SourceState>> obtain_sources(std::span<const SourceHandle> stack);

// "queries must be whole {dim}-dim little-endian f32 vectors for sources of one dim, got
// {size_bytes} bytes", with the first source's dimension.
std::string query_batch_message(uint64_t dim, uint64_t size_bytes);

// The shape of a query batch against sources of dimensions `dims` (stack order): nothing to
// check without sources; otherwise every dimension equals the first, which is at least 1,
// and the batch is a non-empty run of whole float32 vectors of it. kInvalidInput
// query_batch_message otherwise.
[[nodiscard]] Status check_query_batch(std::span<const uint64_t> dims, uint64_t size_bytes);

// --- Distances ----------------------------------------------------------------------------

// Positions of the ids a batch answers (indices into the batch's ids, repeats allowed); an
// absent list means every id, in order.
using Positions = std::optional<std::span<const size_t>>;

// The smallest re-rank distance between each id's live row in `state` and any of `queries`
// (whole vectors of state.dim floats, finite), written to out[i]: for every id when
// `positions` is absent, else for ids[positions[i]] (out then has one entry per position).
// NaN when the state holds no live row for the id. Each query is prepared once.
// Errors: kInvalidInput query_batch_message when `queries` is not a non-empty run of whole
// vectors of state.dim.
[[nodiscard]] Status source_distances(const IvfIndex& state, std::span<const std::string> ids,
                                      Positions positions, std::span<const float> queries,
                                      bool parallel, std::span<float> out);

// source_distances over a stack: every entry starts pending with NaN; each source in order is
// asked for the entries still pending, and an entry that gets a number leaves the pending
// list. Without sources every entry keeps NaN. One result per id (absent `positions`) or
// per position. Errors: those of source_distances (for instance a source of another
// dimension).
[[nodiscard]] Result<std::vector<float>> stack_distances(std::span<const SourceState> stack,
                                                         std::span<const std::string> ids,
                                                         std::span<const float> queries,
                                                         bool parallel,
                                                         Positions positions = std::nullopt);

struct DistanceJob {
  std::span<const SourceHandle> sources;  // newest first
  std::span<const std::string> ids;
  std::span<const float> queries;  // checked with check_query_batch (and finite) by the caller
};

// The jobs one after another: obtain the job's sources, then stack_distances. The first
// failing job ends the run with its error; no partial result.
[[nodiscard]] Result<std::vector<std::vector<float>>> distances_to_many(
    std::span<const DistanceJob> jobs, bool parallel);

// --- Metadata status ----------------------------------------------------------------------

// One status byte per id: 0 no source decided, 1 same metadata, 2 different (or the given
// text is not JSON).
inline constexpr uint8_t kStatusUndecided = 0;
inline constexpr uint8_t kStatusSame = 1;
inline constexpr uint8_t kStatusDifferent = 2;

// The given metadata texts of one call, each with its canonical form computed at most once,
// and only when some source holds the row live. Shared by every source, stack and thread of
// the call: when several threads need one cell at once, one computes it and the others wait.
class MetaCells {
 public:
  // Borrows the texts, which must outlive the cells.
  explicit MetaCells(std::vector<std::string_view> texts);
  MetaCells(const MetaCells&) = delete;
  MetaCells& operator=(const MetaCells&) = delete;

  size_t size() const { return texts_.size(); }
  std::string_view text(size_t i) const { return texts_[i]; }
  // The canonical compact form of text i, or nullopt (the unparsable mark) when it is not
  // one JSON value. Computes the cell on first use. Thread-safe. The view lives as long as
  // the cells (and, when the text already was canonical, views the text itself).
  std::optional<std::string_view> canonical(size_t i) const;
  // How many cells were computed so far (for tests).
  size_t computed_count() const;

 private:
  struct Cell {
    std::atomic<uint8_t> state{0};  // 0 unset, 1 being computed, 2 ready
    bool parsable = false;
    bool is_text = false;   // the text is its own canonical form (the common case: no copy)
    std::string canonical;  // otherwise the canonical form
  };
  std::vector<std::string_view> texts_;
  std::unique_ptr<Cell[]> cells_;
};

// The relaxed equality of two JSON values, for main rows whose texts are rebuilt from the
// typed columns (integers come back as floats): numbers compare as doubles, arrays element
// by element, objects by key set and loosely equal values; anything else exactly.
bool loose_equal(const metadata::JsonValue& a, const metadata::JsonValue& b);

// The status of each entry in one source, written to out[i] (one entry per id, or per
// position): 0 when the source has no live row for the id, or stores "null" for it while the
// given text is not null; else 1 or 2. The cell of an entry is its id's index.
void source_meta_status(const IvfIndex& state, std::span<const std::string> ids,
                        Positions positions, const MetaCells& cells, bool parallel,
                        std::span<uint8_t> out);

// source_meta_status over a stack, newest first: an entry with status 1 or 2 is decided and
// leaves the pending list; 0 stays pending for the next source. One status per id (absent
// `positions`) or per position.
std::vector<uint8_t> stack_meta_status(std::span<const SourceState> stack,
                                       std::span<const std::string> ids, Positions positions,
                                       const MetaCells& cells, bool parallel);

// "{n_ids} ids but {n_metas} metadata" (kInvalidInput) when the counts differ.
[[nodiscard]] Status check_meta_count(size_t n_ids, size_t n_metas);

// The rows' texts of meta_status_columns: with ids, `joined` split at every "\n" (an empty
// piece counts), which must give exactly n_ids pieces (else check_meta_count's error); with
// no ids, no pieces at all. The pieces view `joined`.
[[nodiscard]] Result<std::vector<std::string_view>> split_meta_texts(size_t n_ids,
                                                                     std::string_view joined);

struct StatusColumn {
  std::span<const SourceHandle> sources;       // newest first
  std::optional<std::vector<size_t>> rows;  // positions to check; nullopt: every row
};

// kInvalidInput "a row index is out of range for {n_rows} ids" when some column lists a
// position not below n_rows.
[[nodiscard]] Status check_row_indices(std::span<const StatusColumn> columns, size_t n_rows);

// The statuses of `ids` against `metas` (one text per id) in one stack: obtain the sources,
// then stack_meta_status. Errors: check_meta_count's, and the first source that cannot be
// obtained.
[[nodiscard]] Result<std::vector<uint8_t>> meta_status_across(std::span<const SourceHandle> sources,
                                                              std::span<const std::string> ids,
                                                              std::span<const std::string> metas,
                                                              bool parallel);

// Several stacks over the same rows (`metas` one text per id; see split_meta_texts): per
// column the positions whose status is 2, in the order of the column's list (duplicates
// kept), or ascending for a column without a list. With `parallel` and more than one
// column, the columns run concurrently; every cell is still computed once. Errors: the
// argument checks above, then the first column (in column order) whose sources cannot be
// obtained.
[[nodiscard]] Result<std::vector<std::vector<uint64_t>>> meta_status_columns(
    std::span<const StatusColumn> columns, std::span<const std::string> ids,
    std::span<const std::string_view> metas, bool parallel);

}  // namespace korvane::index
