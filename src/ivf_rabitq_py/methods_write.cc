// Write-path methods: add, delete, the durability settings and sync.
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

namespace {

// The part of add and delete that runs without the interpreter lock: the shared directory
// lock, then a current state through the write path. Both carry the failures of these two
// steps as text, raised as OSError. The mutation itself needs the write path, which this
// build does not have, so an obtained state ends in the not-available error.
Error run_mutation(index::IndexHandle& handle, std::string_view method) {
  Result<std::unique_ptr<platform::LockFile>> lock =
      lock_directory(handle, DirLockMode::kShared);
  if (!lock.ok()) return as_exception_text(lock.error());
  Result<std::shared_ptr<index::IvfIndex>> state = handle.index_for_write();
  if (!state.ok()) return as_exception_text(state.error());
  return not_available(method);
}

}  // namespace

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

    Error failed = without_gil([&] { return run_mutation(handle, "add"); });
    return set_python_error(failed);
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
    Error failed = without_gil([&] { return run_mutation(handle, "delete"); });
    return set_python_error(failed);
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
    Status done = without_gil([&]() -> Status {
      Result<std::unique_ptr<platform::LockFile>> lock =
          lock_directory(handle, DirLockMode::kExclusive);
      if (!lock.ok()) return as_exception_text(lock.error());
      if (!handle.current_index()) {
        return Error(ErrorKind::kIo, index::kIndexNotBuilt);  // raised as OSError, as it is
      }
      return not_available("sync");
    });
    return none_or_raise(done);
  });
}

}  // namespace korvane::py
