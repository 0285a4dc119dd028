// The `build` call of a handle.
//
// Invariants:
//  1. Building over an existing index never touches the live directory before publish: the
//     new version is written completely into D.compacting (generation = live + 1) and then
//     swapped in (publish.h), so a crash leaves the old or the new version.
//  2. A first build writes in place: until its manifest.bin is written last, the directory
//     is no index, and the next constructor or build starts over.
#include "ivf_rabitq/index/maintenance/build_index.h"

#include <algorithm>
#include <memory>

#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/metadata/derive_columns.h"
#include "ivf_rabitq/storage/manifest.h"

namespace korvane::index {

using platform::FileSystem;
using platform::Path;

std::optional<BuildError> build_index(IndexHandle& handle, const BuildRequest& req,
                                      const RetrySleep& sleep) {
  FileSystem& fs = handle.fs();
  const Path& live = handle.path();
  auto failed = [](BuildError::Step step, Error error) {
    return std::optional<BuildError>(BuildError{step, std::move(error)});
  };

  // 4. The exclusive lock for the whole call; it is released when `lock` goes, on every
  // return path, before the caller raises anything.
  Result<std::unique_ptr<platform::LockFile>> lock = open_lock_file(fs, live);
  if (!lock.ok()) return failed(BuildError::Step::kLock, std::move(lock).error());
  if (Status locked = (*lock)->lock_exclusive(); !locked.ok()) {
    return failed(BuildError::Step::kLock, std::move(locked).error());
  }

  // 5. An existing index (after settling a swap that a crash interrupted, so that a
  // half-swapped directory is not mistaken for an empty one) is replaced through staging.
  Result<bool> ensured = ensure_manifest(fs, live);
  if (!ensured.ok()) return failed(BuildError::Step::kLock, std::move(ensured).error());
  const bool has_index = *ensured;
  Path target = live;
  uint64_t generation = 0;
  if (has_index) {
    target = sibling_path(live, ".compacting");
    (void)fs.remove_tree(target);
    Result<uint64_t> next = handle.next_generation();
    if (!next.ok()) return failed(BuildError::Step::kLock, std::move(next).error());
    generation = *next;
  }

  // 6. Parse the metadata, build, and stamp the staged version's generation. Rows that all
  // lack metadata need no parse (and no per-row values in memory).
  const bool any_metadata =
      std::any_of(req.metadata_texts.begin(), req.metadata_texts.end(),
                  [](const std::optional<std::string>& text) { return text.has_value(); });
  Result<metadata::ParsedRows> parsed = metadata::ParsedRows{};
  if (any_metadata) {
    std::vector<std::string_view> texts(req.metadata_texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
      texts[i] = req.metadata_texts[i] ? std::string_view(*req.metadata_texts[i]) : "null";
    }
    parsed = metadata::parse_metadata_rows(texts);
    if (!parsed.ok()) return failed(BuildError::Step::kBuild, std::move(parsed).error());
  }

  SegmentInputs inputs;
  inputs.vectors = req.vectors;
  inputs.n = req.n;
  inputs.dim = handle.dim();
  inputs.n_bits = handle.n_bits();
  inputs.ids = req.ids;
  inputs.metadata = parsed->values;
  inputs.metadata_texts = parsed->texts;
  inputs.sparse = req.sparse;
  inputs.skip_index = req.skip_index;
  inputs.pca_mean = req.pca_mean;
  inputs.pca_components = req.pca_components;
  inputs.n_clusters = req.n_clusters;
  inputs.quant_scale = req.quant_scale;
  inputs.seed = req.seed;
  Status built = build_segment(fs, target, inputs);
  parsed = metadata::ParsedRows{};
  if (!built.ok()) return failed(BuildError::Step::kBuild, std::move(built).error());
  if (has_index) {
    Status stamped = storage::write_generation_file(fs, target, generation);
    if (!stamped.ok()) return failed(BuildError::Step::kBuild, std::move(stamped).error());
  }

  // 7. Serve the new version.
  if (!has_index) {
    Status reopened = handle.reopen();
    if (!reopened.ok()) return failed(BuildError::Step::kOpen, std::move(reopened).error());
    return std::nullopt;
  }
  std::optional<PublishError> published = publish(handle, target, sleep);
  if (published) {
    const BuildError::Step step = published->step == PublishError::Step::kSwap
                                      ? BuildError::Step::kSwap
                                      : BuildError::Step::kOpen;
    return failed(step, std::move(published->error));
  }
  return std::nullopt;
}

}  // namespace korvane::index
