// Module-level functions defined outside module.cc.
#pragma once

#include <Python.h>

namespace korvane::py {

// module_scan.cc: the JSON text scanners.
PyObject* scan_json_chunk(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* scan_json_text(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* scan_json_texts(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace korvane::py
