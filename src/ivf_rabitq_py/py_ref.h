// PyRef: an owning PyObject* that releases its reference when it goes out of scope, so every
// early return of a binding function drops what it created. Requires the interpreter lock
// wherever a PyRef is created, reset or destroyed.
#pragma once

#include <Python.h>

#include <utility>

namespace korvane::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (the result of a call that returns one); null is allowed and
  // means "no object" (usually: an exception is set).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Hands the reference to the caller (for returning it to the interpreter).
  PyObject* release() { return std::exchange(obj_, nullptr); }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace korvane::py
