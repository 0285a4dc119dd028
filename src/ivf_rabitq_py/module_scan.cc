// scan_json_chunk, scan_json_text and scan_json_texts: the Python side of the JSON text
// scanners (argument rules, zero-copy buffers, releasing the interpreter lock for long
// inputs). The byte-level scan is json_scan.h.
#include <Python.h>

#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/json_scan.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/module_functions.h"
#include "ivf_rabitq_py/py_error.h"
#include "ivf_rabitq_py/py_ref.h"

namespace korvane::py {

namespace {

// Scans of this many bytes or more run without the interpreter lock; below it, releasing
// and re-taking the lock costs more than the scan.
constexpr size_t kReleaseGilBytes = 16384;

// Scans a buffer owned by a live, immutable Python object (bytes, or a str's UTF-8 form).
JsonScanResult scan_buffer(const char* data, size_t size, uint8_t state) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  if (size >= kReleaseGilBytes) {
    return without_gil([&] { return scan_json_bytes(bytes, size, state); });
  }
  return scan_json_bytes(bytes, size, state);
}

PyObject* counts_tuple(const JsonScanResult& r) {
  return Py_BuildValue("(KKK)", static_cast<unsigned long long>(r.commas),
                       static_cast<unsigned long long>(r.openers),
                       static_cast<unsigned long long>(r.colons));
}

PyObject* raise_not_texts() {
  PyErr_SetString(PyExc_TypeError, "expected an iterable of JSON strings");
  return nullptr;
}

// Adds the counts of one item of scan_json_texts to `total`; false with TypeError set when
// the item is not a str.
bool add_text(PyObject* item, JsonScanResult* total) {
  if (!PyUnicode_Check(item)) {
    raise_not_texts();
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size);
  if (utf8 == nullptr) return false;
  // Texts are independent: each starts outside a string.
  JsonScanResult r = scan_buffer(utf8, static_cast<size_t>(size), kJsonOutsideString);
  total->commas += r.commas;
  total->openers += r.openers;
  total->colons += r.colons;
  return true;
}

}  // namespace

PyObject* scan_json_chunk(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"data", "state", nullptr};
    PyObject* data_arg = nullptr;
    PyObject* state_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:scan_json_chunk",
                                     keyword_list(kKeywords), &data_arg, &state_arg)) {
      return nullptr;
    }
    std::string_view data;
    int64_t state = 0;
    if (!to_bytes(data_arg, "data", &data)) return nullptr;
    if (state_arg && !to_i64(state_arg, "state", &state)) return nullptr;
    if (state < 0 || state > 3) {
      return set_python_error(Error::invalid_input("JSON scanner state must be in 0..3"));
    }
    // State 2 (an escape pending outside a string) means nothing and reads as 0.
    const uint8_t start = (state & 1) ? static_cast<uint8_t>(state) : kJsonOutsideString;
    JsonScanResult r = scan_buffer(data.data(), data.size(), start);
    return Py_BuildValue("(KKKI)", static_cast<unsigned long long>(r.commas),
                         static_cast<unsigned long long>(r.openers),
                         static_cast<unsigned long long>(r.colons),
                         static_cast<unsigned int>(r.state));
  });
}

PyObject* scan_json_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"text", nullptr};
    PyObject* text_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:scan_json_text", keyword_list(kKeywords),
                                     &text_arg)) {
      return nullptr;
    }
    if (!PyUnicode_Check(text_arg)) {
      return set_argument_type_error("text", "expected str");
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text_arg, &size);
    if (utf8 == nullptr) return nullptr;
    return counts_tuple(scan_buffer(utf8, static_cast<size_t>(size), kJsonOutsideString));
  });
}

PyObject* scan_json_texts(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"texts", nullptr};
    PyObject* texts = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:scan_json_texts", keyword_list(kKeywords),
                                     &texts)) {
      return nullptr;
    }
    if (PyUnicode_Check(texts)) return raise_not_texts();
    JsonScanResult total;
    if (PyList_Check(texts)) {
      // The length is re-read before every step: another thread may shrink the list while a
      // long item is scanned without the lock, and the walk must end instead of reading past
      // the end. Each item is held by a strong reference while it is scanned.
      for (Py_ssize_t i = 0; i < PyList_Size(texts); ++i) {
        PyRef item = PyRef::borrow(PyList_GetItem(texts, i));
        if (!item) return nullptr;
        if (!add_text(item.get(), &total)) return nullptr;
      }
    } else if (PyTuple_Check(texts)) {
      const Py_ssize_t n = PyTuple_Size(texts);
      for (Py_ssize_t i = 0; i < n; ++i) {
        if (!add_text(PyTuple_GetItem(texts, i), &total)) return nullptr;
      }
    } else {
      PyRef iterator = PyRef::steal(PyObject_GetIter(texts));
      if (!iterator) return nullptr;
      while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!add_text(item.get(), &total)) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    return counts_tuple(total);
  });
}

}  // namespace korvane::py
