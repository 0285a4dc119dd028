// The log replay through the live apply path: arbitrary bytes as the wal.bin of a small valid
// segment (with a delta and tombstones from a first replay already checkpointed in), opened.
// Every intact record is applied as an add, upsert or delete: ids of any bytes, vectors of
// any values, metadata of any text, sparse terms of any count. The open must succeed or
// refuse, and the state must then answer searches, filters and lookups.
#include <cstring>
#include <string>

#include "fuzz_segment.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/search.h"

using namespace korvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::vector<uint8_t>> files = fuzz::segment().files;
  files["wal.bin"].assign(data, data + size);
  const std::filesystem::path dir = fuzz::write_working_copy(files);

  Result<std::shared_ptr<index::IvfIndex>> opened =
      index::open_index(platform::default_file_system(), dir, std::set<std::string>{});
  if (!opened.ok()) return 0;
  index::IvfIndex& state = **opened;
  const std::vector<float> query(state.dim, 0.5f);
  index::DenseSearchOptions options;
  options.k = 8;
  (void)index::dense_search(state, query, options);
  Result<filter::FilterPtr> f = index::compile_filter(state, std::string_view(R"({"n": {"$lt": 9}})"));
  if (f.ok() && *f) (void)index::exact_search(state, query, 8, f->get());
  const uint64_t rows = state.main_count + state.delta_count();
  for (uint64_t s = 0; s < rows && s < 128; ++s) {
    const std::string id = index::slot_id(state, static_cast<uint32_t>(s));
    (void)index::lookup_slot(state, id);
  }
  return 0;
}
