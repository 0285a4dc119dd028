// A whole segment directory from hostile bytes: the files of a small valid segment are
// damaged by an edit script (overwrite, truncate, insert, replace, replace a framed file's
// payload under a valid header so the damage passes the checksum, append a framed log record,
// turn a file into a FIFO or remove it), then the directory is opened. An open must refuse
// the directory or yield a state every reader copes with: the cross-file checks, the id hash,
// the column views, the delta's structure and the crcs.bin names are all reached. The opened
// state is then searched, filtered, looked up, verified and written to.
//
// Edit script: records of [file u8][op u8][offset u32 le][len u8][len bytes].
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "fuzz_segment.h"
#include "ivf_rabitq/index/apply.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq/index/verify_files.h"
#include "ivf_rabitq/index/write_path.h"
#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/framed_file.h"
#include "ivf_rabitq/storage/wal_format.h"

using namespace korvane;

namespace {

// Files that a segment may hold but the build did not write, so the script can create them.
const char* const kExtraFiles[] = {"wal.bin", "delta.bin", "deleted.bin", "idhash.bin",
                                   "crcs.bin"};

std::string magic_of(const std::string& name) {
  if (name == "manifest.bin") return "KRMF";
  if (name == "crcs.bin") return "KRCR";
  if (name == "delta.bin") return "KRDL";
  if (name == "deleted.bin") return "KRDB";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Segment& seg = fuzz::segment();
  std::map<std::string, std::vector<uint8_t>> files = seg.files;
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  for (const char* extra : kExtraFiles) {
    if (!files.count(extra)) names.push_back(extra);
  }
  std::set<std::string> fifos;
  size_t p = 0;
  while (p + 7 <= size) {
    const std::string& name = names[data[p] % names.size()];
    const uint8_t op = data[p + 1] % 9;
    uint32_t offset;
    std::memcpy(&offset, data + p + 2, 4);
    const size_t len = std::min<size_t>(data[p + 6], size - p - 7);
    const std::vector<uint8_t> bytes(data + p + 7, data + p + 7 + len);
    p += 7 + len;
    std::vector<uint8_t>& file = files[name];
    switch (op) {
      case 0:  // overwrite
        for (size_t i = 0; i < bytes.size() && !file.empty(); ++i) {
          file[(offset + i) % file.size()] = bytes[i];
        }
        break;
      case 1:  // truncate
        file.resize(offset % (file.size() + 1));
        break;
      case 2:  // insert
        file.insert(file.begin() + static_cast<std::ptrdiff_t>(offset % (file.size() + 1)),
                    bytes.begin(), bytes.end());
        break;
      case 3:  // replace
        file = bytes;
        break;
      case 4: {  // a framed file's payload, replaced under a valid header
        const std::string magic = magic_of(name);
        if (magic.empty()) {
          file = bytes;
        } else {
          file = storage::frame_payload(magic, bytes);
        }
        break;
      }
      case 5: {  // one framed log record with this payload
        std::vector<uint8_t>& wal = files["wal.bin"];
        const uint32_t magic = storage::kWalMagic;
        const uint32_t n = static_cast<uint32_t>(bytes.size());
        const uint32_t crc = storage::crc32(bytes);
        for (uint32_t v : {magic, n, crc}) {
          const auto* b = reinterpret_cast<const uint8_t*>(&v);
          wal.insert(wal.end(), b, b + 4);
        }
        wal.insert(wal.end(), bytes.begin(), bytes.end());
        break;
      }
      case 6:  // gone
        files.erase(name);
        break;
      case 7:  // a FIFO in its place (must be refused, never waited on)
        files.erase(name);
        fifos.insert(name);
        break;
      default: {  // a payload byte flipped under a recomputed header
        const std::string magic = magic_of(name);
        if (!magic.empty() && file.size() > 8) {
          std::vector<uint8_t> payload(file.begin() + 8, file.end());
          payload[offset % payload.size()] ^= static_cast<uint8_t>(1u << (offset % 8));
          file = storage::frame_payload(magic, payload);
        }
        break;
      }
    }
  }
  const std::filesystem::path dir = fuzz::write_working_copy(files);
  for (const std::string& name : fifos) {
    std::filesystem::remove(dir / name);
    if (::mkfifo((dir / name).c_str(), 0644) != 0) std::abort();
  }

  platform::FileSystem& fs = platform::default_file_system();
  Result<std::shared_ptr<index::IvfIndex>> opened =
      index::open_index(fs, dir, std::set<std::string>{});
  if (!opened.ok()) return 0;
  index::IvfIndex& state = **opened;

  // Readers of every kind over the opened state.
  const std::vector<float> query(state.dim, 1.0f);
  index::DenseSearchOptions options;
  options.k = 5;
  (void)index::dense_search(state, query, options);
  for (const char* text : {R"({"n": {"$gte": 3}})", R"({"s": {"$in": ["v1", "v2"]}})",
                           R"({"b": true})"}) {
    Result<filter::FilterPtr> f = index::compile_filter(state, std::string_view(text));
    if (f.ok() && *f) {
      options.filter = f->get();
      (void)index::dense_search(state, query, options);
      (void)index::exact_search(state, query, 5, f->get());
    }
  }
  options.filter = nullptr;
  const uint64_t rows = state.main_count + state.delta_count();
  for (uint64_t s = 0; s < rows && s < 64; ++s) (void)index::slot_id(state, static_cast<uint32_t>(s));
  for (size_t i = 0; i < fuzz::kRows; ++i) (void)index::lookup_slot(state, "id" + std::to_string(i));
  (void)index::verify_recorded_files(fs, dir, state.recorded_crcs);
  // Writes through the live apply path (the log lives in the scratch copy).
  metadata::JsonValue meta = *metadata::parse_json(R"({"n": 1, "new": "x"})");
  (void)index::add_to_state(state, "id3", query, meta, {});
  (void)index::add_to_state(state, "fresh", query, meta, {});
  (void)index::remove_from_state(state, "id5");
  (void)index::dense_search(state, query, options);
  return 0;
}
