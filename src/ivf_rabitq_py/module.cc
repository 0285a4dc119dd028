// Module initialisation (placeholder until the full surface lands).
#include <Python.h>

static struct PyModuleDef korvane_module = {PyModuleDef_HEAD_INIT, "korvane", nullptr, -1,
                                            nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_korvane(void) { return PyModule_Create(&korvane_module); }
