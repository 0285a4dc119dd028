// Encoders and views of meta.bin, meta_off.bin, num_<k>.bin and str_<j>.bin.
#include "ivf_rabitq/metadata/metadata_files.h"

#include <bit>
#include <cstring>

#include "ivf_rabitq/base/log.h"
#include "ivf_rabitq/base/strings.h"

namespace korvane::metadata {

// Views and encoders copy host-order values straight to and from little-endian files.
static_assert(std::endian::native == std::endian::little);

std::string numeric_column_file_name(uint32_t k) { return str_cat("num_", k, ".bin"); }
std::string string_column_file_name(uint32_t j) { return str_cat("str_", j, ".bin"); }

namespace {

template <typename T>
std::vector<uint8_t> encode_array(std::span<const T> values) {
  std::vector<uint8_t> out(values.size() * sizeof(T));
  // An empty span may have a null data(), and memcpy must not be given a null pointer even for
  // zero bytes.
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

Error wrong_size(std::string_view file_name, size_t actual, uint64_t expected) {
  return Error::corrupt(file_name, str_cat("is ", actual, " bytes, expected ", expected));
}

}  // namespace

// Works in two passes: the lengths are summed first so that meta is sized once, then each text is
// copied to its running offset. Texts of 2, 3 and 4 bytes give the offsets 0, 2, 5, 9.
MetaTextFiles encode_meta_texts(std::span<const std::string> texts) {
  MetaTextFiles files;
  size_t total = 0;
  for (const std::string& t : texts) total += t.size();
  files.meta.resize(total);
  files.meta_off.resize((texts.size() + 1) * 8);
  uint64_t offset = 0;
  // The leading 0 is written even when there are no texts, so an empty list still gives the 8-byte
  // meta_off that MetaTextsView::open expects for zero rows.
  std::memcpy(files.meta_off.data(), &offset, 8);
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].empty()) std::memcpy(files.meta.data() + offset, texts[i].data(), texts[i].size());
    offset += texts[i].size();
    std::memcpy(files.meta_off.data() + (i + 1) * 8, &offset, 8);
  }
  return files;
}

std::vector<uint8_t> encode_numeric_column(std::span<const double> values) {
  return encode_array(values);
}

std::vector<uint8_t> encode_string_column(std::span<const uint32_t> codes) {
  return encode_array(codes);
}

std::optional<MetaTextsView> MetaTextsView::open(std::optional<std::span<const uint8_t>> meta,
                                                 std::optional<std::span<const uint8_t>> meta_off,
                                                 uint64_t n_rows, std::string_view index_dir) {
  if (!meta.has_value() || !meta_off.has_value()) return std::nullopt;
  // (n+1)×8 cannot overflow: n counts slots, which are 32-bit.
  if (n_rows >= (uint64_t{1} << 32) || meta_off->size() != (n_rows + 1) * 8) return std::nullopt;
  MetaTextsView view(*meta, *meta_off, n_rows);
  // Reading these two entries is in bounds only because the size check above has passed. Offsets
  // in between are left to raw_text, so one bad entry costs the rows it touches and not the whole
  // view.
  if (view.offset(0) != 0 || view.offset(n_rows) != meta->size()) {
    log_warning(str_cat("meta_off.bin at ", index_dir,
                        " has inconsistent offsets \xE2\x80\x94 reconstructing metadata from "
                        "columns"));
    return std::nullopt;
  }
  return view;
}

std::optional<std::string_view> MetaTextsView::raw_text(uint64_t slot) const {
  // Must come before the reads below: offset(slot + 1) reaches entry n_rows_ at most, which is the
  // last one in meta_off.
  if (slot >= n_rows_) return std::nullopt;
  uint64_t begin = offset(slot);
  uint64_t end = offset(slot + 1);
  // With begin <= end and end within meta_, begin is within it too. Equal offsets pass and give an
  // empty text, not nullopt.
  if (end < begin || end > meta_.size()) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(meta_.data()) + begin, end - begin);
}

Result<NumericColumnView> NumericColumnView::open(std::span<const uint8_t> bytes,
                                                  uint64_t n_rows, std::string_view file_name) {
  // Divides the size instead of multiplying n_rows, so a huge row count cannot wrap around and
  // match. The remainder test catches a partial value: 31 bytes would otherwise pass for 3 rows.
  if (bytes.size() / 8 != n_rows || bytes.size() % 8 != 0) {
    return wrong_size(file_name, bytes.size(), n_rows * 8);
  }
  return NumericColumnView(bytes);
}

Result<StringColumnView> StringColumnView::open(std::span<const uint8_t> bytes, uint64_t n_rows,
                                                std::string_view file_name) {
  // Same test as for numeric columns, with 4-byte codes: 20 bytes for 4 rows fails because 20 / 4
  // is 5.
  if (bytes.size() / 4 != n_rows || bytes.size() % 4 != 0) {
    return wrong_size(file_name, bytes.size(), n_rows * 4);
  }
  return StringColumnView(bytes);
}

}  // namespace korvane::metadata
