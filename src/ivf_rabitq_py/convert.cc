// Argument and result conversion shared by every method of the module.
#include "ivf_rabitq_py/convert.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/cross_source.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

// The bytes path reads float32 values in place, which is only the little-endian encoding the
// format promises on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "dense vectors are read in place as little-endian float32");

namespace {

// Falls back to "object" and clears the lookup's own exception, so that the caller can raise its
// TypeError with no other error pending.
std::string type_name_of(PyObject* obj) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(obj)));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(utf8, static_cast<size_t>(size));
}

// Returns false in every case, so a converter can raise and fail in a single return statement.
bool wrong_type(PyObject* obj, const char* name, std::string_view expected) {
  set_argument_type_error(name, str_cat("expected ", expected, ", got ", type_name_of(obj)));
  return false;
}

bool raise_value_error(const std::string& message) {
  set_python_error(Error::invalid_input(message));
  return false;
}

// Splits the shortest scientific form of a number into its sign, significant digits and the
// decimal exponent of the first digit.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Expects finite std::to_chars output. "-1.5e+02" gives negative = true, digits "15" and exponent
// 2; the point is dropped because the exponent already fixes its place.
DecimalDigits split_scientific(const char* begin, const char* end) {
  DecimalDigits out;
  const char* p = begin;
  if (p < end && *p == '-') {
    out.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') out.digits.push_back(*p);
  }
  if (p < end) {
    ++p;  // 'e'
    bool negative_exponent = false;
    // std::from_chars does not accept a leading '+', so the sign is consumed by hand and applied
    // afterwards.
    if (p < end && (*p == '+' || *p == '-')) {
      negative_exponent = *p == '-';
      ++p;
    }
    int exponent = 0;
    std::from_chars(p, end, exponent);
    out.exponent = negative_exponent ? -exponent : exponent;
  }
  return out;
}

std::string plain_from_digits(const DecimalDigits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // digits before the decimal point
  // The value is below 1, so zeros go between the point and the digits: 2.5e-03 has digits "25"
  // and point -2, which gives "0.0025".
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-point), '0');
    out.append(d.digits);
  } else if (point >= n) {
    // The value is whole, so zeros fill up to the units place: digits "15" with exponent 2 have
    // point 3 and become "150".
    out.append(d.digits);
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // The point falls inside the digits: "125" with exponent 1 has point 2 and becomes "12.5".
    out.append(d.digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(point), std::string::npos);
  }
  return out;
}

template <typename T>
std::string format_float_impl(T value) {
  // NaN and infinities have no digits to split, so they must be answered before the scientific
  // form is taken.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                 std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";  // cannot happen with a 64-byte buffer
  return plain_from_digits(split_scientific(buffer, end));
}

}  // namespace

// ---- scalars ----

bool to_u64(PyObject* obj, const char* name, uint64_t* out) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_pending_type_error(name);
    return false;
  }
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 is both the error marker and a valid argument; only the pending exception tells them
  // apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = static_cast<uint64_t>(value);
  return true;
}

bool to_u32(PyObject* obj, const char* name, uint32_t* out) {
  uint64_t value = 0;
  if (!to_u64(obj, name, &value)) return false;
  // Without this test the cast below would wrap, turning 4294967296 into term or count 0. Values
  // beyond 64 bits have already failed in to_u64.
  if (value > std::numeric_limits<uint32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  *out = static_cast<uint32_t>(value);
  return true;
}

bool to_i64(PyObject* obj, const char* name, int64_t* out) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) {
    prefix_pending_type_error(name);
    return false;
  }
  long long value = PyLong_AsLongLong(index.get());
  // -1 is an ordinary value here too, so it counts as a failure only with an exception pending.
  if (value == -1 && PyErr_Occurred()) return false;
  *out = static_cast<int64_t>(value);
  return true;
}

bool to_f64(PyObject* obj, const char* name, double* out) {
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_pending_type_error(name);
    return false;
  }
  *out = value;
  return true;
}

float round_to_f32(double value) {
  // Halfway between the largest float32 and 2^128: from there on, round-to-nearest-even
  // gives infinity (the largest float32 has an odd significand). Below it the conversion is
  // in range and exact IEEE rounding.
  constexpr double kOverflowEdge = 340282356779733661637539395458142568448.0;  // 2^128 - 2^103
  if (value >= kOverflowEdge) return std::numeric_limits<float>::infinity();
  if (value <= -kOverflowEdge) return -std::numeric_limits<float>::infinity();
  // NaN fails both comparisons above and passes through this cast still as NaN.
  return static_cast<float>(value);
}

// An argument such as 1e39 succeeds here and yields infinity; refusing it is left to the separate
// finiteness checks.
bool to_f32(PyObject* obj, const char* name, float* out) {
  double value = 0.0;
  if (!to_f64(obj, name, &value)) return false;
  *out = round_to_f32(value);
  return true;
}

bool to_bool(PyObject* obj, const char* name, bool* out) {
  if (obj == Py_True || obj == Py_False) {
    *out = obj == Py_True;
    return true;
  }
  return wrong_type(obj, name, "bool");
}

bool to_string(PyObject* obj, const char* name, std::string* out) {
  if (!PyUnicode_Check(obj)) return wrong_type(obj, name, "str");
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;  // a lone surrogate: UnicodeEncodeError
  // The UTF-8 buffer belongs to the str object, so it is copied. Using the explicit size keeps
  // embedded null characters.
  out->assign(utf8, static_cast<size_t>(size));
  return true;
}

bool to_bytes(PyObject* obj, const char* name, std::string_view* out) {
  if (!PyBytes_Check(obj)) return wrong_type(obj, name, "bytes");
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) return false;
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

bool to_optional_u64(PyObject* obj, const char* name, std::optional<uint64_t>* out) {
  // Cleared first, so neither None nor a failed conversion leaves a value from an earlier use in
  // the output.
  out->reset();
  if (obj == nullptr || obj == Py_None) return true;
  uint64_t value = 0;
  if (!to_u64(obj, name, &value)) return false;
  *out = value;
  return true;
}

bool to_optional_string(PyObject* obj, const char* name, std::optional<std::string>* out) {
  out->reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::string value;
  if (!to_string(obj, name, &value)) return false;
  *out = std::move(value);
  return true;
}

// ---- sequences ----

bool check_sequence(PyObject* obj, const char* name) {
  // A str passes PySequence_Check, so it has to be refused first; otherwise "abc" would be taken
  // as the three items "a", "b" and "c".
  if (PyUnicode_Check(obj)) {
    set_argument_type_error(name, "expected a sequence, not a str");
    return false;
  }
  if (!PySequence_Check(obj)) return wrong_type(obj, name, "a sequence");
  return true;
}

size_t length_hint(PyObject* obj) {
  // Only a hint: a sequence may report any length, so the reservation is capped and the
  // container grows past it as items actually arrive.
  constexpr Py_ssize_t kMaxReserve = 1 << 20;
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    // A leftover exception would make the final PyErr_Occurred test in for_each_item fail a
    // conversion whose items were all fine.
    PyErr_Clear();
    return 0;
  }
  // A sequence that reports 5000000 items gets room for 1048576 at first.
  return static_cast<size_t>(std::min(n, kMaxReserve));
}

bool to_string_list(PyObject* obj, const char* name, std::vector<std::string>* out) {
  out->clear();
  // for_each_item repeats this check, but it is needed here as well so that length_hint is not
  // asked about an object of the wrong type.
  if (!check_sequence(obj, name)) return false;
  out->reserve(length_hint(obj));
  return for_each_item(obj, name, [&](PyObject* item) {
    // The slot is added before the item is converted, so after a failure the list ends in an
    // unfilled element. Callers must use the output only when the call returns true.
    return to_string(item, name, &out->emplace_back());
  });
}

bool to_u64_list(PyObject* obj, const char* name, std::vector<uint64_t>* out) {
  out->clear();
  if (!check_sequence(obj, name)) return false;
  out->reserve(length_hint(obj));
  return for_each_item(obj, name, [&](PyObject* item) {
    return to_u64(item, name, &out->emplace_back());
  });
}

bool to_f32_list(PyObject* obj, const char* name, std::vector<float>* out) {
  out->clear();
  if (!check_sequence(obj, name)) return false;
  out->reserve(length_hint(obj));
  return for_each_item(obj, name, [&](PyObject* item) {
    return to_f32(item, name, &out->emplace_back());
  });
}

// Duplicates collapse in the set. An empty sequence gives a set that is present but empty, which
// stays distinct from the absent value that None gives.
bool to_optional_string_set(PyObject* obj, const char* name,
                            std::optional<std::set<std::string>>* out) {
  out->reset();
  if (obj == nullptr || obj == Py_None) return true;
  std::vector<std::string> items;
  if (!to_string_list(obj, name, &items)) return false;
  *out = std::set<std::string>(std::make_move_iterator(items.begin()),
                               std::make_move_iterator(items.end()));
  return true;
}

bool unpack_tuple(PyObject* obj, const char* name, Py_ssize_t arity, PyObject** items) {
  if (!PyTuple_Check(obj)) return wrong_type(obj, name, "tuple");
  Py_ssize_t size = PyTuple_Size(obj);
  if (size != arity) {
    return raise_value_error(
        str_cat("expected tuple of length ", arity, ", but got tuple of length ", size));
  }
  // The size was checked above, so each index is in range. The caller's array must have room for
  // `arity` pointers, and it must not release them.
  for (Py_ssize_t i = 0; i < arity; ++i) items[i] = PyTuple_GetItem(obj, i);
  return true;
}

// ---- dense vectors ----

void FloatBuffer::assign_bytes(PyObject* bytes_obj, const char* data, size_t size_bytes) {
  const size_t count = size_bytes / sizeof(float);
  // Reading floats through a misaligned pointer is undefined behaviour, so only an aligned buffer
  // is used in place; any other is copied with memcpy.
  if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
    // The reference keeps the bytes object, and with it the buffer behind borrowed_, alive after
    // the caller lets go of its argument.
    owner_ = PyRef::borrow(bytes_obj);
    borrowed_ = reinterpret_cast<const float*>(data);
    size_ = count;
    owned_.clear();
    // values() picks its source by whether borrowed_ is null, so an empty input falls through to
    // owned_, which was just cleared, and is_borrowed() reports false.
    if (count == 0) borrowed_ = nullptr;  // an empty span is the same either way
  } else {
    // Drops any earlier borrowed object and resets the view; a non-null borrowed_ would make
    // values() ignore the copy made below.
    owner_ = PyRef();
    borrowed_ = nullptr;
    size_ = 0;
    owned_.resize(count);
    std::memcpy(owned_.data(), data, count * sizeof(float));
  }
}

namespace {

bool read_bytes(PyObject* obj, const char** data, size_t* size) {
  char* buffer = nullptr;
  Py_ssize_t length = 0;
  // Passing a length pointer makes Python accept embedded zero bytes, which float32 data is full
  // of: 1.0 is stored as 00 00 80 3f.
  if (PyBytes_AsStringAndSize(obj, &buffer, &length) != 0) return false;
  *data = buffer;
  *size = static_cast<size_t>(length);
  return true;
}

}  // namespace

bool to_dense_vector(PyObject* obj, const char* name, FloatBuffer* out) {
  // Bytes must be tested before the sequence path, because a bytes object is also a sequence and
  // would be read as one number from 0 to 255 per byte.
  if (PyBytes_Check(obj)) {
    const char* data = nullptr;
    size_t size = 0;
    if (!read_bytes(obj, &data, &size)) return false;
    // A length of 10 leaves a remainder of 2 and is refused; assign_bytes would otherwise round
    // the count down and drop the tail.
    if (size % sizeof(float) != 0) {
      return raise_value_error(str_cat("vector bytes length ", size,
                                       " is not a multiple of 4 (little-endian f32)"));
    }
    out->assign_bytes(obj, data, size);
    return true;
  }
  // Converted into a local first, so `out` keeps its previous contents if an item fails.
  std::vector<float> values;
  if (!to_f32_list(obj, name, &values)) return false;
  out->assign_owned(std::move(values));
  return true;
}

Status check_dim(std::string_view what, size_t given, uint64_t expected) {
  if (given == expected) return Status();
  return Error::invalid_input(str_cat(what, " dim ", given, " != ", expected));
}

// A float32 is NaN or infinite exactly when all eight exponent bits are set: infinity is
// 0x7f800000, while 1.0 is 0x3f800000 and fails the test. With 600 values the blocks start at 0,
// 256 and 512, and the last one is cut to 88.
size_t first_non_finite(std::span<const float> values) {
  constexpr uint32_t kExponentBits = 0x7f800000u;
  constexpr size_t kBlock = 256;
  const size_t n = values.size();
  for (size_t base = 0; base < n; base += kBlock) {
    const size_t end = std::min(n, base + kBlock);
    // Branch-free over the block so the compiler vectorises it; only a block that holds a
    // non-finite value is walked again for the exact position.
    uint32_t any = 0;
    for (size_t i = base; i < end; ++i) {
      uint32_t bits = std::bit_cast<uint32_t>(values[i]);
      any |= static_cast<uint32_t>((bits & kExponentBits) == kExponentBits);
    }
    if (any == 0) continue;
    // A set flag means this block holds a match, so this walk returns before it ends.
    for (size_t i = base; i < end; ++i) {
      if ((std::bit_cast<uint32_t>(values[i]) & kExponentBits) == kExponentBits) return i;
    }
  }
  return n;
}

std::string non_finite_message(std::string_view name, size_t index, float value) {
  return str_cat(name, " has a non-finite component at index ", index, " (", format_float(value),
                 "); a NaN/inf vector cannot be ranked");
}

Status check_finite(std::span<const float> values, std::string_view name) {
  size_t at = first_non_finite(values);
  // The size of the span stands for "not found", so it must be ruled out before values[at] is
  // read.
  if (at == values.size()) return Status();
  return Error::invalid_input(non_finite_message(name, at, values[at]));
}

Status check_query_norm(std::span<const float> values, std::string_view name) {
  double norm = 0.0;
  // Each term is widened before multiplying, since a float product could already overflow: the
  // largest float32 squared is about 1.2e77, which a double holds easily.
  for (float v : values) norm += static_cast<double>(v) * static_cast<double>(v);
  // A norm equal to the limit passes, and so does a NaN norm, so run check_finite first. A single
  // component of 1e19 gives about 1e38 and is refused.
  if (!(norm > kMaxQuerySquaredNorm)) return Status();
  return Error::invalid_input(str_cat(name, " is too large to rank: its squared L2 norm ",
                                      format_float(norm), " overflows float32 distances (limit ",
                                      format_float(kMaxQuerySquaredNorm), ")"));
}

bool to_query_batch(PyObject* obj, const char* name, std::span<const uint64_t> dims,
                    FloatBuffer* out) {
  if (!PyBytes_Check(obj)) return wrong_type(obj, name, "bytes");
  const char* data = nullptr;
  size_t size = 0;
  if (!read_bytes(obj, &data, &size)) return false;
  // Must come before dims[0] is read below, which needs at least one source.
  if (dims.empty()) {
    out->assign_owned({});
    return true;
  }
  Status st = index::check_query_batch(dims, size);
  if (!st.ok()) {
    set_python_error(st.error());
    return false;
  }
  out->assign_bytes(obj, data, size);
  // Finiteness over the whole buffer (the index names the position in it); the norm limit
  // per query vector, since each query's distances are computed on their own.
  st = check_finite(out->values(), "query");
  // The first dimension can stand for all of them, and the buffer divides evenly by it, because
  // check_query_batch has accepted the batch. The subspan calls below rely on this.
  const size_t dim = static_cast<size_t>(dims[0]);
  // With dimension 4 and 12 values, the queries start at 0, 4 and 8. Testing st here skips the
  // loop after a finiteness error and stops at the first query over the limit, so the first error
  // is the one raised.
  for (size_t q = 0; st.ok() && q < out->size(); q += dim) {
    st = check_query_norm(out->values().subspan(q, dim), "query");
  }
  if (!st.ok()) {
    set_python_error(st.error());
    return false;
  }
  return true;
}

// ---- sparse pairs ----

bool to_sparse_vector(PyObject* obj, const char* name, std::vector<SparsePair>* out) {
  out->clear();
  if (!check_sequence(obj, name)) return false;
  out->reserve(length_hint(obj));
  return for_each_item(obj, name, [&](PyObject* item) {
    PyObject* fields[2];
    // The two fields are borrowed from the item, which for_each_item keeps referenced until this
    // callback returns.
    if (!unpack_tuple(item, name, 2, fields)) return false;
    SparsePair pair;
    if (!to_u32(fields[0], name, &pair.term)) return false;
    if (!to_f32(fields[1], name, &pair.weight)) return false;
    // Added only once both fields have converted, so a failure leaves no half-filled pair.
    // Repeated terms are kept, and weights are not checked for finiteness here.
    out->push_back(pair);
    return true;
  });
}

// Stops at the first bad weight and names its term, while the query variant below reports the
// position in the caller's list.
Status check_sparse_row_weights(std::span<const SparsePair> pairs) {
  for (const SparsePair& p : pairs) {
    if (!std::isfinite(p.weight)) {
      return Error::invalid_input(str_cat("sparse weight ", format_float(p.weight), " for term ",
                                          p.term,
                                          " is not finite; a NaN/inf sparse weight cannot be "
                                          "ranked"));
    }
  }
  return Status();
}

Status check_sparse_query_weights(std::span<const SparsePair> pairs) {
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (!std::isfinite(pairs[i].weight)) {
      return Error::invalid_input(str_cat("sparse query has a non-finite weight at position ", i,
                                          " (", format_float(pairs[i].weight),
                                          "); a NaN/inf sparse weight cannot be ranked"));
    }
  }
  return Status();
}

// ---- metadata and PCA ----

bool to_metadata(PyObject* obj, const char* name, metadata::JsonValue* out) {
  // An omitted argument and None give the same JSON null without running the parser.
  if (obj == nullptr || obj == Py_None) {
    *out = metadata::JsonValue::null();
    return true;
  }
  std::string text;
  if (!to_string(obj, name, &text)) return false;
  Result<metadata::JsonValue> parsed = metadata::parse_json(text);
  if (!parsed.ok()) {
    // The parser reports failure through its Result and not as a Python exception, so the
    // exception is raised here with the parser's message inside.
    return raise_value_error(str_cat("metadata is not valid JSON (", parsed.error().message(),
                                     "); pass None or \"{}\""));
  }
  *out = std::move(parsed).value();
  return true;
}

bool to_pca(PyObject* obj, const char* name, std::optional<PcaBasis>* out) {
  out->reset();
  if (obj == nullptr || obj == Py_None) return true;
  if (!check_sequence(obj, name)) return false;
  std::vector<std::vector<float>> items;
  // Every item is converted before the count is checked, so a wrongly typed item raises its own
  // error even when the count is wrong too. The two lengths are not compared with each other here.
  bool ok = for_each_item(obj, name, [&](PyObject* item) {
    return to_f32_list(item, name, &items.emplace_back());
  });
  if (!ok) return false;
  // Counts the items that iteration produced, not the length the object reports.
  if (items.size() != 2) {
    return raise_value_error(
        str_cat("pca must be a 2-sequence [mean, comps], got ", items.size(), " elements"));
  }
  *out = PcaBasis{std::move(items[0]), std::move(items[1])};
  return true;
}

// ---- text forms of numbers ----

std::string format_float(double value) { return format_float_impl(value); }
// Kept apart from the double overload because the shortest digits depend on the type: 0.1f prints
// as "0.1", but widened to double it would print as "0.10000000149011612".
std::string format_float(float value) { return format_float_impl(value); }

// ---- results ----

PyObject* to_py_string(std::string_view text) {
  // Invalid UTF-8 becomes U+FFFD instead of raising. The result is a new reference the caller
  // owns, or null with an exception set.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* to_py_string_list(std::span<const std::string> items) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = to_py_string(items[i]);
    // Returning early is fine with a partly filled list: PyRef drops it, which frees the strings
    // already stored and skips the slots that are still null.
    if (s == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  // Hands the only reference to the caller; without the release, PyRef would free the list on
  // return.
  return list.release();
}

}  // namespace korvane::py
