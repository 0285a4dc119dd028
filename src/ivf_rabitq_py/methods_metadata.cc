// Metadata queries by id and by filter, the sparse terms by id, and the PCA basis.
#include "ivf_rabitq/index/queries.h"
#include "ivf_rabitq/index/row_filter.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"
#include "ivf_rabitq_py/py_ref.h"

namespace korvane::py {

namespace {

// The result views the string inside `filter_json`, so that optional must outlive the returned
// view. An absent filter stays distinct from an empty one: nullopt gives nullopt, while "" gives a
// view of length zero.
std::optional<std::string_view> filter_text(const std::optional<std::string>& filter_json) {
  if (!filter_json.has_value()) return std::nullopt;
  return std::string_view(*filter_json);
}

// Runs `query(state)` without the interpreter lock on a current state. The state reference is
// dropped there too: releasing the last one tears the state down, which may touch the disk.
template <typename Out, typename Query>
Status run_query(index::IndexHandle& handle, Out& out, Query&& query) {
  // `query` runs inside this lambda, so it must not touch Python objects or set a Python error. It
  // works on C++ values converted beforehand and reports failure through the returned Status,
  // which the caller turns into an exception once the lock is held again.
  return without_gil([&]() -> Status {
    // The shared reference keeps this state alive for the whole query, even if another thread
    // closes the handle meanwhile.
    KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<index::IvfIndex> state, handle.index_for_read());
    // `out` belongs to the caller and outlives the state, so a query must return values that own
    // their data, not views into the state. On an error the macro returns early, and callers check
    // the Status before they read `out`.
    KORVANE_ASSIGN_OR_RETURN(out, query(*state));
    return Status();
  });
}

// The same for a query that takes a compiled filter: the filter is compiled (or taken from
// the state's cache) first, so a bad filter fails before any row is read.
template <typename Out, typename Query>
Status run_filter_query(index::IndexHandle& handle, const std::optional<std::string>& filter_json,
                        Out& out, Query&& query) {
  // The wrapper hands run_query an ordinary one-argument query, so filter errors and query errors
  // come back through the same Status. Its declared return type also lets the filter lambdas below
  // leave theirs out.
  return run_query(handle, out, [&](index::IvfIndex& state) -> Result<Out> {
    // Compilation uses the same state the query then reads, so filter and rows belong together.
    // `compiled` holds the filter until the query has returned; the query gets only the raw
    // pointer and must not keep it.
    KORVANE_ASSIGN_OR_RETURN(filter::FilterPtr compiled,
                             index::compile_filter(state, filter_text(filter_json)));
    return query(state, compiled.get());
  });
}

// Parses the single `ids` argument of the id-only methods.
bool parse_ids(PyObject* args, PyObject* kwargs, const char* format,
               std::vector<std::string>* ids) {
  // `format` must describe exactly one object, because only one output pointer is passed. The part
  // after its colon is the method name Python puts into argument errors. A false return means the
  // Python error is already set, so callers just return nullptr.
  static const char* const kKeywords[] = {"ids", nullptr};
  PyObject* ids_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keyword_list(kKeywords), &ids_arg)) {
    return false;
  }
  // `ids_arg` is a borrowed reference, so nothing is released here; the ids are copied into C++
  // strings before the interpreter lock is given up.
  return to_string_list(ids_arg, "ids", ids);
}

// Parses the single optional `filter_json` argument of the filter-only methods.
bool parse_filter(PyObject* args, PyObject* kwargs, const char* format,
                  std::optional<std::string>* filter_json) {
  // With a "|O" format the argument may be left out. Parsing then succeeds and `filter_arg` stays
  // null, so the conversion below is called with a null pointer in that case.
  static const char* const kKeywords[] = {"filter_json", nullptr};
  PyObject* filter_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, keyword_list(kKeywords), &filter_arg)) {
    return false;
  }
  return to_optional_string(filter_arg, "filter_json", filter_json);
}

PyObject* bool_list(const std::vector<bool>& values) {
  // PyList_New(n) creates n empty slots, so each index must be filled before the list is handed to
  // Python code.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    // PyList_SetItem takes over the reference it is given, so the new item is not released here.
    // PyBool_FromLong cannot fail, which is why this loop has no null check, unlike float_list.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyBool_FromLong(values[i] ? 1 : 0));
  }
  return list.release();
}

PyObject* float_list(const std::vector<float>& values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    // Widening to double is exact, so Python sees the stored single-precision value: 0.1f arrives
    // as 0.10000000149011612, not 0.1.
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    // `list` still owns the partly filled list here and frees it on return; slots not yet filled
    // are null, which list deallocation accepts.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

}  // namespace

PyObject* method_get_meta(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"ids", "max_result_bytes", nullptr};
    PyObject* ids_arg = nullptr;
    PyObject* budget_arg = nullptr;
    // Only `ids` is required; `budget_arg` stays null when the caller leaves the budget out.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:get_meta", keyword_list(kKeywords),
                                     &ids_arg, &budget_arg)) {
      return nullptr;
    }
    std::vector<std::string> ids;
    std::optional<uint64_t> max_result_bytes;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    if (!to_optional_u64(budget_arg, "max_result_bytes", &max_result_bytes)) return nullptr;
    std::vector<std::string> texts;
    Status done = run_query(handle_of(self), texts,
                            [&](const index::IvfIndex& state) -> Result<std::vector<std::string>> {
                              // Without a budget the unbounded lookup runs. Any given number, 0
                              // included, selects the bounded one, because the test is for
                              // presence and not for a nonzero value.
                              if (!max_result_bytes.has_value()) return index::get_meta(state, ids);
                              KORVANE_ASSIGN_OR_RETURN(
                                  index::BoundedMeta bounded,
                                  index::get_meta_bounded(state, ids, *max_result_bytes,
                                                          /*charge_nulls=*/true, /*fast=*/false));
                              // `bounded.texts` is a member, not a whole local variable, so a
                              // plain return would copy every string; the explicit move avoids
                              // that. The `units` and `nulls` totals are dropped on this path.
                              return std::move(bounded.texts);
                            });
    if (!done.ok()) return set_python_error(done.error());
    return to_py_string_list(texts);
  });
}

// Returns the tuple (texts, units, nulls). It differs from get_meta in that the budget is
// mandatory, nulls are not charged to it but reported as the third element, and the caller may
// choose the fast mode.
PyObject* method_get_meta_bounded(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"ids", "max_result_bytes", "fast_upper", nullptr};
    PyObject* ids_arg = nullptr;
    PyObject* budget_arg = nullptr;
    PyObject* fast_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:get_meta_bounded",
                                     keyword_list(kKeywords), &ids_arg, &budget_arg, &fast_arg)) {
      return nullptr;
    }
    std::vector<std::string> ids;
    uint64_t max_result_bytes = 0;
    bool fast_upper = false;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    if (!to_u64(budget_arg, "max_result_bytes", &max_result_bytes)) return nullptr;
    // An omitted flag leaves `fast_arg` null and keeps the default false. An explicit None is not
    // null, so it does go through to_bool.
    if (fast_arg && !to_bool(fast_arg, "fast_upper", &fast_upper)) return nullptr;
    index::BoundedMeta bounded;
    Status done = run_query(handle_of(self), bounded, [&](const index::IvfIndex& state) {
      return index::get_meta_bounded(state, ids, max_result_bytes, /*charge_nulls=*/false,
                                     fast_upper);
    });
    if (!done.ok()) return set_python_error(done.error());
    // The Python objects are built only after run_query has returned, when the interpreter lock is
    // held again.
    PyRef texts = PyRef::steal(to_py_string_list(bounded.texts));
    if (!texts) return nullptr;
    PyRef units = PyRef::steal(PyLong_FromUnsignedLongLong(bounded.units));
    if (!units) return nullptr;
    PyRef nulls = PyRef::steal(PyLong_FromUnsignedLongLong(bounded.nulls));
    if (!nulls) return nullptr;
    // PyTuple_Pack adds its own references, so the three PyRefs still release theirs on return.
    // Calling release() on them here would leak.
    return PyTuple_Pack(3, texts.get(), units.get(), nulls.get());
  });
}

PyObject* method_has_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<std::string> ids;
    if (!parse_ids(args, kwargs, "O:has_ids", &ids)) return nullptr;
    std::vector<bool> live;
    // run_query unpacks a Result, so the lambda declares that type explicitly; the plain vector
    // type in `live` is what it unpacks into.
    Status done = run_query(handle_of(self), live,
                            [&](const index::IvfIndex& state) -> Result<std::vector<bool>> {
                              return index::has_ids(state, ids);
                            });
    if (!done.ok()) return set_python_error(done.error());
    return bool_list(live);
  });
}

PyObject* method_get_vectors(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<std::string> ids;
    if (!parse_ids(args, kwargs, "O:get_vectors", &ids)) return nullptr;
    std::vector<std::vector<float>> vectors;
    Status done = run_query(
        handle_of(self), vectors,
        [&](const index::IvfIndex& state) -> Result<std::vector<std::vector<float>>> {
          return index::get_vectors(state, ids);
        });
    if (!done.ok()) return set_python_error(done.error());
    // The outer list has one entry per vector the query returned, and each inner list takes its
    // length from its own vector, so an empty vector becomes an empty list.
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(vectors.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < vectors.size(); ++i) {
      PyObject* row = float_list(vectors[i]);
      // A failed row leaves its Python error set, and returning frees the outer list together with
      // the rows already stored in it.
      if (row == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row);
    }
    return list.release();
  });
}

PyObject* method_get_sparse(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::vector<std::string> ids;
    if (!parse_ids(args, kwargs, "O:get_sparse", &ids)) return nullptr;
    std::vector<std::vector<storage::SparseTerm>> rows;
    Status done = run_query(
        handle_of(self), rows,
        [&](const index::IvfIndex& state)
            -> Result<std::vector<std::vector<storage::SparseTerm>>> {
          return index::get_sparse(state, ids);
        });
    if (!done.ok()) return set_python_error(done.error());
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Each row becomes a list of (term, weight) tuples in the order the query gave: terms {7,
      // 0.5} and {9, 0.25} become [(7, 0.5), (9, 0.25)]. A row without terms becomes an empty
      // list.
      PyRef row = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows[i].size())));
      if (!row) return nullptr;
      for (size_t t = 0; t < rows[i].size(); ++t) {
        PyRef term = PyRef::steal(PyLong_FromUnsignedLong(rows[i][t].term));
        if (!term) return nullptr;
        PyRef weight = PyRef::steal(PyFloat_FromDouble(static_cast<double>(rows[i][t].weight)));
        if (!weight) return nullptr;
        // Two ownership rules meet here: PyTuple_Pack adds references, so `term` and `weight`
        // still release theirs, while PyList_SetItem takes over `pair`, which is therefore held as
        // a raw pointer.
        PyObject* pair = PyTuple_Pack(2, term.get(), weight.get());
        if (pair == nullptr) return nullptr;
        PyList_SetItem(row.get(), static_cast<Py_ssize_t>(t), pair);
      }
      // release() gives the row's only reference to the outer list; passing row.get() instead
      // would have it released twice.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), row.release());
    }
    return list.release();
  });
}

PyObject* method_pca_basis(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    // Only the freshness check runs without the interpreter lock; the basis is copied out of
    // the state there, so the state reference is dropped before the lock is taken back.
    Result<std::optional<PcaBasis>> basis =
        without_gil([&]() -> Result<std::optional<PcaBasis>> {
          KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<index::IvfIndex> state,
                                   handle.index_for_read());
          // A basis needs both parts, so if either vector is empty the method returns None instead
          // of a half-filled tuple.
          if (state->pca_mean.empty() || state->pca_components.empty()) {
            return std::optional<PcaBasis>();
          }
          return std::optional<PcaBasis>(PcaBasis{state->pca_mean, state->pca_components});
        });
    // There are three outcomes: an error is raised, a missing basis becomes None, and a present
    // one becomes the tuple (mean, components).
    if (!basis.ok()) return set_python_error(basis.error());
    if (!basis->has_value()) return new_none();
    PyRef mean = PyRef::steal(float_list((*basis)->mean));
    if (!mean) return nullptr;
    // The components are returned as one flat list, not as a list of rows: 8 stored floats give a
    // list of 8 numbers, and the caller has to split them.
    PyRef components = PyRef::steal(float_list((*basis)->components));
    if (!components) return nullptr;
    return PyTuple_Pack(2, mean.get(), components.get());
  });
}

PyObject* method_ids_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string> filter_json;
    if (!parse_filter(args, kwargs, "|O:ids_matching", &filter_json)) return nullptr;
    std::vector<std::string> ids;
    // `filter_json` stays in this frame until the call returns, which keeps the text view made
    // inside run_filter_query valid.
    Status done = run_filter_query(
        handle_of(self), filter_json, ids,
        [&](const index::IvfIndex& state, const filter::CompiledFilter* compiled) {
          return index::ids_matching(state, compiled);
        });
    if (!done.ok()) return set_python_error(done.error());
    return to_py_string_list(ids);
  });
}

PyObject* method_count_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string> filter_json;
    if (!parse_filter(args, kwargs, "|O:count_matching", &filter_json)) return nullptr;
    // The initial 0 is never returned for a failed query, since the Status check below raises
    // first; a returned 0 comes from the query itself.
    uint64_t count = 0;
    Status done = run_filter_query(
        handle_of(self), filter_json, count,
        [&](const index::IvfIndex& state, const filter::CompiledFilter* compiled) {
          return index::count_matching(state, compiled);
        });
    if (!done.ok()) return set_python_error(done.error());
    return PyLong_FromUnsignedLongLong(count);
  });
}

PyObject* method_exists_matching(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    std::optional<std::string> filter_json;
    if (!parse_filter(args, kwargs, "|O:exists_matching", &filter_json)) return nullptr;
    bool exists = false;
    // The query yields only a flag, so no id list is built for a caller who needs just a yes or
    // no.
    Status done = run_filter_query(
        handle_of(self), filter_json, exists,
        [&](const index::IvfIndex& state, const filter::CompiledFilter* compiled) {
          return index::exists_matching(state, compiled);
        });
    if (!done.ok()) return set_python_error(done.error());
    return PyBool_FromLong(exists ? 1 : 0);
  });
}

PyObject* method_aggregate_by_ids(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"field", "ids", nullptr};
    PyObject* field_arg = nullptr;
    PyObject* ids_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:aggregate_by_ids",
                                     keyword_list(kKeywords), &field_arg, &ids_arg)) {
      return nullptr;
    }
    std::string field;
    std::vector<std::string> ids;
    if (!to_string(field_arg, "field", &field)) return nullptr;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    // The optional is part of the result and not an error signal: failures travel in the Status,
    // while a successful query may still yield no aggregate.
    std::optional<index::FieldAggregate> aggregate;
    Status done = run_query(
        handle_of(self), aggregate,
        [&](const index::IvfIndex& state) -> Result<std::optional<index::FieldAggregate>> {
          return index::aggregate_by_ids(state, field, ids);
        });
    if (!done.ok()) return set_python_error(done.error());
    // None means there is no aggregate at all. An aggregate without entries is a different answer
    // and comes back as ({}, []).
    if (!aggregate.has_value()) return new_none();
    PyRef counts = PyRef::steal(PyDict_New());
    if (!counts) return nullptr;
    for (const auto& [label, count] : aggregate->counts) {
      PyRef key = PyRef::steal(to_py_string(label));
      if (!key) return nullptr;
      PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(count));
      if (!value) return nullptr;
      // PyDict_SetItem adds its own references to key and value, unlike PyList_SetItem, so both
      // stay owned by their PyRefs and are released at the end of each pass.
      if (PyDict_SetItem(counts.get(), key.get(), value.get()) != 0) return nullptr;
    }
    PyRef claimed = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(aggregate->claimed.size())));
    if (!claimed) return nullptr;
    for (size_t i = 0; i < aggregate->claimed.size(); ++i) {
      // The new integer goes straight to the list, which takes over its reference, so no PyRef is
      // needed between the null check and the store.
      PyObject* position = PyLong_FromUnsignedLongLong(aggregate->claimed[i]);
      if (position == nullptr) return nullptr;
      PyList_SetItem(claimed.get(), static_cast<Py_ssize_t>(i), position);
    }
    return PyTuple_Pack(2, counts.get(), claimed.get());
  });
}

PyObject* method_ids_matching_limit(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"filter_json", "limit", nullptr};
    PyObject* filter_arg = nullptr;
    PyObject* limit_arg = nullptr;
    // Both arguments are required here, whereas ids_matching accepts a missing `filter_json`, so
    // neither pointer is null after parsing succeeds.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:ids_matching_limit",
                                     keyword_list(kKeywords), &filter_arg, &limit_arg)) {
      return nullptr;
    }
    std::optional<std::string> filter_json;
    uint64_t limit = 0;
    // Arguments are converted in signature order, so if both are bad the error for `filter_json`
    // is the one raised.
    if (!to_optional_string(filter_arg, "filter_json", &filter_json)) return nullptr;
    if (!to_u64(limit_arg, "limit", &limit)) return nullptr;
    std::vector<std::string> ids;
    Status done = run_filter_query(
        handle_of(self), filter_json, ids,
        [&](const index::IvfIndex& state, const filter::CompiledFilter* compiled) {
          // The limit is passed into the query instead of trimming the list afterwards, and it
          // goes through unchanged, 0 included.
          return index::ids_matching_limit(state, compiled, limit);
        });
    if (!done.ok()) return set_python_error(done.error());
    return to_py_string_list(ids);
  });
}

}  // namespace korvane::py
