// The static helpers over stacks of sources: distances_to_many, meta_status_across,
// meta_status_columns and krql_fuse.
//
// Each converts and checks all of its arguments with the interpreter lock held, releases it
// once and hands plain values to the index (index/cross_source.h) or the fusion
// (krql_fuse/fuse.h), which obtain each source's current state in stack order before
// reading any row; the first failure ends the call with no partial result.
#include <algorithm>
#include <cstring>
#include <limits>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/cross_source.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"
#include "krql_fuse/fuse.h"

namespace korvane::py {

namespace {

using HandleList = std::vector<std::shared_ptr<index::IndexHandle>>;

// Gives one dimension per source in stack order, with repeats kept: three sources of dimension 128
// give {128, 128, 128}, and an empty stack gives an empty vector. The query batch conversion takes
// this list to interpret the raw query bytes.
std::vector<uint64_t> dims_of(const HandleList& sources) {
  std::vector<uint64_t> dims;
  dims.reserve(sources.size());
  for (const auto& source : sources) dims.push_back(source->dim());
  return dims;
}

// Builds a new list with the interpreter lock held and returns an owned reference, or null with
// the Python error set. Each float is widened to double without rounding, so a stored 0.1f shows
// in Python as 0.10000000149011612.
PyObject* float_list(std::span<const float> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(static_cast<double>(values[i]));
    // Leaving early is fine with a half-filled list: the PyRef drops it, and the list's
    // deallocation skips the slots that are still null.
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to item, so item must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Callers name T explicitly, because it cannot be deduced from a vector argument through the
// conversion to span. Values pass through unsigned long long, so T has to be an unsigned type no
// wider than that.
template <typename T>
PyObject* int_list(std::span<const T> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(values[i]));
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// Little-endian bytes of a packed array (the host is little-endian, as convert.cc asserts).
template <typename T>
PyObject* packed_bytes(const std::vector<T>& values) {
  // The bytes object gets its own copy, so the vector may be destroyed right after. Its length is
  // the element count times the element size: three 8-byte values give 24 bytes, and an empty
  // vector gives an empty bytes object.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                   static_cast<Py_ssize_t>(values.size() * sizeof(T)));
}

// A list of (id, distance) hits of a clause or a prefer clause. It must be a list. The id
// objects are kept: the fusion returns the pooled ids as the objects it was given.
bool to_hits(PyObject* obj, const char* name, std::vector<krql::Hit>* out,
             std::vector<PyRef>* id_objects) {
  // The list check must precede PyList_Size below, which fails with -1 on anything else; cast to
  // size_t that would become a huge reservation.
  if (!PyList_Check(obj)) {
    set_argument_type_error(name, "hits must be a list of (id, distance) tuples");
    return false;
  }
  out->reserve(static_cast<size_t>(PyList_Size(obj)));
  return for_each_item(obj, name, [&](PyObject* item) {
    PyObject* fields[2];
    if (!unpack_tuple(item, name, 2, fields)) return false;
    krql::Hit& hit = out->emplace_back();
    // The object is pushed in step with the hit, so index h in both vectors means the same hit;
    // the lookup of id objects after the fusion depends on it. Prefer clauses pass null because
    // their id objects are not needed later.
    if (id_objects != nullptr) id_objects->push_back(PyRef::borrow(fields[0]));
    return to_string(fields[0], name, &hit.id) && to_f64(fields[1], name, &hit.distance);
  });
}

}  // namespace

// Works in two passes over the jobs. The first converts sources and ids and checks that the
// queries are bytes; the second decodes the queries once the dimensions of each job's sources are
// known. The answer is a list with one list of floats per job.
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
      // The job is appended before its fields are converted, so a failed conversion leaves a
      // partial entry behind. That does no harm because the whole call then returns null.
      Job& job = jobs.emplace_back();
      std::string_view bytes;
      job.queries = PyRef::borrow(fields[2]);
      // The view filled by to_bytes is discarded: at this point only the type of the queries
      // matters.
      return to_handle_list(fields[0], "jobs", &job.sources) &&
             to_string_list(fields[1], "jobs", &job.ids) && to_bytes(fields[2], "jobs", &bytes);
    });
    if (!ok) return nullptr;
    // A null parallel_arg means the keyword was omitted, and the default of true stands.
    if (parallel_arg && !to_bool(parallel_arg, "parallel", &parallel)) return nullptr;
    // Since this pass follows all the others, a wrong type in a later job or in parallel is
    // reported before a badly sized query batch in the first job.
    for (Job& job : jobs) {
      if (!to_query_batch(job.queries.get(), "jobs", dims_of(job.sources), &job.batch)) {
        return nullptr;
      }
    }
    std::vector<index::DistanceJob> plain;
    plain.reserve(jobs.size());
    // From here on the work uses plain C++ values only, as it must once the interpreter lock is
    // released. The jobs vector has to outlive the call below, since it owns the batches and its
    // PyRefs may be dropped only with the lock held.
    for (const Job& job : jobs) plain.push_back({job.sources, job.ids, job.batch.values()});

    Result<std::vector<std::vector<float>>> distances =
        without_gil([&] { return index::distances_to_many(plain, parallel); });
    if (!distances.ok()) return set_python_error(distances.error());
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(distances->size())));
    if (!result) return nullptr;
    for (size_t j = 0; j < distances->size(); ++j) {
      PyObject* list = float_list((*distances)[j]);
      // Returning here drops the outer list along with the inner lists already stored in it.
      if (list == nullptr) return nullptr;
      PyList_SetItem(result.get(), static_cast<Py_ssize_t>(j), list);
    }
    return result.release();
  });
}

// Returns one bytes object with a single byte per status, rather than a list of Python integers.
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
    // The two lengths are compared before the lock is released, so for example three ids with two
    // metas fail without any source being consulted.
    Status counts = index::check_meta_count(ids.size(), metas.size());
    if (!counts.ok()) return set_python_error(counts.error());

    Result<std::vector<uint8_t>> statuses = without_gil(
        [&] { return index::meta_status_across(sources, ids, metas, parallel); });
    if (!statuses.ok()) return set_python_error(statuses.error());
    return packed_bytes(*statuses);
  });
}

// Unlike meta_status_across, this takes all metas as one string, which is split into one text per
// id, and each column may limit the rows it looks at. The result is a list of integer lists, one
// for each entry the index returns.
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
      std::optional<std::vector<uint64_t>> rows;  // nullopt: every row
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
      // None leaves rows disengaged, while an empty list engages it with no elements. The two must
      // stay distinct: the first selects every row, the second selects none.
      if (fields[1] == Py_None) return true;
      return to_u64_list(fields[1], "columns", &column.rows.emplace());
    });
    if (!ok) return nullptr;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    if (!to_string(metas_arg, "metas", &metas)) return nullptr;
    if (parallel_arg && !to_bool(parallel_arg, "parallel", &parallel)) return nullptr;

    // The split yields string_views rather than copies, so metas must stay alive and unmodified
    // until the index call has finished.
    Result<std::vector<std::string_view>> texts = index::split_meta_texts(ids.size(), metas);
    if (!texts.ok()) return set_python_error(texts.error());
    std::vector<index::StatusColumn> plain;
    plain.reserve(columns.size());
    for (Column& column : columns) {
      index::StatusColumn& c = plain.emplace_back();
      c.sources = column.sources;
      // The optional is engaged only when the column had a row list, which keeps the difference
      // between None and an empty list. The range constructor converts the uint64_t values to the
      // element type of the target.
      if (column.rows) c.rows.emplace(column.rows->begin(), column.rows->end());
    }
    // Row indices are checked against the number of ids while the lock is still held, so a bad
    // index ends the call before any source is read.
    Status rows_ok = index::check_row_indices(plain, ids.size());
    if (!rows_ok.ok()) return set_python_error(rows_ok.error());

    Result<std::vector<std::vector<uint64_t>>> differing = without_gil(
        [&] { return index::meta_status_columns(plain, ids, *texts, parallel); });
    if (!differing.ok()) return set_python_error(differing.error());
    PyRef result = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(differing->size())));
    if (!result) return nullptr;
    for (size_t c = 0; c < differing->size(); ++c) {
      PyObject* list = int_list<uint64_t>((*differing)[c]);
      if (list == nullptr) return nullptr;
      PyList_SetItem(result.get(), static_cast<Py_ssize_t>(c), list);
    }
    return result.release();
  });
}

// Runs in four stages: convert the arguments, pool the hits with Fusion::start, plan which pooled
// rows each column must fill, then look up their distances and finish. Planning needs the
// interpreter lock because it calls into Python objects; the lookups do not. The result is a tuple
// of eight items whose order is fixed by the items array at the end.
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
    // The format has no optional marker, so all ten pointers are set after a successful parse.
    // Absence is expressed by passing None, which ban, gates and top accept.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOO:krql_fuse", keyword_list(kKeywords),
                                     &n_cols_arg, &clauses_arg, &divs_arg, &ban_arg, &gates_arg,
                                     &has_should_arg, &fill_arg, &prefer_arg, &top_arg,
                                     &parallel_arg)) {
      return nullptr;
    }
    struct FillQuery {
      double weight = 0.0;
      PyRef vectors;  // a bytes object, checked only for columns that need filling
      FloatBuffer batch;
    };
    struct FillEntry {
      HandleList sources;
      PyRef tombstones;  // None or a container with len() and `in`
      std::vector<FillQuery> queries;
    };

    krql::FuseInput input;
    // The id objects of every clause's hits, per clause in hit order.
    std::vector<std::vector<PyRef>> hit_ids;
    std::vector<FillEntry> fill;
    bool parallel = false;

    if (!to_u64(n_cols_arg, "n_cols", &input.n_cols)) return nullptr;
    bool ok = for_each_item(clauses_arg, "clauses", [&](PyObject* item) {
      PyObject* fields[4];
      if (!unpack_tuple(item, "clauses", 4, fields)) return false;
      krql::Clause& clause = input.clauses.emplace_back();
      // The chain stops at the first failure, so hit_ids grows only when the earlier fields
      // converted. Any failure ends the call, so on success clause i and hit_ids[i] always belong
      // together.
      return to_u64(fields[0], "clauses", &clause.column) &&
             to_f64(fields[1], "clauses", &clause.weight) &&
             to_bool(fields[2], "clauses", &clause.required) &&
             to_hits(fields[3], "clauses", &clause.hits, &hit_ids.emplace_back());
    });
    if (!ok) return nullptr;
    ok = for_each_item(divs_arg, "divs", [&](PyObject* item) {
      return to_f64(item, "divs", &input.divs.emplace_back());
    });
    if (!ok) return nullptr;
    if (ban_arg != Py_None) {
      // A str is itself an iterable of str, so without this test "abc" would silently ban the ids
      // "a", "b" and "c".
      if (PyUnicode_Check(ban_arg)) {
        return set_argument_type_error("ban", "expected an iterable of str, not a str");
      }
      PyRef iterator = PyRef::steal(PyObject_GetIter(ban_arg));
      if (!iterator) return prefix_pending_type_error("ban");
      while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        if (!to_string(item.get(), "ban", &input.ban.emplace_back())) return nullptr;
      }
      // PyIter_Next returns null both at the end of the iteration and on an exception; only the
      // pending error tells them apart.
      if (PyErr_Occurred()) return nullptr;
    }
    if (gates_arg != Py_None) {
      PyObject* fields[3];
      if (!unpack_tuple(gates_arg, "gates", 3, fields)) return nullptr;
      // Engaging the optional records that gates were given at all, which differs from gates whose
      // values are zero.
      krql::Gates& g = input.gates.emplace();
      if (!to_u64(fields[0], "gates", &g.all_required) ||
          !to_optional_u64(fields[1], "gates", &g.minimum_required_match) ||
          !to_u64(fields[2], "gates", &g.minimum_should_match)) {
        return nullptr;
      }
    }
    if (!to_bool(has_should_arg, "has_should", &input.has_should)) return nullptr;
    ok = for_each_item(fill_arg, "fill", [&](PyObject* item) {
      PyObject* fields[3];
      if (!unpack_tuple(item, "fill", 3, fields)) return false;
      FillEntry& entry = fill.emplace_back();
      if (!to_handle_list(fields[0], "fill", &entry.sources)) return false;
      // The container is stored without a check. Its len() is first called during planning, and
      // only if the column has rows to fill, so an unsuitable object goes unnoticed for other
      // columns.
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
      krql::PreferClause& p = input.prefer.emplace_back();
      return to_f64(fields[0], "prefer", &p.boost) && to_f64(fields[1], "prefer", &p.divisor) &&
             to_hits(fields[2], "prefer", &p.hits, nullptr);
    });
    if (!ok) return nullptr;
    if (!to_optional_u64(top_arg, "top", &input.top)) return nullptr;
    if (!to_bool(parallel_arg, "parallel", &parallel)) return nullptr;
    // The fusion receives only the number of fill entries; the entries stay here because they hold
    // Python references. This must be set before input is moved from. Planning uses the column
    // number as the index into fill, so entry c has to describe column c.
    input.n_fill_entries = fill.size();

    Result<krql::Fusion> started = krql::Fusion::start(std::move(input));
    if (!started.ok()) return set_python_error(started.error());
    krql::Fusion& fusion = *started;
    // Maps a pooled row to the Python object it came from: a first pooling at clause 1, hit 0
    // gives hit_ids[1][0]. The pointer is borrowed from hit_ids, so a caller that stores it must
    // take its own reference.
    auto id_object = [&](size_t row) {
      const krql::FirstPooling& at = fusion.first_pooling(row);
      return hit_ids[at.clause][at.hit].get();
    };

    // Fill planning, with the interpreter lock: the host's tombstone containers are Python
    // objects, and an exception from their len() or `in` ends the call.
    struct FillJob {
      size_t column = 0;
      std::vector<size_t> rows;          // pooled rows to fill, ascending
      std::vector<size_t> lookup_rows;   // the pooled rows to look up (not tombstoned)
      std::vector<size_t> lookup_index;  // their indices into `rows`
    };
    std::vector<FillJob> jobs;
    for (size_t c = 0; c < fusion.n_cols(); ++c) {
      std::vector<size_t> rows = fusion.rows_to_fill(c);
      // A column with nothing to fill gets no job, so its tombstones are not queried and its query
      // vectors are never decoded.
      if (rows.empty()) continue;
      FillJob& job = jobs.emplace_back();
      job.column = c;
      PyObject* tombstones = fill[c].tombstones.get();
      bool test_tombstones = false;
      if (tombstones != Py_None) {
        // A length of zero turns off the membership test for the whole column, which saves one
        // call into Python per row. A negative length means that len() raised, and that exception
        // is passed on.
        const Py_ssize_t n = PyObject_Length(tombstones);
        if (n < 0) return nullptr;
        test_tombstones = n != 0;
      }
      // Splits the rows without losing their positions. With rows {2, 5, 7} and the id of row 5
      // tombstoned, lookup_rows becomes {2, 7} and lookup_index {0, 2}. Position 1 remains in rows
      // but receives no distance.
      for (size_t i = 0; i < rows.size(); ++i) {
        if (test_tombstones) {
          const int deleted = PySequence_Contains(tombstones, id_object(rows[i]));
          if (deleted < 0) return nullptr;
          if (deleted == 1) continue;
        }
        job.lookup_rows.push_back(rows[i]);
        job.lookup_index.push_back(i);
      }
      // The move waits until the loop is done, because the loop reads rows on every step.
      job.rows = std::move(rows);
    }
    // Decoding starts only after all tombstone tests have passed. It covers each job, even one
    // whose rows are all tombstoned, so its query batches are still checked.
    for (const FillJob& job : jobs) {
      FillEntry& entry = fill[job.column];
      const std::vector<uint64_t> dims = dims_of(entry.sources);
      for (FillQuery& q : entry.queries) {
        if (!to_query_batch(q.vectors.get(), "fill", dims, &q.batch)) return nullptr;
      }
    }

    // May run without the interpreter lock, so it must not touch the tombstones, the vectors or
    // id_object. It returns errors as values, and the Python exception is raised only after the
    // lock is held again.
    auto run = [&]() -> Result<krql::FuseResult> {
      for (const FillJob& job : jobs) {
        const FillEntry& entry = fill[job.column];
        // The source states are obtained once per column and shared by all of its queries, so
        // these are answered from the same states. This happens even when there is nothing to look
        // up, so a source that fails still fails the call.
        KORVANE_ASSIGN_OR_RETURN(std::vector<index::SourceState> stack,
                                 index::obtain_sources(entry.sources));
        // Sized by all rows to fill, not just those looked up, because lookup_index holds
        // positions in job.rows.
        krql::ColumnFill best(job.rows.size());
        // With no sources or only tombstoned rows, best stays as constructed and is still applied
        // below.
        if (!stack.empty() && !job.lookup_rows.empty()) {
          for (const FillQuery& q : entry.queries) {
            KORVANE_ASSIGN_OR_RETURN(
                std::vector<float> distances,
                index::stack_distances(stack, fusion.pooled_ids(), q.batch.values(), parallel,
                                       std::span<const size_t>(job.lookup_rows)));
            // The distances are paired with lookup_index, so both must follow the order of
            // lookup_rows. Continuing the example, the second distance goes to position 2, which
            // is row 7.
            best.add_query(q.weight, job.lookup_index, distances);
          }
        }
        fusion.apply_fill(job.column, job.rows, best);
      }
      // Must come after the fills of all columns have been applied, since it produces the final
      // result from the fusion's state.
      return fusion.finish();
    };
    // The interpreter lock is released once, and only when some row needs a lookup.
    Result<krql::FuseResult> fused = jobs.empty() ? run() : without_gil(run);
    if (!fused.ok()) return set_python_error(fused.error());
    const krql::FuseResult& r = *fused;

    const size_t n_rows = fusion.n_rows();
    PyRef pooled = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(n_rows)));
    if (!pooled) return nullptr;
    // Lists every pooled row at its own row number, independent of how many rows the result
    // selects.
    for (size_t row = 0; row < n_rows; ++row) {
      // The list takes over a reference, while id_object only lends one that hit_ids will drop
      // later; hence the extra Py_NewRef.
      PyList_SetItem(pooled.get(), static_cast<Py_ssize_t>(row), Py_NewRef(id_object(row)));
    }
    PyRef rows = PyRef::steal(int_list<size_t>(r.rows));
    if (!rows) return nullptr;
    PyRef scores = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(r.scores.size())));
    if (!scores) return nullptr;
    for (size_t i = 0; i < r.scores.size(); ++i) {
      PyObject* item = PyFloat_FromDouble(r.scores[i]);
      if (item == nullptr) return nullptr;
      PyList_SetItem(scores.get(), static_cast<Py_ssize_t>(i), item);
    }
    // Ownership leaves the PyRefs here, so until the tuple takes the items over, they have to be
    // released by hand. Any packed_bytes call may yield null, which is why all eight are examined
    // before the tuple is filled.
    PyObject* items[8] = {pooled.release(),
                          rows.release(),
                          scores.release(),
                          packed_bytes(r.distance),
                          packed_bytes(r.weight),
                          packed_bytes(r.matched),
                          packed_bytes(r.filled),
                          packed_bytes(r.first_column)};
    PyRef tuple = PyRef::steal(PyTuple_New(8));
    bool built = static_cast<bool>(tuple);
    for (int i = 0; i < 8; ++i) {
      if (items[i] == nullptr) built = false;
    }
    if (!built) {
      // Py_XDECREF accepts the null entries. The tuple is still empty at this point, so no item is
      // released twice.
      for (PyObject* item : items) Py_XDECREF(item);
      return nullptr;
    }
    // Each call hands one reference to the tuple, after which items must not be released again.
    for (Py_ssize_t i = 0; i < 8; ++i) PyTuple_SetItem(tuple.get(), i, items[i]);
    return tuple.release();
  });
}

}  // namespace korvane::py
