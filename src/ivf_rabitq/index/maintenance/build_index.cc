// The `build` call of a handle: build_segment fed through publish_staged.
//
// Invariants:
//  1. Building over an existing index never touches the live directory before publish: the
//     new version is written completely into D.compacting (generation = live + 1) and then
//     swapped in (publish_staged.h), so a crash leaves the old or the new version.
//  2. A first build writes in place: until its manifest.bin is written last, the directory
//     is no index, and the next constructor or build starts over.
#include "ivf_rabitq/index/maintenance/build_index.h"

#include <algorithm>
#include <memory>

#include "ivf_rabitq/metadata/derive_columns.h"

namespace korvane::index {

using platform::Path;

std::optional<BuildError> build_index(IndexHandle& handle, const BuildRequest& req,
                                      const RetrySleep& sleep) {
  // Parses the metadata and builds into `dir` with `generation`. Rows that all lack
  // metadata need no parse (and no per-row values in memory).
  auto build_into = [&](const Path& dir, uint64_t generation) -> Status {
    const bool any_metadata =
        std::any_of(req.metadata_texts.begin(), req.metadata_texts.end(),
                    [](const std::optional<std::string>& text) { return text.has_value(); });
    metadata::ParsedRows parsed;
    if (any_metadata) {
      std::vector<std::string_view> texts(req.metadata_texts.size());
      for (size_t i = 0; i < texts.size(); ++i) {
        texts[i] = req.metadata_texts[i] ? std::string_view(*req.metadata_texts[i]) : "null";
      }
      KORVANE_ASSIGN_OR_RETURN(parsed, metadata::parse_metadata_rows(texts));
    }
    SegmentInputs inputs;
    inputs.vectors = req.vectors;
    inputs.n = req.n;
    inputs.dim = handle.dim();
    inputs.n_bits = handle.n_bits();
    inputs.ids = req.ids;
    inputs.metadata = parsed.values;
    inputs.metadata_texts = parsed.texts;
    inputs.sparse = req.sparse;
    inputs.skip_index = req.skip_index;
    inputs.pca_mean = req.pca_mean;
    inputs.pca_components = req.pca_components;
    inputs.n_clusters = req.n_clusters;
    inputs.quant_scale = req.quant_scale;
    inputs.seed = req.seed;
    inputs.generation = generation;
    return build_segment(handle.fs(), dir, inputs);
  };

  return publish_staged(
      handle, build_into,
      // Invariant 2: no index yet, so build in place and open it.
      [&]() -> std::optional<BuildError> {
        if (Status built = build_into(handle.path(), 0); !built.ok()) {
          return BuildError{BuildError::Step::kBuild, std::move(built).error()};
        }
        if (Status reopened = handle.reopen(); !reopened.ok()) {
          return BuildError{BuildError::Step::kOpen, std::move(reopened).error()};
        }
        return std::nullopt;
      },
      sleep);
}

}  // namespace korvane::index
