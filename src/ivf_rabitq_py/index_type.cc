// The RabitqIndex heap type: its constructor, deallocation and the method table, in the
// order the host relies on. Docstrings begin with the text signature so that
// inspect.signature works on every method.
#include "ivf_rabitq_py/index_type.h"

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

namespace {

// Python object layout of an index. The memory comes from the type's allocator, not from a C++
// constructor, so the handle is kept behind a plain pointer: zeroed memory then already means "no
// handle yet", and rabitq_dealloc checks for that before it deletes anything.
struct RabitqIndexObject {
  // Must stay the first member, because every cast between PyObject* and RabitqIndexObject* relies
  // on the object header sitting at offset zero.
  PyObject_HEAD
  // Owned; shared with the calls running on it so that it outlives a dropped Python object.
  std::shared_ptr<index::IndexHandle>* handle;
};

// Set once by create_rabitq_index_type; the module is initialised at most once per process.
PyObject* g_type = nullptr;

// Does all the construction, since the type has no init slot. The arguments become C++ values
// first, then the index is opened, and the Python object is allocated last, so a bad argument or a
// failed open never leaves a half-built instance for the deallocator to handle.
PyObject* rabitq_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // One name per "O" in the format string below, in the same order, closed by a null. Adding a
    // parameter means changing this list, the format string, the output pointers and the type's
    // doc signature together.
    static const char* const kKeywords[] = {"path", "dim", "n_bits", "skip_fields", nullptr};
    // These receive borrowed references, so no return path has to release them. The two optional
    // ones stay null when the caller leaves them out.
    PyObject* path_arg = nullptr;
    PyObject* dim_arg = nullptr;
    PyObject* n_bits_arg = nullptr;
    PyObject* skip_arg = nullptr;
    // The bar splits required from optional: path and dim must be given, n_bits and skip_fields
    // may be missing. The text after the colon is the name shown in the parser's error messages.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OO:RabitqIndex", keyword_list(kKeywords),
                                     &path_arg, &dim_arg, &n_bits_arg, &skip_arg)) {
      return nullptr;
    }
    std::string path;
    index::IndexHandle::Options options;
    // From here on each converter copies into C++ storage while the interpreter lock is still
    // held, because the open further down may not look at any Python object.
    if (!to_string(path_arg, "path", &path)) return nullptr;
    if (!to_u64(dim_arg, "dim", &options.dim)) return nullptr;
    // An omitted n_bits is a null pointer and leaves the default of Options in place. An explicit
    // None is not null, so it goes through to_u64 like any other value.
    if (n_bits_arg && !to_u64(n_bits_arg, "n_bits", &options.n_bits)) return nullptr;
    if (!to_optional_string_set(skip_arg, "skip_fields", &options.skip_fields)) return nullptr;
    // Rejected before the index is opened, so a call with dim=0 ends here without reaching the
    // file system; dim=1 is the smallest value let through.
    if (options.dim == 0) return set_python_error(Error::invalid_input("dim must be >= 1"));

    // Waiting for the exclusive lock, recovery and the first open run without the lock.
    Result<std::shared_ptr<index::IndexHandle>> handle = without_gil([&] {
      // The lambda captures by reference but uses only the C++ path and options. Options is moved
      // from here, so it must not be read afterwards. Should this throw, the guard inside
      // without_gil takes the lock back while the stack unwinds.
      return index::IndexHandle::create(platform::default_file_system(), platform::Path(path),
                                        std::move(options));
    });
    // The interpreter lock is held again at this point, which setting a Python exception requires.
    if (!handle.ok()) return set_python_error(handle.error());

    // The slot is inherited from the base object type, as kSlots names none. The allocator returns
    // zeroed memory with a reference count of one and, for a heap type, also takes a reference to
    // the type, which rabitq_dealloc gives back.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    // The allocator has already set the exception. The opened index still belongs to the local
    // result and is dropped when this returns.
    if (self == nullptr) return nullptr;
    // Moves the share into a heap-allocated shared_ptr owned by the object; the matching delete is
    // in rabitq_dealloc.
    reinterpret_cast<RabitqIndexObject*>(self)->handle =
        new std::shared_ptr<index::IndexHandle>(std::move(handle).value());
    return self;
  });
}

// Runs when the last Python reference goes. It gives up only this object's share of the handle: a
// call or argument list that copied the shared_ptr through to_handle keeps the index alive until
// it finishes.
void rabitq_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<RabitqIndexObject*>(self);
  std::shared_ptr<index::IndexHandle>* handle = object->handle;
  // Detached before anything is deleted, so the object no longer points at the handle while other
  // threads may run.
  object->handle = nullptr;
  if (handle != nullptr) {
    // Releasing the last reference to a state tears it down (final WAL flush, unmapping),
    // which may block: do it without the interpreter lock when there is a state to drop.
    if (*handle && (*handle)->current_index()) {
      // Declared before the delete so that its destructor runs after it: the teardown happens
      // unlocked, and the lock is back before the type and the object's memory are touched below.
      ReleaseGil released;
      delete handle;
    } else {
      // With no open state to tear down, the switch of thread state would gain nothing, so the
      // lock is kept.
      delete handle;
    }
  }
  // Read while the object still exists; after free_fn its header, and with it the type pointer, is
  // gone.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  // Must come before the type's reference is dropped, since that reference may be the last thing
  // keeping the type alive.
  free_fn(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// Casts through a generic function pointer so that three-argument bodies fit the two-argument
// PyCFunction field without a cast warning. The compiler therefore can't check the signature
// against the flags: KORVANE_METHOD bodies need METH_VARARGS | METH_KEYWORDS, and
// KORVANE_NOARGS_METHOD bodies need METH_NOARGS.
#define KORVANE_KW(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Method descriptors keep pointers into this table, so it needs static storage. The "--" line ends
// the signature part of a docstring. Defaults written there are only text: changing one does not
// change what the method body parses. METH_STATIC entries are called with a null self, so they
// show no $self and must not use handle_of. The null entry ends the table.
PyMethodDef kMethods[] = {
    {"build", KORVANE_KW(method_build), METH_VARARGS | METH_KEYWORDS,
     "build($self, vectors, n, ids, metadatas, n_clusters, seed=42, sparse=None, "
     "skip_index=None, pca=None, quant_scale=0.0)\n--\n\n"
     "Bulk build from contiguous little-endian f32 bytes (n*dim) + ids + metadata JSON, with\n"
     "optional per-vector sparse terms [[(term, weight), ...], ...]."},
    {"search", KORVANE_KW(method_search), METH_VARARGS | METH_KEYWORDS,
     "search($self, query, k, nprobe=32, rerank=400, filter_json=None, ensure_target_k=False)"
     "\n--\n\n"
     "Search. Returns list of (id, distance) ascending.\n\n"
     "ensure_target_k falls back to an exact scan when a selective filter yields fewer than k\n"
     "hits."},
    {"calibrate_nprobe", KORVANE_KW(method_calibrate_nprobe), METH_VARARGS | METH_KEYWORDS,
     "calibrate_nprobe($self, n_samples, k, target_recall, grid, rerank=500, seed=1234, "
     "background=False)\n--\n\n"
     "Self-calibrate nprobe against target_recall. Samples n_samples live rows as queries,\n"
     "computes each one's exact top-k by brute force (excluding its own row), sweeps grid\n"
     "ascending and returns the smallest nprobe whose mean recall at k reaches the target\n"
     "(the largest grid value if none does). Deterministic given seed. Runs without the GIL on\n"
     "the data-parallel pool; background=True runs it on the maintenance pool instead."},
    {"add", KORVANE_KW(method_add), METH_VARARGS | METH_KEYWORDS,
     "add($self, id, vector, metadata=None, sparse=None)\n--\n\n"
     "Incrementally add (or upsert) one vector + metadata JSON + optional sparse.\n\n"
     "vector is little-endian f32 bytes (read zero-copy when 4-aligned) or any sequence of\n"
     "floats."},
    {"search_hybrid", KORVANE_KW(method_search_hybrid), METH_VARARGS | METH_KEYWORDS,
     "search_hybrid($self, query, sparse_query, k, nprobe=64, rerank=500, filter_json=None, "
     "rrf_k=60.0, ensure_target_k=False)\n--\n\n"
     "Hybrid dense+sparse search fused by Reciprocal Rank Fusion.\n\n"
     "Returns [(id, rrf_score)] descending."},
    {"sparse_search", KORVANE_KW(method_sparse_search), METH_VARARGS | METH_KEYWORDS,
     "sparse_search($self, sparse_query, k, filter_json=None)\n--\n\n"
     "Sparse-only retrieval returning [(id, score)] descending."},
    {"delete", KORVANE_KW(method_delete), METH_VARARGS | METH_KEYWORDS,
     "delete($self, id)\n--\n\n"
     "Tombstone a row by id. Returns True if it existed and was live."},
    {"flush", KORVANE_KW(method_flush), METH_NOARGS,
     "flush($self)\n--\n\n"
     "Checkpoint: persist the in-RAM delta + tombstones and reset the WAL.\n\n"
     "A checkpoint bounds the growth of the log and the replay time at open. It is not needed\n"
     "for durability (every add and delete is already durable in the log); run it\n"
     "periodically."},
    {"compact", KORVANE_KW(method_compact), METH_NOARGS,
     "compact($self)\n--\n\n"
     "Vacuum: fold the delta into the main index and drop tombstoned rows.\n\n"
     "A streaming repack: nothing is re-clustered or re-encoded. Safe across processes: it\n"
     "takes the exclusive lock (waits for in-flight writers and blocks new ones) and folds a\n"
     "fresh view of the whole write-ahead log, so no committed operation of a concurrent\n"
     "writer is lost."},
    {"rebuild", KORVANE_KW(method_rebuild), METH_VARARGS | METH_KEYWORDS,
     "rebuild($self, n_clusters=None)\n--\n\n"
     "Full re-cluster from scratch: fresh k-means with a right-sized number of clusters\n"
     "(default sqrt(live)), restoring recall after large incremental growth.\n\n"
     "Heavier than compact because k-means runs again; protected by the same crash-safe swap\n"
     "and cross-process locking. Ids, metadata, sparse terms and the PCA basis are preserved."},
    {"count", KORVANE_KW(method_count), METH_NOARGS, "count($self)\n--\n\n"},
    {"stats", KORVANE_KW(method_stats), METH_NOARGS,
     "stats($self)\n--\n\n"
     "(main_count, delta_count, deleted_count) for maintenance/auto-vacuum policy."},
    {"fit_count", KORVANE_KW(method_fit_count), METH_NOARGS,
     "fit_count($self)\n--\n\n"
     "#vectors at the last k-means fit; auto-rebuild compares live_count to this."},
    {"get_meta", KORVANE_KW(method_get_meta), METH_VARARGS | METH_KEYWORDS,
     "get_meta($self, ids, max_result_bytes=None)\n--\n\n"
     "Metadata JSON text per id, \"null\" for a missing or deleted id. With max_result_bytes,\n"
     "raises ValueError when the estimated memory of the result exceeds it."},
    {"get_meta_bounded", KORVANE_KW(method_get_meta_bounded), METH_VARARGS | METH_KEYWORDS,
     "get_meta_bounded($self, ids, max_result_bytes, fast_upper=False)\n--\n\n"
     "(texts, memory_units, null_count): get_meta under a memory budget in which null\n"
     "entries cost nothing; fast_upper allows a cheap upper-bound estimate per text."},
    {"has_ids", KORVANE_KW(method_has_ids), METH_VARARGS | METH_KEYWORDS,
     "has_ids($self, ids)\n--\n\n"
     "Liveness per id (True when a live row carries it), without reading metadata."},
    {"get_vectors", KORVANE_KW(method_get_vectors), METH_VARARGS | METH_KEYWORDS,
     "get_vectors($self, ids)\n--\n\n"
     "Dequantized vector per id (from its int8 copy); an empty list for a missing id."},
    {"get_sparse", KORVANE_KW(method_get_sparse), METH_VARARGS | METH_KEYWORDS,
     "get_sparse($self, ids)\n--\n\n"
     "Sparse (term, weight) list per id; an empty list for a missing or deleted id."},
    {"quant_scale", KORVANE_KW(method_quant_scale), METH_NOARGS,
     "quant_scale($self)\n--\n\n"
     "The segment-wide int8 quantisation scale; 0.0 when no index is held."},
    {"format_version", KORVANE_KW(method_format_version), METH_NOARGS,
     "format_version($self)\n--\n\n"
     "(opened_version, written_version): the on-disk format version this index was opened at,\n"
     "and the version this build writes."},
    {"pca_basis", KORVANE_KW(method_pca_basis), METH_NOARGS,
     "pca_basis($self)\n--\n\n"
     "(mean, components) as stored at build (dim mean values, then three components of dim\n"
     "values each, back to back), or None when the index has no PCA basis."},
    {"ids_matching", KORVANE_KW(method_ids_matching), METH_VARARGS | METH_KEYWORDS,
     "ids_matching($self, filter_json=None)\n--\n\n"
     "Ids of all live rows matching the filter: main rows in slot order, then delta rows in\n"
     "arrival order."},
    {"count_matching", KORVANE_KW(method_count_matching), METH_VARARGS | METH_KEYWORDS,
     "count_matching($self, filter_json=None)\n--\n\n"
     "Number of live rows matching the filter."},
    {"aggregate_by_ids", KORVANE_KW(method_aggregate_by_ids), METH_VARARGS | METH_KEYWORDS,
     "aggregate_by_ids($self, field, ids)\n--\n\n"
     "({value: count}, claimed_positions) over the live rows of ids for a string field, or\n"
     "None when the field has a numeric column or no string column (read the metadata\n"
     "instead)."},
    {"exists_matching", KORVANE_KW(method_exists_matching), METH_VARARGS | METH_KEYWORDS,
     "exists_matching($self, filter_json=None)\n--\n\n"
     "Whether any live row matches the filter."},
    {"set_durability", KORVANE_KW(method_set_durability), METH_VARARGS | METH_KEYWORDS,
     "set_durability($self, interval)\n--\n\n"
     "Durability mode for the WAL. interval=1 (default) fsyncs every op (strict).\n\n"
     "Larger values are group commit: the WAL is fsynced once every interval ops."},
    {"set_wal_sync_ms", KORVANE_KW(method_set_wal_sync_ms), METH_VARARGS | METH_KEYWORDS,
     "set_wal_sync_ms($self, ms)\n--\n\n"
     "Time-based WAL group commit: fsync at most once per ms milliseconds since the last\n"
     "durable sync instead of the op-count interval. ms=0 restores op-count / per-op\n"
     "durability. Persisted across reopens."},
    {"wal_sync_count", KORVANE_KW(method_wal_sync_count), METH_NOARGS,
     "wal_sync_count($self)\n--\n\n"
     "Count of WAL fsyncs performed by the group-commit path."},
    {"sync", KORVANE_KW(method_sync), METH_NOARGS,
     "sync($self)\n--\n\n"
     "Force-fsync the WAL tail (use with group commit before a quiescent point)."},
    {"close", KORVANE_KW(method_close), METH_NOARGS,
     "close($self)\n--\n\n"
     "Release the open index: its memory maps, the WAL file and the in-memory delta and\n"
     "tombstone state. The handle stays usable; the next call reopens lazily from disk."},
    {"verify_integrity", KORVANE_KW(method_verify_integrity), METH_NOARGS,
     "verify_integrity($self)\n--\n\n"
     "At-rest fsck of this segment's data files against their recorded CRCs.\n\n"
     "Returns (ok, messages); ok=False means bit-rot was detected. A legacy index without\n"
     "recorded checksums returns True with an informational note. Files are streamed without\n"
     "holding the GIL."},
    {"ids_matching_limit", KORVANE_KW(method_ids_matching_limit), METH_VARARGS | METH_KEYWORDS,
     "ids_matching_limit($self, filter_json, limit)\n--\n\n"
     "The first limit ids that ids_matching would return, in the same order."},
    {"distances_to_many", KORVANE_KW(method_distances_to_many),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "distances_to_many(jobs, parallel=True)\n--\n\n"
     "For each job (sources newest first, ids, query bytes): per id the distance a search would\n"
     "report between its row and the closest query, from the first source holding it live;\n"
     "NaN when none does. The GIL is released once for all jobs."},
    {"krql_fuse", KORVANE_KW(method_krql_fuse), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "krql_fuse(n_cols, clauses, divs, ban, gates, has_should, fill, prefer, top, parallel)"
     "\n--\n\n"
     "Multi-column KRQL fusion: pools the rows the clauses returned, fills the distances of\n"
     "columns that did not return a row from that column's sources, applies gates, ban and\n"
     "prefer boosts and keeps the best rows. Returns (pooled_ids, rows, scores, distances,\n"
     "weights, matched, filled, first_columns); lower scores are better."},
    {"meta_status_across", KORVANE_KW(method_meta_status_across),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "meta_status_across(sources, ids, metas, parallel=True)\n--\n\n"
     "Per id, bytes status of the given metadata against the first source (newest first) that\n"
     "decides: 0 undecided, 1 same, 2 different."},
    {"meta_status_columns", KORVANE_KW(method_meta_status_columns),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "meta_status_columns(columns, ids, metas, parallel=True)\n--\n\n"
     "meta_status_across for several stacks at once; metas are the rows' texts joined by\n"
     "newlines. Returns per column the positions whose metadata differs."},
    {nullptr, nullptr, 0, nullptr},
};

// With a new slot but no init slot, the inherited init ignores the constructor arguments instead
// of rejecting them. The zero entry ends the list.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(rabitq_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(rabitq_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("RabitqIndex(path, dim, n_bits=2, skip_fields=None)\n--\n\n")},
    {0, nullptr},
};

// The part before the dot becomes __module__ and the rest __name__. The basic size has to be that
// of RabitqIndexObject for the casts to hold. Without the base-type flag Python code can't
// subclass the type, and without the GC flag the deallocator has nothing to untrack, which fits a
// struct that holds no Python references.
PyType_Spec kSpec = {
    "korvane.RabitqIndex",
    static_cast<int>(sizeof(RabitqIndexObject)),
    0,
    Py_TPFLAGS_DEFAULT,
    kSlots,
};

}  // namespace

PyObject* create_rabitq_index_type(PyObject* module) {
  PyObject* type = PyType_FromModuleAndSpec(module, &kSpec, nullptr);
  if (type == nullptr) return nullptr;
  // Null on the first call, hence the X form. A repeated call releases the earlier type, and
  // to_handle then accepts instances of the newer one.
  Py_XDECREF(g_type);
  // Two references exist from here: the global keeps its own, and the one from creation passes to
  // the caller.
  g_type = Py_NewRef(type);
  return type;
}

// Follows two pointers, object to shared_ptr to handle, with no null check; rabitq_new returns an
// instance only once both are set. The result carries no share of its own, so it is valid only
// while the object or another shared_ptr keeps the handle alive.
index::IndexHandle& handle_of(PyObject* self) {
  return **reinterpret_cast<RabitqIndexObject*>(self)->handle;
}

bool to_handle(PyObject* obj, const char* name, std::shared_ptr<index::IndexHandle>* out) {
  // Before the type exists nothing can be an instance, so a null g_type counts as "no" and gives
  // the ordinary type error below instead of being passed to the interpreter.
  int is_index = g_type ? PyObject_IsInstance(obj, g_type) : 0;
  // Minus one means the check itself raised; that exception is left in place and not replaced by
  // the type error.
  if (is_index < 0) return false;
  if (is_index == 0) {
    set_argument_type_error(name, "expected a RabitqIndex");
    return false;
  }
  *out = *reinterpret_cast<RabitqIndexObject*>(obj)->handle;
  // The copy above added a share: a handle owned only by its Python object goes from one owner to
  // two, and back to one if that object is deallocated during the call.
  return true;
}

// The output is meaningful only when this returns true. An index listed twice gives two entries
// sharing one handle.
bool to_handle_list(PyObject* obj, const char* name,
                    std::vector<std::shared_ptr<index::IndexHandle>>* out) {
  out->clear();
  return for_each_item(obj, name, [&](PyObject* item) {
    // The slot is appended before the item is checked, so a rejected item leaves an empty pointer
    // at the end: for an index followed by the number 5, the list holds one handle and one null
    // when the conversion fails.
    return to_handle(item, name, &out->emplace_back());
  });
}

}  // namespace korvane::py
