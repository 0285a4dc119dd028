// Metadata queries by id and by filter, the sparse terms by id, and the PCA basis.
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

namespace {

// The lock-free part of every query: a current state through the read path. The metadata
// store and the filter engine are not part of this build, so an obtained state ends in the
// not-available error.
PyObject* query_without_gil(index::IndexHandle& handle, std::string_view method) {
  Error failed = without_gil([&]() -> Error {
    Result<std::shared_ptr<index::IvfIndex>> state = handle.index_for_read();
    if (!state.ok()) return state.error();
    return not_available(method);
  });
  return set_python_error(failed);
}

// The methods whose only argument is a list of ids.
PyObject* ids_only_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                          const char* method) {
  static const char* const kKeywords[] = {"ids", nullptr};
  PyObject* ids_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keyword_list(kKeywords), &ids_arg)) {
    return nullptr;
  }
  std::vector<std::string> ids;
  if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
  return query_without_gil(handle_of(self), method);
}

// The methods whose only argument is an optional filter.
PyObject* filter_only_method(PyObject* self, PyObject* args, PyObject* kwargs,
                             const char* format, const char* method) {
  static const char* const kKeywords[] = {"filter_json", nullptr};
  PyObject* filter_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keyword_list(kKeywords), &filter_arg)) {
    return nullptr;
  }
  std::optional<std::string> filter_json;
  if (!to_optional_string(filter_arg, "filter_json", &filter_json)) return nullptr;
  return query_without_gil(handle_of(self), method);
}

PyObject* float_list(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

PyObject* method_get_meta(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"ids", "max_result_bytes", nullptr};
    PyObject* ids_arg = nullptr;
    PyObject* budget_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:get_meta", keyword_list(kKeywords),
                                     &ids_arg, &budget_arg)) {
      return nullptr;
    }
    std::vector<std::string> ids;
    std::optional<uint64_t> max_result_bytes;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    if (!to_optional_u64(budget_arg, "max_result_bytes", &max_result_bytes)) return nullptr;
    return query_without_gil(handle_of(self), "get_meta");
  });
}

PyObject* method_get_meta_bounded(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"ids", "max_result_bytes", "fast_upper", nullptr};
    PyObject* ids_arg = nullptr;
    PyObject* budget_arg = nullptr;
    PyObject* fast_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:get_meta_bounded",
                                     keyword_list(kKeywords), &ids_arg, &budget_arg, &fast_arg)) {
      return nullptr;
    }
    std::vector<std::string> ids;
    uint64_t max_result_bytes = 0;
    bool fast_upper = false;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    if (!to_u64(budget_arg, "max_result_bytes", &max_result_bytes)) return nullptr;
    if (fast_arg && !to_bool(fast_arg, "fast_upper", &fast_upper)) return nullptr;
    return query_without_gil(handle_of(self), "get_meta_bounded");
  });
}

PyObject* method_has_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return ids_only_method(self, args, kwargs, "O:has_ids", "has_ids"); });
}

PyObject* method_get_vectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] { return ids_only_method(self, args, kwargs, "O:get_vectors", "get_vectors"); });
}

PyObject* method_get_sparse(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded(
      [&] { return ids_only_method(self, args, kwargs, "O:get_sparse", "get_sparse"); });
}

PyObject* method_pca_basis(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    // Only the freshness check runs without the interpreter lock; the basis is copied out of
    // the state there, so the state reference is dropped before the lock is taken back.
    Result<std::optional<PcaBasis>> basis =
        without_gil([&]() -> Result<std::optional<PcaBasis>> {
          KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<index::IvfIndex> state,
                                   handle.index_for_read());
          if (state->pca_mean.empty() || state->pca_components.empty()) {
            return std::optional<PcaBasis>();
          }
          return std::optional<PcaBasis>(PcaBasis{state->pca_mean, state->pca_components});
        });
    if (!basis.ok()) return set_python_error(basis.error());
    if (!basis->has_value()) return new_none();
    PyRef mean = PyRef::steal(float_list((*basis)->mean));
    if (!mean) return nullptr;
    PyRef components = PyRef::steal(float_list((*basis)->components));
    if (!components) return nullptr;
    return PyTuple_Pack(2, mean.get(), components.get());
  });
}

PyObject* method_ids_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return filter_only_method(self, args, kwargs, "|O:ids_matching", "ids_matching");
  });
}

PyObject* method_count_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return filter_only_method(self, args, kwargs, "|O:count_matching", "count_matching");
  });
}

PyObject* method_exists_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    return filter_only_method(self, args, kwargs, "|O:exists_matching", "exists_matching");
  });
}

PyObject* method_aggregate_by_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"field", "ids", nullptr};
    PyObject* field_arg = nullptr;
    PyObject* ids_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:aggregate_by_ids",
                                     keyword_list(kKeywords), &field_arg, &ids_arg)) {
      return nullptr;
    }
    std::string field;
    std::vector<std::string> ids;
    if (!to_string(field_arg, "field", &field)) return nullptr;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    return query_without_gil(handle_of(self), "aggregate_by_ids");
  });
}

PyObject* method_ids_matching_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"filter_json", "limit", nullptr};
    PyObject* filter_arg = nullptr;
    PyObject* limit_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:ids_matching_limit",
                                     keyword_list(kKeywords), &filter_arg, &limit_arg)) {
      return nullptr;
    }
    std::optional<std::string> filter_json;
    uint64_t limit = 0;
    if (!to_optional_string(filter_arg, "filter_json", &filter_json)) return nullptr;
    if (!to_u64(limit_arg, "limit", &limit)) return nullptr;
    return query_without_gil(handle_of(self), "ids_matching_limit");
  });
}

}  // namespace korvane::py
