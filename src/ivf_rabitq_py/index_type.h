// The RabitqIndex type: a heap type made from a PyType_Spec whose instances each own one
// index::IndexHandle, and the method bodies its table dispatches to.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "ivf_rabitq/index/handle.h"

namespace korvane::py {

// Creates the RabitqIndex type for `module` and remembers it for to_handle. Returns a new
// reference, or null with an exception set.
PyObject* create_rabitq_index_type(PyObject* module);

// The handle of a RabitqIndex instance (`self` of every instance method).
index::IndexHandle& handle_of(PyObject* self);

// A RabitqIndex argument (a source of a stack). The handle is shared, so it stays valid while
// the interpreter lock is released even if the caller drops its Python reference meanwhile.
bool to_handle(PyObject* obj, const char* name, std::shared_ptr<index::IndexHandle>* out);
// A sequence of RabitqIndex (a stack of sources, newest first).
bool to_handle_list(PyObject* obj, const char* name,
                    std::vector<std::shared_ptr<index::IndexHandle>>* out);

// Method bodies, grouped by file. Instance methods take `self`; the static ones ignore it.
// Every body parses its arguments with the parameter names of its text signature, converts
// them, checks them, releases the interpreter lock for the disk and compute work and builds
// the result; failures leave with exactly one Python exception.
#define KORVANE_METHOD(name) PyObject* name(PyObject* self, PyObject* args, PyObject* kwargs)
#define KORVANE_NOARGS_METHOD(name) PyObject* name(PyObject* self, PyObject* unused)

// methods_maintenance.cc
KORVANE_METHOD(method_build);
KORVANE_NOARGS_METHOD(method_flush);
KORVANE_NOARGS_METHOD(method_compact);
KORVANE_METHOD(method_rebuild);
KORVANE_NOARGS_METHOD(method_verify_integrity);
// methods_search.cc
KORVANE_METHOD(method_search);
KORVANE_METHOD(method_calibrate_nprobe);
KORVANE_METHOD(method_search_hybrid);
KORVANE_METHOD(method_sparse_search);
// methods_write.cc
KORVANE_METHOD(method_add);
KORVANE_METHOD(method_delete);
KORVANE_METHOD(method_set_durability);
KORVANE_METHOD(method_set_wal_sync_ms);
KORVANE_NOARGS_METHOD(method_wal_sync_count);
KORVANE_NOARGS_METHOD(method_sync);
// methods_handle.cc
KORVANE_NOARGS_METHOD(method_count);
KORVANE_NOARGS_METHOD(method_stats);
KORVANE_NOARGS_METHOD(method_fit_count);
KORVANE_NOARGS_METHOD(method_quant_scale);
KORVANE_NOARGS_METHOD(method_format_version);
KORVANE_NOARGS_METHOD(method_close);
// methods_metadata.cc
KORVANE_METHOD(method_get_meta);
KORVANE_METHOD(method_get_meta_bounded);
KORVANE_METHOD(method_has_ids);
KORVANE_METHOD(method_get_vectors);
KORVANE_METHOD(method_get_sparse);
KORVANE_NOARGS_METHOD(method_pca_basis);
KORVANE_METHOD(method_ids_matching);
KORVANE_METHOD(method_count_matching);
KORVANE_METHOD(method_aggregate_by_ids);
KORVANE_METHOD(method_exists_matching);
KORVANE_METHOD(method_ids_matching_limit);
// methods_cross_source.cc (static)
KORVANE_METHOD(method_distances_to_many);
KORVANE_METHOD(method_krql_fuse);
KORVANE_METHOD(method_meta_status_across);
KORVANE_METHOD(method_meta_status_columns);

}  // namespace korvane::py
