// A whole segment directory from hostile bytes: a small valid segment (built in-process, or
// the committed version-1 / version-2 segments of tests/data/segments) is mutated file by
// file as the input says, written to a scratch directory and opened; an opened state then
// answers counts, searches, id lookups and metadata reads. A clean error or a successful open
// are both fine; a crash, a hang, an out-of-bounds read or a search hit on a deleted row is
// not.
//
// Input: byte 0 picks the base segment (bits 0-1), the skip_fields set (bit 2), whether the
// framing CRCs and the recorded file checksums are fixed up after the edits so that they get
// past the checksum checks (bit 3), and whether verify_integrity runs too (bit 4). Then
// commands until the input ends: one opcode byte and its arguments (see apply_command).
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "segment_fixture.h"
#include "ivf_rabitq/index/maintenance/verify.h"
#include "ivf_rabitq/index/open.h"
#include "ivf_rabitq/storage/crc32.h"
#include "ivf_rabitq/storage/framed_file.h"
#include "ivf_rabitq/storage/manifest.h"

using namespace korvane;
using korvane::fuzz::Input;
using korvane::fuzz::Files;

namespace {

using Bytes = std::vector<uint8_t>;
using Dir = std::map<std::string, std::optional<Bytes>>;

Files load_committed(const char* name) {
#ifdef KORVANE_SOURCE_DIR
  const fuzz::fs::path dir = fuzz::fs::path(KORVANE_SOURCE_DIR) / "tests/data/segments" / name;
  std::error_code ec;
  if (fuzz::fs::is_directory(dir, ec)) return fuzz::read_dir(dir);
#endif
  (void)name;
  return {};
}

const Files& base(unsigned pick) {
  static const Files v1 = load_committed("v1");
  static const Files v2 = load_committed("v2");
  if (pick == 1 && !v1.empty()) return v1;
  if (pick == 2 && !v2.empty()) return v2;
  return fuzz::base_segment();
}

// Every name a command can address: the segment's own files and the optional ones it may
// lack.
std::vector<std::string> names_for(const Dir& dir) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : dir) names.insert(name);
  for (const char* extra :
       {"format.bin", "manifest.bin", "crcs.bin", "generation", "codes.bin", "metas.bin",
        "orig.bin", "origscale.bin", "ids.bin", "ids_off.bin", "idhash.bin", "meta.bin",
        "meta_off.bin", "num_0.bin", "num_1.bin", "str_0.bin", "str_1.bin", "sparse.bin",
        "delta.bin", "deleted.bin", "wal.bin"}) {
    names.insert(extra);
  }
  return {names.begin(), names.end()};
}

// Names a crafted crcs.bin may record: the segment's files, and names that are not plain
// file names of the directory.
const char* const kHostileNames[] = {"../manifest.bin", "/etc/hostname", "", ".", "..",
                                     "a/b", "codes.bin/", "num_0.bin\0x", "./codes.bin",
                                     "str_9.bin", "num_x.bin", "codes.bin"};

// Framing magic of the small files; format.bin's CRC covers bytes 8..12 only.
const std::pair<const char*, const char*> kFramed[] = {
    {"manifest.bin", "KRMF"}, {"delta.bin", "KRDL"}, {"deleted.bin", "KRDB"},
    {"crcs.bin", "KRCR"}};

void put_le(Bytes& b, size_t off, uint64_t v, size_t width) {
  for (size_t i = 0; i < width && off + i < b.size(); ++i) b[off + i] = (v >> (8 * i)) & 0xFF;
}

void reframe(Dir& dir) {
  for (const auto& [name, magic] : kFramed) {
    auto it = dir.find(name);
    if (it == dir.end() || !it->second || it->second->size() < 8) continue;
    Bytes& b = *it->second;
    std::memcpy(b.data(), magic, 4);
    put_le(b, 4, storage::crc32(std::span<const uint8_t>(b).subspan(8)), 4);
  }
  auto it = dir.find("format.bin");
  if (it != dir.end() && it->second && it->second->size() >= 12) {
    Bytes& b = *it->second;
    std::memcpy(b.data(), "KRFV", 4);
    put_le(b, 4, storage::crc32(std::span<const uint8_t>(b).subspan(8, 4)), 4);
  }
}

// Rewrites every recorded checksum that names a file present in the directory to that
// file's current CRC, keeping the other entries as they are.
void recompute_crcs(Dir& dir) {
  auto it = dir.find("crcs.bin");
  if (it == dir.end() || !it->second) return;
  Result<storage::CrcMap> map = storage::decode_crcs_file(*it->second);
  if (!map.ok()) return;
  for (auto& [name, crc] : *map) {
    auto f = dir.find(name);
    if (f != dir.end() && f->second) crc = storage::crc32(*f->second);
  }
  it->second = storage::encode_crcs_file(*map);
}

void edit_manifest(Dir& dir, Input& in) {
  auto it = dir.find("manifest.bin");
  if (it == dir.end() || !it->second) return;
  Result<storage::Manifest> decoded = storage::decode_manifest_file(*it->second);
  if (!decoded.ok()) return;
  storage::Manifest m = std::move(*decoded);
  const uint8_t field = in.u8();
  const uint64_t v = in.u8() < 128 ? in.u8() : in.u64();
  switch (field % 14) {
    case 0: m.dim = v; break;
    case 1: m.pad = v; break;
    case 2: m.words_per_plane = v; break;
    case 3: m.n_bits = v; break;
    case 4: m.n_clusters = v; break;
    case 5: m.n = v; break;
    case 6:
      if (!m.offsets.empty()) m.offsets[v % m.offsets.size()] = static_cast<uint32_t>(in.u32());
      break;
    case 7: m.centroids.resize(v % 4096, 1.0f); break;
    case 8: m.ids.push_back("x" + std::to_string(v)); break;
    case 9:
      if (!m.columns.empty()) m.columns[v % m.columns.size()].is_numeric ^= true;
      break;
    case 10:
      if (!m.columns.empty()) m.columns.erase(m.columns.begin() + v % m.columns.size());
      break;
    case 11: {
      storage::ColumnDef c;
      c.name = "c" + std::to_string(v % 8);
      c.is_numeric = v & 1;
      if (!c.is_numeric) c.dict["s"] = static_cast<uint32_t>(in.u32());
      m.columns.push_back(c);
      break;
    }
    case 12:
      if (!m.columns.empty() && !m.columns[0].is_numeric) {
        m.columns[0].dict["z"] = static_cast<uint32_t>(v);
      }
      break;
    default:
      m.inline_sparse[static_cast<uint32_t>(v)].push_back({in.u32(), 1.0f});
      break;
  }
  it->second = storage::encode_manifest_file(m);
}

void edit_crcs(Dir& dir, Input& in) {
  Bytes& file = dir["crcs.bin"].emplace(dir["crcs.bin"].value_or(Bytes{}));
  Result<storage::CrcMap> decoded = storage::decode_crcs_file(file);
  storage::CrcMap map = decoded.ok() ? std::move(*decoded) : storage::CrcMap{};
  const uint8_t sub = in.u8();
  std::string name;
  if (sub & 0x80) {
    Bytes raw = in.bytes(in.u8() % 24);
    name.assign(raw.begin(), raw.end());
  } else {
    const std::string_view h = kHostileNames[sub % std::size(kHostileNames)];
    name = h == "num_0.bin" ? std::string("num_0.bin\0x", 11) : std::string(h);
  }
  if (sub & 0x40) {
    map.erase(name);
  } else {
    auto f = dir.find(name);
    map[name] = (f != dir.end() && f->second) ? storage::crc32(*f->second) : in.u32();
  }
  file = storage::encode_crcs_file(map);
}

void apply_command(Dir& dir, const std::vector<std::string>& names, Input& in) {
  const uint8_t op = in.u8();
  const std::string& name = names[in.u8() % names.size()];
  auto file = [&]() -> Bytes& { return dir[name].emplace(dir[name].value_or(Bytes{})); };
  switch (op % 12) {
    case 0: {  // overwrite a run of bytes
      Bytes& b = file();
      const size_t off = b.empty() ? 0 : in.u32() % b.size();
      Bytes src = in.bytes(in.u8() % 32);
      for (size_t i = 0; i < src.size() && off + i < b.size(); ++i) b[off + i] = src[i];
      break;
    }
    case 1: {  // flip one bit
      Bytes& b = file();
      if (b.empty()) break;
      const uint32_t where = in.u32();
      b[where % b.size()] ^= static_cast<uint8_t>(1u << (in.u8() % 8));
      break;
    }
    case 2: {  // truncate
      Bytes& b = file();
      b.resize(b.empty() ? 0 : in.u32() % (b.size() + 1));
      break;
    }
    case 3: {  // append
      Bytes& b = file();
      Bytes src = in.bytes(in.u8());
      b.insert(b.end(), src.begin(), src.end());
      break;
    }
    case 4:
      dir.erase(name);
      break;
    case 5:  // a directory where a file belongs
      dir[name] = std::nullopt;
      break;
    case 6: {  // another file's content in its place
      const std::string& from = names[in.u8() % names.size()];
      auto it = dir.find(from);
      if (it != dir.end()) dir[name] = it->second;
      break;
    }
    case 7: {  // an interesting number at an aligned offset
      Bytes& b = file();
      if (b.empty()) break;
      const size_t width = (in.u8() & 1) ? 8 : 4;
      const size_t off = (in.u32() % b.size()) / width * width;
      static const uint64_t values[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFFFFFF, 0xFFFFFFFF,
                                        0xFFFFFFFE, 0x100000000ull, ~0ull, 23, 24, 25, 29, 30};
      const uint8_t pick = in.u8();
      put_le(b, off, pick < 200 ? values[pick % std::size(values)] : in.u64(), width);
      break;
    }
    case 8:
      reframe(dir);
      break;
    case 9:
      edit_manifest(dir, in);
      break;
    case 10:
      edit_crcs(dir, in);
      break;
    default:
      recompute_crcs(dir);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t flags = in.u8();
  const Files& files = base(flags & 3);
  Dir dir;
  for (const auto& [name, bytes] : files) dir[name] = bytes;
  const std::vector<std::string> names = names_for(dir);
  for (int commands = 0; !in.empty() && commands < 64; ++commands) apply_command(dir, names, in);
  if (flags & 8) {
    reframe(dir);
    recompute_crcs(dir);
    reframe(dir);
  }
  const fuzz::fs::path path = fuzz::write_scratch(dir);

  std::optional<std::set<std::string>> skip;
  if (flags & 4) skip = std::set<std::string>{"color", "extra"};
  platform::FileSystem& pfs = platform::default_file_system();
  {
    Result<std::shared_ptr<index::IvfIndex>> opened = index::open_index(pfs, path, skip);
    fuzz::report_open(opened);
    if (opened.ok()) {
      std::vector<std::string> probes = fuzz::base_live_ids();
      probes.insert(probes.end(), {"r1", "d1", "r9", "alpha", "bravo", "charlie", "delta", ""});
      fuzz::exercise(**opened, probes);
    }
  }
  if (flags & 16) {
    index::IndexHandle::Options options;
    options.dim = fuzz::kDim;
    options.skip_fields = skip;
    auto handle = index::IndexHandle::create(pfs, path, options);
    if (handle.ok()) (void)index::verify_integrity(**handle);
  }
  return 0;
}
