// Conversion of Python arguments into plain C++ values, with the validity checks every method
// shares (dense vectors, query batches, sparse pairs, metadata, PCA basis).
//
// Converters take the argument object and the parameter name and return true on success;
// on failure they return false with the Python exception set: TypeError "argument '<name>':
// ..." for a wrong type, OverflowError for an integer outside the parameter's width, and
// ValueError for the value checks, whose messages are fixed text without the prefix. All of
// them require the interpreter lock. The pure checks on converted values (finiteness, norm,
// sparse weights) return a Status instead and need no lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/metadata/json_value.h"
#include "ivf_rabitq_py/py_ref.h"

namespace korvane::py {

// ---- scalars ----

// Unsigned 64-bit: an int or any object with __index__. Negative or above 2^64 - 1 raises
// OverflowError; a non-integer raises TypeError.
bool to_u64(PyObject* obj, const char* name, uint64_t* out);
// Unsigned 32-bit: as to_u64 with the limit 2^32 - 1.
bool to_u32(PyObject* obj, const char* name, uint32_t* out);
// Signed 64-bit (the JSON scanner's state).
bool to_i64(PyObject* obj, const char* name, int64_t* out);
// A float, an int or anything convertible to float, as a double.
bool to_f64(PyObject* obj, const char* name, double* out);
// The same rounded to the nearest float32; magnitudes beyond its range become infinities.
bool to_f32(PyObject* obj, const char* name, float* out);
// Exactly True or False; an int is not a bool.
bool to_bool(PyObject* obj, const char* name, bool* out);
// A str (or subclass), as UTF-8.
bool to_string(PyObject* obj, const char* name, std::string* out);

// A bytes object (or subclass); `out` views its buffer, valid while `obj` lives.
bool to_bytes(PyObject* obj, const char* name, std::string_view* out);

// Optional variants: null (an omitted argument) or None leave `out` empty.
bool to_optional_u64(PyObject* obj, const char* name, std::optional<uint64_t>* out);
bool to_optional_string(PyObject* obj, const char* name, std::optional<std::string>* out);

// Rounds a double to the nearest float32 (ties to even), giving +-inf beyond its range.
float round_to_f32(double value);

// ---- sequences ----

// Checks that `obj` may be converted as a sequence: it passes the sequence protocol check
// and is not a str. Returns false with TypeError set otherwise.
bool check_sequence(PyObject* obj, const char* name);

// Calls `convert_item(item)` for every item of a sequence argument, in iteration order.
// `convert_item` returns false with an exception set to stop; that failure fails the call.
template <typename ItemFn>
bool for_each_item(PyObject* obj, const char* name, ItemFn&& convert_item) {
  if (!check_sequence(obj, name)) return false;
  PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
  if (!iterator) return false;
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    if (!convert_item(item.get())) return false;
  }
  return !PyErr_Occurred();
}

// The sequence's length as a capacity hint (0 when it has none).
size_t length_hint(PyObject* obj);

bool to_string_list(PyObject* obj, const char* name, std::vector<std::string>* out);
bool to_u64_list(PyObject* obj, const char* name, std::vector<uint64_t>* out);
bool to_f32_list(PyObject* obj, const char* name, std::vector<float>* out);
bool to_optional_string_set(PyObject* obj, const char* name,
                            std::optional<std::set<std::string>>* out);

// Converts a tuple argument of exactly `arity` items: TypeError when `obj` is not a tuple,
// ValueError "expected tuple of length {arity}, but got tuple of length {n}" otherwise. On
// success `items` holds borrowed references valid while `obj` lives.
bool unpack_tuple(PyObject* obj, const char* name, Py_ssize_t arity, PyObject** items);

// ---- dense vectors ----

// Little-endian float32 values, borrowed from a bytes object (kept referenced by `owner`)
// when its buffer is 4-byte aligned, else held in `owned`. Destroy with the lock held.
class FloatBuffer {
 public:
  std::span<const float> values() const {
    return borrowed_ ? std::span<const float>(borrowed_, size_) : std::span<const float>(owned_);
  }
  size_t size() const { return values().size(); }
  bool is_borrowed() const { return borrowed_ != nullptr; }

  // Reads `bytes` (length a multiple of 4) in place or by copy.
  void assign_bytes(PyObject* bytes_obj, const char* data, size_t size_bytes);
  void assign_owned(std::vector<float> values) {
    owner_ = PyRef();
    borrowed_ = nullptr;
    size_ = 0;
    owned_ = std::move(values);
  }

 private:
  PyRef owner_;
  const float* borrowed_ = nullptr;
  size_t size_ = 0;
  std::vector<float> owned_;
};

// A dense vector argument (`vector` or `query`): bytes of little-endian float32 values
// (ValueError "vector bytes length {} is not a multiple of 4 (little-endian f32)"), or any
// sequence of floats. The length and finiteness checks are separate (check_dim,
// check_finite, check_query_norm).
bool to_dense_vector(PyObject* obj, const char* name, FloatBuffer* out);

// ValueError "<what> dim {given} != {expected}" (`what` is "vector" or "query").
Status check_dim(std::string_view what, size_t given, uint64_t expected);

// The first component whose float32 exponent bits are all set (NaN or an infinity) fails
// with "<name> has a non-finite component at index {i} ({value}); a NaN/inf vector cannot be
// ranked". Scans blocks of 256 values with a branch-free test before locating the index.
Status check_finite(std::span<const float> values, std::string_view name);
// Index of the first non-finite value, or values.size() when all are finite.
size_t first_non_finite(std::span<const float> values);
std::string non_finite_message(std::string_view name, size_t index, float value);

// The largest squared L2 norm a query may have: the largest float32 divided by 4, so that
// the distances computed from it cannot overflow float32.
inline constexpr double kMaxQuerySquaredNorm = 8.5070586659632215e37;
// Fails with "<name> is too large to rank: its squared L2 norm {} overflows float32
// distances (limit {})" when the squared norm, summed in double in order, exceeds the limit.
Status check_query_norm(std::span<const float> values, std::string_view name);

// A query batch: `dims` are the dimensions of the batch's sources. With no sources the
// batch is empty and unchecked. Otherwise `obj` must be a non-empty bytes object of whole
// vectors of the common dimension (index::check_query_batch's message), finite over the whole
// buffer (the index is the position in it) and each query vector within the norm limit
// (check_query_norm's message with that vector's norm). The bytes type is checked in every
// case.
bool to_query_batch(PyObject* obj, const char* name, std::span<const uint64_t> dims,
                    FloatBuffer* out);

// ---- sparse pairs ----

struct SparsePair {
  uint32_t term = 0;
  float weight = 0.0f;
};

// A sequence of 2-tuples (term: unsigned 32-bit, weight: float), in the caller's order.
bool to_sparse_vector(PyObject* obj, const char* name, std::vector<SparsePair>* out);
// For rows being written: "sparse weight {} for term {} is not finite; a NaN/inf sparse
// weight cannot be ranked".
Status check_sparse_row_weights(std::span<const SparsePair> pairs);
// For queries: "sparse query has a non-finite weight at position {} ({}); a NaN/inf sparse
// weight cannot be ranked".
Status check_sparse_query_weights(std::span<const SparsePair> pairs);

// ---- metadata and PCA ----

// `add`'s metadata: None (the JSON null) or a str parsed as one JSON value; a parse error
// raises ValueError "metadata is not valid JSON (<parser message>); pass None or "{}"".
bool to_metadata(PyObject* obj, const char* name, metadata::JsonValue* out);

struct PcaBasis {
  std::vector<float> mean;
  std::vector<float> components;
};
// None, or a 2-sequence [mean, comps] of float sequences: a str raises TypeError, another
// item count ValueError "pca must be a 2-sequence [mean, comps], got {} elements".
bool to_pca(PyObject* obj, const char* name, std::optional<PcaBasis>* out);

// ---- text forms of numbers in messages ----

// A float the way messages print it: the shortest decimal digits that read back as the same
// value, written out in full without an exponent ("0.5", "3", "-0",
// "85070586659632215000000000000000000000"), and "NaN", "inf", "-inf".
std::string format_float(double value);
std::string format_float(float value);

// ---- results ----

PyObject* to_py_string(std::string_view text);
// A list of str.
PyObject* to_py_string_list(std::span<const std::string> items);

}  // namespace korvane::py
