// How failures leave the binding: every error value becomes exactly one Python exception, and
// no C++ exception or crash ever reaches the interpreter.
//
// The binding carries its own failures as korvane::Error values of three kinds: kIo
// (OSError), kInvalidInput (ValueError) and kState (RuntimeError). Errors of the index core
// cross as OSError carrying their text, except the core's kInvalidInput and kState, which
// keep their ValueError and RuntimeError. Only this binding knows exception classes: the core
// describes a failure by its kind and, where a caller reports steps apart, its origin
// (ErrorOrigin::kAccess for the lock and freshness check; see raise_unit_error).
#pragma once

#include <Python.h>

#include <new>
#include <string>
#include <string_view>

#include "ivf_rabitq/base/result.h"

namespace korvane::py {

// The exception class an error is raised as (PyExc_OSError, PyExc_ValueError or
// PyExc_RuntimeError).
PyObject* python_exception_class(const Error& error);

// The class name of python_exception_class: "OSError", "ValueError" or "RuntimeError".
const char* python_exception_name(const Error& error);

// Sets the Python exception for `error` (its class as above, its message as the text).
// Requires the interpreter lock. Always returns null, so callers can `return
// set_python_error(e);` from an entry point.
PyObject* set_python_error(const Error& error);

// Raises `error` as OSError whatever its kind. Used by the methods that run their work as one
// unit reporting failures as text ("Some methods ... raise every failure of that unit as
// OSError"). Returns null.
PyObject* set_os_error(const Error& error);

// Raises `error` as the OSError subclass that Python maps its system error code to
// (PermissionError for EACCES, FileNotFoundError for ENOENT, ... ; plain OSError for codes
// without one or for a code of 0), with the error's text as the only argument, so str(e) is
// that text itself. The exception's errno attribute holds the code. Returns null.
PyObject* set_os_error_for_code(const Error& error);

// The text form of an error that first arose as a Python exception inside such a unit: its
// class name, a colon, a blank and its message, e.g. "RuntimeError: index not built/opened".
std::string exception_text(const Error& error);


// Sets TypeError "argument '<name>': <message>", the form every argument conversion failure
// takes. Returns null.
PyObject* set_argument_type_error(const char* name, std::string_view message);

// Prefixes a pending TypeError with "argument '<name>': " (the interpreter's own TypeError
// from a conversion call such as PyNumber_Index); any other pending exception is left as it
// is. Returns null.
PyObject* prefix_pending_type_error(const char* name);

// Runs a binding entry point body. `body` returns a new reference or null with an exception
// set; a std::bad_alloc becomes MemoryError and any other stray C++ exception RuntimeError,
// so the interpreter always gets an exception and never a crash.
template <typename Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected internal error");
    return nullptr;
  }
}

// The same for entry points that return an int status (0 on success, -1 with an exception).
template <typename Body>
int guarded_status(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return -1;
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected internal error");
    return -1;
  }
}

}  // namespace korvane::py
