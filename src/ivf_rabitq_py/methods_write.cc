// Write-path methods: add, delete, the durability settings and sync.
#include "ivf_rabitq/index/maintenance/sync.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

// add, delete and sync raise the failures of their directory lock and freshness check as
// OSError whose text names the class they would have been raised as ("RuntimeError: index
// not built/opened"), and every failure of their lock-free part as OSError with its text
// (raise_unit_error); a record too large to log is the caller's ValueError.

PyObject* method_add(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"id", "vector", "metadata", "sparse", nullptr};
    PyObject* id_arg = nullptr;
    PyObject* vector_arg = nullptr;
    PyObject* metadata_arg = nullptr;
    PyObject* sparse_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:add", keyword_list(kKeywords), &id_arg,
                                     &vector_arg, &metadata_arg, &sparse_arg)) {
      return nullptr;
    }
    index::IndexHandle& handle = handle_of(self);

    std::string id;
    FloatBuffer vector;
    std::optional<std::string> metadata_text;
    std::vector<SparsePair> sparse;
    if (!to_string(id_arg, "id", &id)) return nullptr;
    if (!to_dense_vector(vector_arg, "vector", &vector)) return nullptr;
    if (!to_optional_string(metadata_arg, "metadata", &metadata_text)) return nullptr;
    if (sparse_arg != nullptr && sparse_arg != Py_None &&
        !to_sparse_vector(sparse_arg, "sparse", &sparse)) {
      return nullptr;
    }
    Status checked = check_dim("vector", vector.size(), handle.dim());
    if (checked.ok()) checked = check_finite(vector.values(), "vector");
    if (checked.ok()) checked = check_sparse_row_weights(sparse);
    if (!checked.ok()) return set_python_error(checked.error());
    // The metadata is parsed here, before the lock is released: a bad text never reaches the
    // log. None stands for the JSON null.
    metadata::JsonValue metadata;
    if (!to_metadata(metadata_arg, "metadata", &metadata)) return nullptr;

    std::vector<storage::SparseTerm> terms;
    terms.reserve(sparse.size());
    for (const SparsePair& pair : sparse) terms.push_back({pair.term, pair.weight});

    Status done =
        without_gil([&] { return index::add(handle, id, vector.values(), metadata, terms); });
    if (done.ok()) return new_none();
    // A row too large to log is the caller's input, refused before anything was written.
    if (done.error().origin() == ErrorOrigin::kOperation &&
        index::is_record_too_large(done.error())) {
      return set_python_error(done.error());
    }
    return raise_unit_error(done.error());
  });
}

PyObject* method_delete(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"id", nullptr};
    PyObject* id_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:delete", keyword_list(kKeywords),
                                     &id_arg)) {
      return nullptr;
    }
    index::IndexHandle& handle = handle_of(self);
    std::string id;
    if (!to_string(id_arg, "id", &id)) return nullptr;
    Result<bool> deleted = without_gil([&] { return index::remove(handle, id); });
    if (!deleted.ok()) {
      if (deleted.error().origin() == ErrorOrigin::kOperation &&
          index::is_record_too_large(deleted.error())) {
        return set_python_error(deleted.error());
      }
      return raise_unit_error(deleted.error());
    }
    return PyBool_FromLong(*deleted ? 1 : 0);
  });
}

PyObject* method_set_durability(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"interval", nullptr};
    PyObject* interval_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_durability", keyword_list(kKeywords),
                                     &interval_arg)) {
      return nullptr;
    }
    uint32_t interval = 0;
    if (!to_u32(interval_arg, "interval", &interval)) return nullptr;
    handle_of(self).set_durability(interval);
    return new_none();
  });
}

PyObject* method_set_wal_sync_ms(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"ms", nullptr};
    PyObject* ms_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:set_wal_sync_ms", keyword_list(kKeywords),
                                     &ms_arg)) {
      return nullptr;
    }
    uint64_t ms = 0;
    if (!to_u64(ms_arg, "ms", &ms)) return nullptr;
    handle_of(self).set_wal_sync_ms(ms);
    return new_none();
  });
}

PyObject* method_wal_sync_count(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    return PyLong_FromUnsignedLongLong(handle_of(self).wal_sync_count());
  });
}

PyObject* method_sync(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    Status done = without_gil([&] { return index::sync(handle); });
    if (!done.ok()) return raise_unit_error(done.error());
    return new_none();
  });
}

}  // namespace korvane::py
