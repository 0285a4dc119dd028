// Helpers shared by the method bodies.
#include "ivf_rabitq_py/method_support.h"

#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

// Opening comes first, and its error ends the call before any lock is tried. If locking then
// fails, the early return destroys the LockFile object through its unique_ptr; on success the
// caller owns it.
Result<std::unique_ptr<platform::LockFile>> lock_directory(index::IndexHandle& handle,
                                                           DirLockMode mode) {
  KORVANE_ASSIGN_OR_RETURN(std::unique_ptr<platform::LockFile> lock,
                           index::open_lock_file(handle.fs(), handle.path()));
  KORVANE_RETURN_IF_ERROR(mode == DirLockMode::kShared ? lock->lock_shared()
                                                       : lock->lock_exclusive());
  return lock;
}

Error as_exception_text(const Error& error) {
  // Only the text is rebuilt; the error's os_code is carried over unchanged.
  return Error::io(exception_text(error), error.os_code());
}

PyObject* raise_unit_error(const Error& error) {
  // The origin is tested, not the error's kind, so only access failures get the class prefix.
  if (error.origin() == ErrorOrigin::kAccess) return set_os_error(as_exception_text(error));
  return set_os_error(error);
}

PyObject* none_or_raise(const Status& status) {
  if (!status.ok()) return set_python_error(status.error());
  return new_none();
}

}  // namespace korvane::py
