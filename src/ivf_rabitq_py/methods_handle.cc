// The handle's own methods: the state accessors, format_version and close.
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

// count, stats, fit_count and quant_scale report the state held right now: they neither open
// nor reopen, and only read a few fields under the handle's short locks, so they keep the
// interpreter lock.

PyObject* method_count(PyObject* self, PyObject*) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(handle_of(self).count()); });
}

PyObject* method_stats(PyObject* self, PyObject*) {
  return guarded([&] {
    index::HandleStats stats = handle_of(self).stats();
    return Py_BuildValue("(KKK)", static_cast<unsigned long long>(stats.main_count),
                         static_cast<unsigned long long>(stats.delta_count),
                         static_cast<unsigned long long>(stats.deleted_count));
  });
}

PyObject* method_fit_count(PyObject* self, PyObject*) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(handle_of(self).fit_count()); });
}

PyObject* method_quant_scale(PyObject* self, PyObject*) {
  return guarded([&] {
    return PyFloat_FromDouble(static_cast<double>(handle_of(self).quant_scale()));
  });
}

PyObject* method_format_version(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    Result<uint32_t> version = without_gil([&]() -> Result<uint32_t> {
      KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<index::IvfIndex> state, handle.index_for_read());
      return state->format_version;
    });
    if (!version.ok()) return set_python_error(version.error());
    return Py_BuildValue("(II)", static_cast<unsigned int>(*version),
                         static_cast<unsigned int>(index::kWrittenFormatVersion));
  });
}

PyObject* method_close(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    // Dropping the state may flush the log and unmap files: done without the lock.
    without_gil([&] { handle.close(); });
    return new_none();
  });
}

}  // namespace korvane::py
