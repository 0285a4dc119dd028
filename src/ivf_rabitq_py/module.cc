// Module initialisation and the module-level functions other than the JSON scanners
// (module_scan.cc). The module holds exactly the class RabitqIndex and seven functions, in
// this order, and is initialised at most once per process.
#include <Python.h>

#include <atomic>

#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/index/handle.h"
#include "ivf_rabitq/index/maintenance/merge.h"
#include "ivf_rabitq/platform/file_system.h"
#include "ivf_rabitq/storage/residency.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/module_functions.h"
#include "ivf_rabitq_py/py_error.h"
#include "ivf_rabitq_py/py_ref.h"

namespace korvane::py {

namespace {

// Converts all arguments into a MergeRequest, runs the merge on another thread, then builds the
// (rows, dropped ids) tuple. Nothing starts until every argument has converted, so a bad argument
// cannot leave a partly written merge behind.
PyObject* merge_segments(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"out",  "dirs", "tombstones", "n_clusters", "scale",
                                            "skip", "pca",  "n_bits",     "seed",       nullptr};
    PyObject* out_arg = nullptr;
    PyObject* dirs_arg = nullptr;
    PyObject* tombstones_arg = nullptr;
    PyObject* n_clusters_arg = nullptr;
    PyObject* scale_arg = nullptr;
    PyObject* skip_arg = nullptr;
    PyObject* pca_arg = nullptr;
    PyObject* n_bits_arg = nullptr;
    PyObject* seed_arg = nullptr;
    // Eight arguments are required; seed alone may be left out and is then 42.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO|O:merge_segments",
                                     keyword_list(kKeywords), &out_arg, &dirs_arg,
                                     &tombstones_arg, &n_clusters_arg, &scale_arg, &skip_arg,
                                     &pca_arg, &n_bits_arg, &seed_arg)) {
      return nullptr;
    }
    std::string out;
    std::vector<std::string> dirs;
    std::vector<std::string> tombstones;
    uint64_t n_clusters = 0;
    float scale = 0.0f;
    std::vector<std::string> skip;
    // Stays empty when the conversion yields no basis; the request's mean and components then keep
    // their defaults. The two are set together or not at all.
    std::optional<PcaBasis> pca;
    uint64_t n_bits = 0;
    uint64_t seed = 42;
    if (!to_string(out_arg, "out", &out)) return nullptr;
    if (!to_string_list(dirs_arg, "dirs", &dirs)) return nullptr;
    if (!to_string_list(tombstones_arg, "tombstones", &tombstones)) return nullptr;
    if (!to_u64(n_clusters_arg, "n_clusters", &n_clusters)) return nullptr;
    if (!to_f32(scale_arg, "scale", &scale)) return nullptr;
    if (!to_string_list(skip_arg, "skip", &skip)) return nullptr;
    if (!to_pca(pca_arg, "pca", &pca)) return nullptr;
    if (!to_u64(n_bits_arg, "n_bits", &n_bits)) return nullptr;
    if (seed_arg && !to_u64(seed_arg, "seed", &seed)) return nullptr;
    // The strings and lists are moved into the request, so out, dirs and tombstones must not be
    // used below this point.
    index::MergeRequest request;
    request.out = std::move(out);
    request.dirs = std::move(dirs);
    request.tombstones = std::move(tombstones);
    request.n_clusters = n_clusters;
    request.scale = scale;
    // Copied element by element because the request wants a FieldSet, not the vector that the
    // converter fills.
    request.skip = metadata::FieldSet(skip.begin(), skip.end());
    if (pca) {
      request.pca_mean = std::move(pca->mean);
      request.pca_components = std::move(pca->components);
    }
    request.n_bits = n_bits;
    request.seed = seed;
    // The whole merge is one task on the maintenance pool, run without the interpreter lock;
    // this thread waits for it.
    std::optional<Result<index::MergeResult>> merged;
    // The task writes merged and reads request through references to this stack frame, so the wait
    // must last until the task has ended. Returning earlier would leave the task with dangling
    // references.
    without_gil([&] {
      run_on_maintenance_pool(
          [&] { merged.emplace(index::merge_segments(platform::default_file_system(), request)); });
    });
    // A failed merge is raised through set_os_error, whereas the searches use set_python_error, so
    // callers see a different mapping of errors here. Reading merged without testing it for a
    // value relies on the task having filled it.
    if (!merged->ok()) return set_os_error(merged->error());
    const index::MergeResult& result = merged->value();
    PyRef dropped = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(result.dropped.size())));
    if (!dropped) return nullptr;
    for (size_t i = 0; i < result.dropped.size(); ++i) {
      const std::string& id = result.dropped[i];
      // The "replace" mode turns malformed UTF-8 into U+FFFD instead of raising: the bytes 61 FF
      // come back as "a" followed by U+FFFD. A strict decode would raise after the merge had
      // already finished, and the caller would lose its result.
      PyObject* item =
          PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace");
      if (!item) return nullptr;
      PyList_SetItem(dropped.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    PyRef rows = PyRef::steal(PyLong_FromUnsignedLongLong(result.rows));
    if (!rows) return nullptr;
    // PyTuple_Pack takes its own references, unlike the SetItem calls, so both PyRefs keep theirs
    // and release them on return. Calling release() here would leak.
    return PyTuple_Pack(2, rows.get(), dropped.get());
  });
}

// Only converts the two counts and forwards them; the limit itself lives in index::slot_space_ok.
// The interpreter lock stays held throughout.
PyObject* slot_space_ok(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"current", "adding", nullptr};
    PyObject* current_arg = nullptr;
    PyObject* adding_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:slot_space_ok", keyword_list(kKeywords),
                                     &current_arg, &adding_arg)) {
      return nullptr;
    }
    uint64_t current = 0;
    uint64_t adding = 0;
    if (!to_u64(current_arg, "current", &current)) return nullptr;
    if (!to_u64(adding_arg, "adding", &adding)) return nullptr;
    return PyBool_FromLong(index::slot_space_ok(current, adding));
  });
}

// Registered as METH_NOARGS, so Python rejects any arguments before this runs and the second
// parameter is unused.
PyObject* ivf_open_count(PyObject*, PyObject*) {
  return guarded([] { return PyLong_FromUnsignedLongLong(index::ivf_open_count()); });
}

PyObject* set_residency(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"prewarm", "mlock", nullptr};
    PyObject* prewarm_arg = nullptr;
    PyObject* mlock_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:set_residency", keyword_list(kKeywords),
                                     &prewarm_arg, &mlock_arg)) {
      return nullptr;
    }
    // Both flags are converted before anything is stored, so a bad mlock value raises and leaves
    // the prewarm setting as it was.
    bool prewarm = false;
    bool mlock = false;
    if (!to_bool(prewarm_arg, "prewarm", &prewarm)) return nullptr;
    if (!to_bool(mlock_arg, "mlock", &mlock)) return nullptr;  // checked; never locks pages
    storage::set_prewarm(prewarm);
    return new_none();
  });
}

// Functions that take keywords have three parameters, while PyCFunction has two. Going through
// void (*)() keeps compilers from warning about the mismatched cast. Python picks the real
// signature from the flags, so a three-parameter function must be listed with METH_KEYWORDS, or it
// would be called with the wrong arguments.
#define KORVANE_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// In the order they are added to the module, after the class.
PyMethodDef kFunctions[] = {
    {"merge_segments", KORVANE_FN(merge_segments), METH_VARARGS | METH_KEYWORDS,
     "merge_segments(out, dirs, tombstones, n_clusters, scale, skip, pca, n_bits, seed=42)"
     "\n--\n\n"
     "Merge segment directories (oldest first) into one new segment at out. The merge runs\n"
     "entirely inside the module with the GIL released and drops the tombstoned ids, so the\n"
     "host flushes and compacts without passing vectors through Python. Returns\n"
     "(rows_written, dropped_ids)."},
    {"slot_space_ok", KORVANE_FN(slot_space_ok), METH_VARARGS | METH_KEYWORDS,
     "slot_space_ok(current, adding)\n--\n\n"
     "Slot-space capacity check (current + adding <= 2**32 - 2), exposed for testing the\n"
     "fail-closed overflow guard."},
    {"ivf_open_count", KORVANE_FN(ivf_open_count), METH_NOARGS,
     "ivf_open_count()\n--\n\n"
     "Total `IvfIndex::open()` calls this process has made"},
    {"set_residency", KORVANE_FN(set_residency), METH_VARARGS | METH_KEYWORDS,
     "set_residency(prewarm, mlock)\n--\n\n"
     "Set the process-global residency policy (prewarm / mlock of hot scan files).\n\n"
     "The host's automatic residency logic calls this instead of changing the process\n"
     "environment: maps are opened without the GIL, and reading an environment variable that\n"
     "another thread is setting is a data race. The setting takes effect on the next open or\n"
     "reopen and overrides the KORVANE_PREWARM seed. mlock is accepted but locks nothing."},
    {"scan_json_chunk", KORVANE_FN(scan_json_chunk), METH_VARARGS | METH_KEYWORDS,
     "scan_json_chunk(data, state=0)\n--\n\n"
     "Return `(commas, openers, colons, next_state)` for a JSON byte chunk.\n"
     "State bit 0 means inside a string; bit 1 means an odd trailing backslash run."},
    {"scan_json_text", KORVANE_FN(scan_json_text), METH_VARARGS | METH_KEYWORDS,
     "scan_json_text(text)\n--\n\n"
     "Return `(commas, openers, colons)` outside quoted strings in a JSON text."},
    {"scan_json_texts", KORVANE_FN(scan_json_texts), METH_VARARGS | METH_KEYWORDS,
     "scan_json_texts(texts)\n--\n\n"
     "Aggregate independent JSON texts with one Python-to-native call and no joined copy.\n"
     "Lists and tuples avoid Python iterator allocation; other iterables stream itemwise."},
};

// Single-phase initialisation: the module object keeps process-wide state (the handle type
// every source argument is checked against), so a second run of the entry point, from a
// subinterpreter or a direct call, is refused instead of building a second copy.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "korvane", nullptr, -1,     nullptr,
                       nullptr,               nullptr,   nullptr, nullptr};

// Shared by all interpreters in the process. Nothing sets it back to false, so an attempt that
// fails later in init_module counts as well.
std::atomic<bool> g_initialised{false};

PyObject* init_module() {
  // Test and set happen in one atomic step: if two threads arrive together, exactly one sees false
  // and goes on, and the other gets the ImportError.
  if (g_initialised.exchange(true)) {
    PyErr_SetString(PyExc_ImportError,
                    "korvane may only be initialised once per interpreter process");
    return nullptr;
  }
  // The definition has no method table, so the new module starts without functions; the loop below
  // adds them. Until release(), the PyRef owns the module, and an early return discards the
  // half-built one.
  PyRef module = PyRef::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  PyRef type = PyRef::steal(create_rabitq_index_type(module.get()));
  // PyModule_AddObjectRef takes a new reference instead of stealing one, so the PyRef still drops
  // its own. The null test comes first so that type is not used when creating the class failed.
  if (!type || PyModule_AddObjectRef(module.get(), "RabitqIndex", type.get()) < 0) return nullptr;
  PyRef module_name = PyRef::steal(PyUnicode_FromString("korvane"));
  if (!module_name) return nullptr;
  // Must iterate by reference: the function object keeps the address of its PyMethodDef, so the
  // entry has to live as long as the process, as the static table does. A loop copy would dangle.
  for (PyMethodDef& def : kFunctions) {
    // The module becomes the self argument of the function, and module_name its __module__
    // attribute.
    PyRef function = PyRef::steal(PyCFunction_NewEx(&def, module.get(), module_name.get()));
    if (!function || PyModule_AddObjectRef(module.get(), def.ml_name, function.get()) < 0) {
      return nullptr;
    }
  }
  return module.release();
}

}  // namespace

}  // namespace korvane::py

// Python finds this entry point by name, PyInit_ followed by the module name, so it stays outside
// the namespace and has to change together with the name in kModule.
PyMODINIT_FUNC PyInit_korvane(void) {
  return korvane::py::guarded([] { return korvane::py::init_module(); });
}
