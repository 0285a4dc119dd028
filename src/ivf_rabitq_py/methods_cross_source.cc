// The static helpers over stacks of sources: distances_to_many, meta_status_across,
// meta_status_columns and krql_fuse.
//
// Each converts and checks all of its arguments with the interpreter lock held, releases it
// once, turns every source of a stack into its current state (index_for_read, in stack
// order; the first failure ends the call) and only then reads rows. A stack without sources
// answers without any lookup: NaN distances, status 0.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"

namespace korvane::py {

namespace {

using HandleList = std::vector<std::shared_ptr<index::IndexHandle>>;

std::vector<uint64_t> dims_of(const HandleList& sources) {
  std::vector<uint64_t> dims;
  dims.reserve(sources.size());
  for (const auto& source : sources) dims.push_back(source->dim());
  return dims;
}

// Obtains the current state of every source of a stack, in stack order. Without the lookup
// cores in this build, a stack whose states were all obtained ends in the not-available
// error; an empty stack succeeds.
Status obtain_sources(const HandleList& sources, std::string_view method) {
  for (const auto& source : sources) {
    Result<std::shared_ptr<index::IvfIndex>> state = source->index_for_read();
    if (!state.ok()) return state.error();
  }
  if (!sources.empty()) return not_available(method);
  return Status();
}

PyObject* nan_list(size_t n) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    PyObject* item = PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN());
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A list of (id, distance) hits of a clause or a prefer clause. It must be a list.
struct Hit {
  std::string id;
  double distance = 0.0;
};

bool to_hits(PyObject* obj, const char* name, std::vector<Hit>* out) {
  if (!PyList_Check(obj)) {
    set_argument_type_error(name, "hits must be a list of (id, distance) tuples");
    return false;
  }
  return for_each_item(obj, name, [&](PyObject* item) {
    PyObject* fields[2];
    if (!unpack_tuple(item, name, 2, fields)) return false;
    Hit& hit = out->emplace_back();
    return to_string(fields[0], name, &hit.id) && to_f64(fields[1], name, &hit.distance);
  });
}

}  // namespace

PyObject* method_distances_to_many(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"jobs", "parallel", nullptr};
    PyObject* jobs_arg = nullptr;
    PyObject* parallel_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:distances_to_many",
                                     keyword_list(kKeywords), &jobs_arg, &parallel_arg)) {
      return nullptr;
    }
    struct Job {
      HandleList sources;
      std::vector<std::string> ids;
      // Held: the jobs sequence may hand out fresh tuples that die after their iteration.
      PyRef queries;
      FloatBuffer batch;
    };
    std::vector<Job> jobs;
    bool parallel = true;
    bool ok = for_each_item(jobs_arg, "jobs", [&](PyObject* item) {
      PyObject* fields[3];
      if (!unpack_tuple(item, "jobs", 3, fields)) return false;
      Job& job = jobs.emplace_back();
      std::string_view bytes;
      job.queries = PyRef::borrow(fields[2]);
      return to_handle_list(fields[0], "jobs", &job.sources) &&
             to_string_list(fields[1], "jobs", &job.ids) && to_bytes(fields[2], "jobs", &bytes);
    });
    if (!ok) return nullptr;
    if (parallel_arg && !to_bool(parallel_arg, "parallel", &parallel)) return nullptr;
    for (Job& job : jobs) {
      if (!to_query_batch(job.queries.get(), "jobs", dims_of(job.sources), &job.batch)) {
        return nullptr;
      }
    }

    Status done = without_gil([&]() -> Status {
      for (const Job& job : jobs) {
        KORVANE_RETURN_IF_ERROR(obtain_sources(job.sources, "distances_to_many"));
      }
      return Status();
    });
    if (!done.ok()) return set_python_error(done.error());
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(jobs.size())));
    if (!result) return nullptr;
    for (size_t j = 0; j < jobs.size(); ++j) {
      PyObject* distances = nan_list(jobs[j].ids.size());  // no source holds any id
      if (distances == nullptr) return nullptr;
      PyList_SetItem(result.get(), static_cast<Py_ssize_t>(j), distances);
    }
    return result.release();
  });
}

PyObject* method_meta_status_across(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"sources", "ids", "metas", "parallel", nullptr};
    PyObject* sources_arg = nullptr;
    PyObject* ids_arg = nullptr;
    PyObject* metas_arg = nullptr;
    PyObject* parallel_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:meta_status_across",
                                     keyword_list(kKeywords), &sources_arg, &ids_arg, &metas_arg,
                                     &parallel_arg)) {
      return nullptr;
    }
    HandleList sources;
    std::vector<std::string> ids;
    std::vector<std::string> metas;
    bool parallel = true;
    if (!to_handle_list(sources_arg, "sources", &sources)) return nullptr;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    if (!to_string_list(metas_arg, "metas", &metas)) return nullptr;
    if (parallel_arg && !to_bool(parallel_arg, "parallel", &parallel)) return nullptr;
    if (ids.size() != metas.size()) {
      return set_python_error(Error::invalid_input(
          str_cat(ids.size(), " ids but ", metas.size(), " metadata")));
    }
    Status done = without_gil([&] { return obtain_sources(sources, "meta_status_across"); });
    if (!done.ok()) return set_python_error(done.error());
    // No source decided any id: every status is 0.
    std::string statuses(ids.size(), '\0');
    return PyBytes_FromStringAndSize(statuses.data(), static_cast<Py_ssize_t>(statuses.size()));
  });
}

PyObject* method_meta_status_columns(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"columns", "ids", "metas", "parallel", nullptr};
    PyObject* columns_arg = nullptr;
    PyObject* ids_arg = nullptr;
    PyObject* metas_arg = nullptr;
    PyObject* parallel_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|O:meta_status_columns",
                                     keyword_list(kKeywords), &columns_arg, &ids_arg, &metas_arg,
                                     &parallel_arg)) {
      return nullptr;
    }
    struct Column {
      HandleList sources;
      std::optional<std::vector<uint64_t>> indices;  // empty: every row
    };
    std::vector<Column> columns;
    std::vector<std::string> ids;
    std::string metas;
    bool parallel = true;
    bool ok = for_each_item(columns_arg, "columns", [&](PyObject* item) {
      PyObject* fields[2];
      if (!unpack_tuple(item, "columns", 2, fields)) return false;
      Column& column = columns.emplace_back();
      if (!to_handle_list(fields[0], "columns", &column.sources)) return false;
      if (fields[1] == Py_None) return true;
      return to_u64_list(fields[1], "columns", &column.indices.emplace());
    });
    if (!ok) return nullptr;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    if (!to_string(metas_arg, "metas", &metas)) return nullptr;
    if (parallel_arg && !to_bool(parallel_arg, "parallel", &parallel)) return nullptr;

    // The texts are joined by "\n" (a canonical text never holds a raw newline), so there is
    // one more piece than newlines; with no ids the text is not split at all.
    size_t n_rows = 0;
    if (!ids.empty()) {
      const size_t pieces = static_cast<size_t>(std::count(metas.begin(), metas.end(), '\n')) + 1;
      if (pieces != ids.size()) {
        return set_python_error(
            Error::invalid_input(str_cat(ids.size(), " ids but ", pieces, " metadata")));
      }
      n_rows = ids.size();
    }
    for (const Column& column : columns) {
      if (!column.indices) continue;
      for (uint64_t row : *column.indices) {
        if (row >= n_rows) {
          return set_python_error(Error::invalid_input(
              str_cat("a row index is out of range for ", n_rows, " ids")));
        }
      }
    }
    Status done = without_gil([&]() -> Status {
      for (const Column& column : columns) {
        KORVANE_RETURN_IF_ERROR(obtain_sources(column.sources, "meta_status_columns"));
      }
      return Status();
    });
    if (!done.ok()) return set_python_error(done.error());
    // No column has a source, so no row differs anywhere.
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!result) return nullptr;
    for (size_t c = 0; c < columns.size(); ++c) {
      PyObject* differing = PyList_New(0);
      if (differing == nullptr) return nullptr;
      PyList_SetItem(result.get(), static_cast<Py_ssize_t>(c), differing);
    }
    return result.release();
  });
}

PyObject* method_krql_fuse(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"n_cols", "clauses", "divs",   "ban", "gates",
                                            "has_should", "fill", "prefer", "top", "parallel",
                                            nullptr};
    PyObject* n_cols_arg = nullptr;
    PyObject* clauses_arg = nullptr;
    PyObject* divs_arg = nullptr;
    PyObject* ban_arg = nullptr;
    PyObject* gates_arg = nullptr;
    PyObject* has_should_arg = nullptr;
    PyObject* fill_arg = nullptr;
    PyObject* prefer_arg = nullptr;
    PyObject* top_arg = nullptr;
    PyObject* parallel_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOO:krql_fuse", keyword_list(kKeywords),
                                     &n_cols_arg, &clauses_arg, &divs_arg, &ban_arg, &gates_arg,
                                     &has_should_arg, &fill_arg, &prefer_arg, &top_arg,
                                     &parallel_arg)) {
      return nullptr;
    }
    struct Clause {
      uint64_t column = 0;
      double weight = 0.0;
      bool required = false;
      std::vector<Hit> hits;
    };
    struct FillQuery {
      double weight = 0.0;
      PyRef vectors;  // a bytes object, checked only for columns that need filling
    };
    struct FillEntry {
      HandleList sources;
      PyRef tombstones;  // None or a container with len() and `in`
      std::vector<FillQuery> queries;
    };
    struct Prefer {
      double boost = 0.0;
      double divisor = 0.0;
      std::vector<Hit> hits;
    };
    struct Gates {
      uint64_t all_required = 0;
      std::optional<uint64_t> minimum_required_match;
      uint64_t minimum_should_match = 0;
    };

    uint64_t n_cols = 0;
    std::vector<Clause> clauses;
    std::vector<double> divs;
    std::vector<std::string> ban;
    std::optional<Gates> gates;
    bool has_should = false;
    std::vector<FillEntry> fill;
    std::vector<Prefer> prefer;
    std::optional<uint64_t> top;
    bool parallel = false;

    if (!to_u64(n_cols_arg, "n_cols", &n_cols)) return nullptr;
    bool ok = for_each_item(clauses_arg, "clauses", [&](PyObject* item) {
      PyObject* fields[4];
      if (!unpack_tuple(item, "clauses", 4, fields)) return false;
      Clause& clause = clauses.emplace_back();
      return to_u64(fields[0], "clauses", &clause.column) &&
             to_f64(fields[1], "clauses", &clause.weight) &&
             to_bool(fields[2], "clauses", &clause.required) &&
             to_hits(fields[3], "clauses", &clause.hits);
    });
    if (!ok) return nullptr;
    ok = for_each_item(divs_arg, "divs",
                       [&](PyObject* item) { return to_f64(item, "divs", &divs.emplace_back()); });
    if (!ok) return nullptr;
    if (ban_arg != Py_None) {
      if (PyUnicode_Check(ban_arg)) {
        return set_argument_type_error("ban", "expected an iterable of str, not a str");
      }
      PyRef iterator = PyRef::steal(PyObject_GetIter(ban_arg));
      if (!iterator) return prefix_pending_type_error("ban");
      while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!to_string(item.get(), "ban", &ban.emplace_back())) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
    }
    if (gates_arg != Py_None) {
      PyObject* fields[3];
      if (!unpack_tuple(gates_arg, "gates", 3, fields)) return nullptr;
      Gates& g = gates.emplace();
      if (!to_u64(fields[0], "gates", &g.all_required) ||
          !to_optional_u64(fields[1], "gates", &g.minimum_required_match) ||
          !to_u64(fields[2], "gates", &g.minimum_should_match)) {
        return nullptr;
      }
    }
    if (!to_bool(has_should_arg, "has_should", &has_should)) return nullptr;
    ok = for_each_item(fill_arg, "fill", [&](PyObject* item) {
      PyObject* fields[3];
      if (!unpack_tuple(item, "fill", 3, fields)) return false;
      FillEntry& entry = fill.emplace_back();
      if (!to_handle_list(fields[0], "fill", &entry.sources)) return false;
      entry.tombstones = PyRef::borrow(fields[1]);
      if (!PyList_Check(fields[2])) {
        set_argument_type_error("fill", "queries must be a list of (weight, vectors) tuples");
        return false;
      }
      return for_each_item(fields[2], "fill", [&](PyObject* query) {
        PyObject* parts[2];
        if (!unpack_tuple(query, "fill", 2, parts)) return false;
        FillQuery& q = entry.queries.emplace_back();
        std::string_view bytes;
        q.vectors = PyRef::borrow(parts[1]);
        return to_f64(parts[0], "fill", &q.weight) && to_bytes(parts[1], "fill", &bytes);
      });
    });
    if (!ok) return nullptr;
    ok = for_each_item(prefer_arg, "prefer", [&](PyObject* item) {
      PyObject* fields[3];
      if (!unpack_tuple(item, "prefer", 3, fields)) return false;
      Prefer& p = prefer.emplace_back();
      return to_f64(fields[0], "prefer", &p.boost) && to_f64(fields[1], "prefer", &p.divisor) &&
             to_hits(fields[2], "prefer", &p.hits);
    });
    if (!ok) return nullptr;
    if (!to_optional_u64(top_arg, "top", &top)) return nullptr;
    if (!to_bool(parallel_arg, "parallel", &parallel)) return nullptr;

    if (divs.size() != n_cols || fill.size() != n_cols) {
      return set_python_error(Error::invalid_input(str_cat("krql_fuse: ", n_cols, " columns, ",
                                                           divs.size(), " divisors, ",
                                                           fill.size(), " fill entries")));
    }
    bool any_hit = false;
    for (const Clause& clause : clauses) {
      if (clause.column >= n_cols) {
        return set_python_error(Error::invalid_input(
            str_cat("krql_fuse: clause column ", clause.column, " >= ", n_cols)));
      }
      any_hit = any_hit || !clause.hits.empty();
    }
    if (any_hit) return set_python_error(not_available("krql_fuse"));

    // Nothing was pooled: no row to score, no column to fill, so every list and matrix is
    // empty (the matrices have n_cols x 0 cells).
    PyRef empty_bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!empty_bytes) return nullptr;
    return Py_BuildValue("([][][]OOOOO)", empty_bytes.get(), empty_bytes.get(), empty_bytes.get(),
                         empty_bytes.get(), empty_bytes.get());
  });
}

}  // namespace korvane::py
