// Mapping of error values to Python exceptions.
#include "ivf_rabitq_py/py_error.h"

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq_py/py_ref.h"

namespace korvane::py {

// Turns an error value, or a failed argument conversion, into the pending Python exception. The
// class follows from the error's kind and the text from its message, and raise_text builds the
// message object and sets both. An error with a system code takes a longer path, since its class
// depends on the code and the exception object must also carry errno. The setters return null, so
// an entry point can return their result directly.
PyObject* python_exception_class(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::kInvalidInput:
      return PyExc_ValueError;
    case ErrorKind::kState:
      return PyExc_RuntimeError;
    case ErrorKind::kIo:
    case ErrorKind::kNotFound:
    case ErrorKind::kInvalidData:
    case ErrorKind::kInternal:
      break;
  }
  return PyExc_OSError;
}

// Derives the name from the class chosen above, so a new class there needs a branch here or it
// would be reported as OSError.
const char* python_exception_name(const Error& error) {
  PyObject* cls = python_exception_class(error);
  if (cls == PyExc_ValueError) return "ValueError";
  if (cls == PyExc_RuntimeError) return "RuntimeError";
  return "OSError";
}

namespace {

PyObject* raise_text(PyObject* cls, const std::string& text) {
  // PyErr_SetString decodes with strict UTF-8; a message built from raw path bytes must still
  // raise its exception, so undecodable bytes are replaced instead of failing.
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  // When even the replacing decode fails, for example for lack of memory, that failure is already
  // pending and is what the caller sees.
  if (!message) return nullptr;
  PyErr_SetObject(cls, message.get());
  return nullptr;
}

}  // namespace

PyObject* set_python_error(const Error& error) {
  return raise_text(python_exception_class(error), error.message());
}

PyObject* set_os_error(const Error& error) { return raise_text(PyExc_OSError, error.message()); }

PyObject* set_os_error_for_code(const Error& error) {
  if (error.os_code() == 0) return set_os_error(error);
  // OSError(errno, strerror) picks the subclass itself; ask it, then raise that class with the
  // text alone (with two arguments str(e) would read "[Errno N] ...").
  PyRef probe = PyRef::steal(PyObject_CallFunction(PyExc_OSError, "is", error.os_code(), ""));
  if (!probe) return nullptr;
  // Only the probe's type is used: code 2 (ENOENT), for instance, yields FileNotFoundError.
  PyRef cls = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(probe.get())));
  const std::string& text = error.message();
  PyRef message = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  PyRef exception = PyRef::steal(PyObject_CallFunction(cls.get(), "(O)", message.get()));
  if (!exception) return nullptr;
  PyRef code = PyRef::steal(PyLong_FromLong(error.os_code()));
  // With one constructor argument OSError leaves errno as None, so it is set by hand.
  if (!code || PyObject_SetAttrString(exception.get(), "errno", code.get()) < 0) return nullptr;
  PyErr_SetObject(cls.get(), exception.get());
  return nullptr;
}

std::string exception_text(const Error& error) {
  return str_cat(python_exception_name(error), ": ", error.message());
}


PyObject* set_argument_type_error(const char* name, std::string_view message) {
  return raise_text(PyExc_TypeError, str_cat("argument '", name, "': ", message));
}

PyObject* prefix_pending_type_error(const char* name) {
  // Call this only with an exception pending; PyErr_ExceptionMatches requires one.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // PyErr_Fetch cleared the pending exception and handed over its references, so PyObject_Str
  // below starts with none pending and each return path drops the old objects.
  PyRef type_ref = PyRef::steal(type);
  PyRef value_ref = PyRef::steal(value);
  PyRef traceback_ref = PyRef::steal(traceback);
  PyRef text = PyRef::steal(value ? PyObject_Str(value) : nullptr);
  if (!text) {
    // A failing str() leaves its own exception, which is dropped so that the caller still gets a
    // TypeError naming the argument.
    PyErr_Clear();
    return set_argument_type_error(name, "wrong type");
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) {
    PyErr_Clear();
    return set_argument_type_error(name, "wrong type");
  }
  // The view points into a buffer owned by text, which lives until this call has copied it into
  // the new message.
  return set_argument_type_error(name, std::string_view(utf8, static_cast<size_t>(size)));
}

}  // namespace korvane::py
