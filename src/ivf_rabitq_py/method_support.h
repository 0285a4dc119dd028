// Small pieces every method body uses: keyword lists for PyArg_ParseTupleAndKeywords, the
// directory lock of a handle, and the answers of a handle without an index.
#pragma once

#include <Python.h>

#include <memory>
#include <string_view>

#include "ivf_rabitq/base/result.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/platform/file_system.h"

namespace korvane::py {

// PyArg_ParseTupleAndKeywords takes the keyword list as char** before Python 3.13.
inline char** keyword_list(const char* const* names) { return const_cast<char**>(names); }

inline PyObject* new_none() { return Py_NewRef(Py_None); }

enum class DirLockMode { kShared, kExclusive };

// Opens the handle's lock file and takes the cross-process lock on it (blocking). Errors are
// the system's, as the file system reports them. Must run without the interpreter lock.
[[nodiscard]] Result<std::unique_ptr<platform::LockFile>> lock_directory(index::IndexHandle& handle,
                                                                       DirLockMode mode);

// For methods that carry failures of their lock-free unit as text: an error that the lock
// file or the handle reported becomes an I/O error whose text starts with the class it would
// have been raised as ("RuntimeError: index not built/opened").
Error as_exception_text(const Error& error);

// Raises a failure of add, delete, sync or flush as OSError: an access failure (the lock or
// the freshness check, ErrorOrigin::kAccess) with the text of as_exception_text ("OSError:
// ...", "RuntimeError: index not built/opened"), any other with the error's own text.
// Returns null.
PyObject* raise_unit_error(const Error& error);

// Raises `status`'s error as set_python_error does and returns null, or returns None.
PyObject* none_or_raise(const Status& status);

}  // namespace korvane::py
