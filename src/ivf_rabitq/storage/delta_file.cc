// delta.bin and the Delta record (docs/formats.md, "Delta" and "delta.bin").
#include "ivf_rabitq/storage/delta_file.h"

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/storage/framed_file.h"
#include "ivf_rabitq/storage/record_codec.h"

namespace korvane::storage {

namespace {

// Writes the number of rows and then the rows in order, the layout get_nested reads back. A limit
// above the row count writes all of them.
template <typename T>
void put_nested(ByteWriter& out, const std::vector<std::vector<T>>& rows, size_t limit) {
  const size_t count = rows.size() < limit ? rows.size() : limit;
  out.put_len(count);
  for (size_t i = 0; i < count; ++i) out.put_seq(rows[i]);
}

// The first `limit` columns, each as an array of the delta's `d` rows.
template <typename T>
void put_columns(ByteWriter& out, const std::vector<DeltaColumn<T>>& columns, size_t limit,
                 uint64_t d) {
  const size_t count = columns.size() < limit ? columns.size() : limit;
  out.put_len(count);
  // Expanding to d rows fills the tail with missing values. A column whose last value is in row 2
  // of a 10-row delta is written as 10 values and reads back with extent 10, which is what
  // delta_structure_ok demands.
  for (size_t i = 0; i < count; ++i) out.put_seq(columns[i].dense(d));
}

template <typename T>
Status get_nested(ByteReader& in, std::vector<std::vector<T>>& rows) {
  KORVANE_ASSIGN_OR_RETURN(uint64_t count, in.get_len());
  ByteReader::reserve_for(rows, count, sizeof(std::vector<T>));
  for (uint64_t i = 0; i < count; ++i) {
    // The row is appended first and filled in place, so a failed read leaves a partial row behind.
    // The caller must drop the whole vector on error, as decode_delta does.
    KORVANE_RETURN_IF_ERROR(in.get_seq(rows.emplace_back()));
  }
  return {};
}

// Reads whole arrays first because a DeltaColumn takes its extent from the array it is built from.
// Setting values one by one would skip missing ones and lose the trailing rows.
template <typename T>
Status get_columns(ByteReader& in, std::vector<DeltaColumn<T>>& columns) {
  std::vector<std::vector<T>> arrays;
  KORVANE_RETURN_IF_ERROR(get_nested(in, arrays));
  columns.reserve(arrays.size());
  for (std::vector<T>& array : arrays) columns.emplace_back(std::move(array));
  return {};
}

Status get_strings(ByteReader& in, std::vector<std::string>& out) {
  KORVANE_ASSIGN_OR_RETURN(uint64_t count, in.get_len());
  ByteReader::reserve_for(out, count, sizeof(std::string));
  for (uint64_t i = 0; i < count; ++i) {
    KORVANE_RETURN_IF_ERROR(in.get_string(out.emplace_back()));
  }
  return {};
}

void put_strings(ByteWriter& out, const std::vector<std::string>& strings) {
  out.put_len(strings.size());
  for (const std::string& s : strings) out.put_string(s);
}

}  // namespace

// The fields carry no tags, so their order here is the format and must match decode_delta step for
// step. Columns past the two limits are left out, while the rest are written with delta.count()
// rows each.
std::vector<uint8_t> encode_delta(const Delta& delta, size_t n_num_cols, size_t n_str_cols) {
  // The size estimate covers the four flat arrays plus 64 bytes; ids, columns, texts and sparse
  // rows come on top.
  ByteWriter out(64 + 8 * delta.codes.size() + 4 * delta.factors.size() +
                 delta.int8_rows.size() + 4 * delta.assign.size());
  out.put_seq(delta.codes);
  out.put_seq(delta.factors);
  out.put_seq(delta.int8_rows);
  out.put_seq(delta.assign);
  put_strings(out, delta.ids);
  put_columns(out, delta.num_cols, n_num_cols, delta.count());
  put_columns(out, delta.str_cols, n_str_cols, delta.count());
  put_strings(out, delta.meta_texts);
  put_nested(out, delta.sparse, SIZE_MAX);
  return std::move(out).take();
}

std::vector<uint8_t> encode_delta(const Delta& delta) {
  return encode_delta(delta, SIZE_MAX, SIZE_MAX);
}

// Stops at the first field that cannot be read and discards what was decoded so far. Success means
// only that the fields parsed: whether their lengths agree is left to delta_structure_ok.
Result<Delta> decode_delta(std::span<const uint8_t> payload) {
  ByteReader in(payload);
  Delta d;
  KORVANE_RETURN_IF_ERROR(in.get_seq(d.codes));
  KORVANE_RETURN_IF_ERROR(in.get_seq(d.factors));
  KORVANE_RETURN_IF_ERROR(in.get_seq(d.int8_rows));
  KORVANE_RETURN_IF_ERROR(in.get_seq(d.assign));
  KORVANE_RETURN_IF_ERROR(get_strings(in, d.ids));
  KORVANE_RETURN_IF_ERROR(get_columns(in, d.num_cols));
  KORVANE_RETURN_IF_ERROR(get_columns(in, d.str_cols));
  KORVANE_RETURN_IF_ERROR(get_strings(in, d.meta_texts));
  KORVANE_RETURN_IF_ERROR(get_nested(in, d.sparse));
  return d;
}

std::vector<uint8_t> encode_delta_file(const Delta& delta, size_t n_num_cols,
                                       size_t n_str_cols) {
  return frame_payload(kDeltaMagic, encode_delta(delta, n_num_cols, n_str_cols));
}

Result<Delta> decode_delta_file(std::span<const uint8_t> file) {
  // A zero-length file stands for a delta with no rows, so it must be accepted before the frame
  // check, which expects a magic and a CRC.
  if (file.empty()) return Delta{};
  Unframed framed = unframe_payload(file, kDeltaMagic);
  if (framed.fault != FrameFault::kNone) {
    return Error::corrupt("delta.bin",
                          "failed magic+CRC (un-checkpointed adds corrupted) — refusing to "
                          "open; restore from backup or run repair");
  }
  Result<Delta> delta = decode_delta(framed.payload);
  // A payload can pass its CRC and still not parse, so this case has its own message, with the
  // decoder's reason inside it.
  if (!delta.ok()) {
    return Error::corrupt("delta.bin",
                          str_cat("body undeserializable (", delta.error().message(),
                                  ") — refusing to open to avoid losing un-checkpointed adds"));
  }
  return delta;
}

Result<std::optional<Delta>> read_delta_file(FileSystem& fs, const Path& dir) {
  Result<std::vector<uint8_t>> file = fs.read_file(dir / "delta.bin");
  if (!file.ok()) {
    // Only a missing file becomes an empty optional. Any other read error is passed on, so an
    // unreadable delta is not taken for an absent one.
    if (file.error().is_not_found()) return std::optional<Delta>();
    return std::move(file).error();
  }
  KORVANE_ASSIGN_OR_RETURN(Delta delta, decode_delta_file(*file));
  return std::optional<Delta>(std::move(delta));
}

// Appends a zero byte to each row of dim bytes: with 2 rows and dim 3, abcdef becomes abc0def0.
// Rows already dim + 1 long fail the size test, so a second call changes nothing.
void upgrade_int8_rows(Delta& delta, uint64_t dim) {
  const size_t d = delta.count();
  // The zero test must come first, as d is the divisor. Dividing avoids an overflow in d * dim,
  // and the remainder catches sizes the quotient hides: 7 bytes over 2 rows also gives 3.
  if (d == 0 || dim == 0 || delta.int8_rows.size() / d != dim ||
      delta.int8_rows.size() % d != 0) {
    return;
  }
  std::vector<uint8_t> rows;
  rows.reserve(delta.int8_rows.size() + d);
  for (size_t r = 0; r < d; ++r) {
    const uint8_t* row = delta.int8_rows.data() + r * dim;
    rows.insert(rows.end(), row, row + dim);
    rows.push_back(0);
  }
  delta.int8_rows = std::move(rows);
}

// Checks that all arrays describe the same d rows and fit the given shape. The int8 rows must
// already have dim + 1 bytes, so older rows have to go through upgrade_int8_rows first.
bool delta_structure_ok(const Delta& delta, const DeltaShape& shape) {
  const uint64_t d = delta.count();
  auto product_is = [](uint64_t actual, uint64_t a, uint64_t b, uint64_t c) {
    // actual == a * b * c, refusing products that overflow (they cannot match a real size).
    if (a != 0 && b > UINT64_MAX / a) return false;
    const uint64_t ab = a * b;
    if (ab != 0 && c > UINT64_MAX / ab) return false;
    return actual == ab * c;
  };
  if (delta.assign.size() != d) return false;
  if (!product_is(delta.codes.size(), shape.words_per_plane, d, shape.n_bits)) return false;
  if (!product_is(delta.factors.size(), 4, d, 1)) return false;
  // At the largest dim, dim + 1 would wrap to 0 and an empty array would match, so that value is
  // refused beforehand.
  if (shape.dim == UINT64_MAX || !product_is(delta.int8_rows.size(), shape.dim + 1, d, 1)) {
    return false;
  }
  if (!delta.meta_texts.empty() && delta.meta_texts.size() != d) return false;
  if (!delta.sparse.empty() && delta.sparse.size() != d) return false;
  // With no rows the column counts are not compared, so the empty delta from a zero-length file
  // fits a manifest with columns.
  if (d > 0) {
    if (delta.num_cols.size() != shape.n_num_cols || delta.str_cols.size() != shape.n_str_cols) {
      return false;
    }
    for (const auto& column : delta.num_cols) {
      if (column.extent() != d) return false;
    }
    for (const auto& column : delta.str_cols) {
      if (column.extent() != d) return false;
    }
  }
  for (uint32_t cluster : delta.assign) {
    if (cluster >= shape.n_clusters) return false;
  }
  // Keeps main plus delta rows below 0xFFFFFFFF. The first test stops the subtraction from
  // wrapping; with n_main at 0xFFFFFFFE the difference is 1, so only an empty delta passes.
  if (shape.n_main >= 0xFFFFFFFFull || d >= 0xFFFFFFFFull - shape.n_main) return false;
  return true;
}

Error delta_structure_error() {
  return Error::corrupt("delta.bin",
                        "is structurally inconsistent with the manifest (stale/foreign delta) — "
                        "refusing to open");
}

}  // namespace korvane::storage
