// Search methods: search, calibrate_nprobe, search_hybrid and sparse_search.
#include <cmath>
#include <utility>

#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/index/calibrate.h"
#include "ivf_rabitq/index/hybrid_search.h"
#include "ivf_rabitq/index/search.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"
#include "ivf_rabitq_py/py_ref.h"

namespace korvane::py {

namespace {

// A converted dense query must have the handle's dimension, be finite and stay within the
// norm limit.
bool check_query(const FloatBuffer& query, const index::IndexHandle& handle) {
  // The chain stops at the first failure, so one error is reported. With a handle of dimension
  // 768, a query of 3 values is refused on length before its values are looked at.
  Status checked = check_dim("query", query.size(), handle.dim());
  if (checked.ok()) checked = check_finite(query.values(), "query");
  if (checked.ok()) checked = check_query_norm(query.values(), "query");
  if (!checked.ok()) {
    // The Python exception is set here, so a caller that gets false just returns nullptr. This
    // needs the interpreter lock, which is why the query is checked before the lock is released.
    set_python_error(checked.error());
    return false;
  }
  return true;
}

// The result list of a search: (id, distance) tuples in the order given.
PyObject* hits_to_list(std::span<const index::SearchHit> hits, std::span<const std::string> ids) {
  // The new list has empty slots that the loop fills. If a step fails midway, PyRef drops the
  // list, and a list with unfilled slots can be destroyed without trouble.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < hits.size(); ++i) {
    // ids runs parallel to hits: ids[i] names hits[i], so ids must hold at least as many entries
    // as hits.
    PyRef id = PyRef::steal(to_py_string(ids[i]));
    if (!id) return nullptr;
    PyRef distance = PyRef::steal(PyFloat_FromDouble(hits[i].distance));
    if (!distance) return nullptr;
    // The pair is a raw pointer because nothing between its creation and its handover to the list
    // returns early. If creating it fails, id and distance are still owned by their PyRefs and are
    // freed.
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) return nullptr;
    PyTuple_SetItem(pair, 0, id.release());  // steals
    PyTuple_SetItem(pair, 1, distance.release());
    // The list takes over the reference to the pair, so it must not be released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

// The core's form of a converted sparse query.
std::vector<storage::SparseTerm> to_sparse_terms(std::span<const SparsePair> pairs) {
  std::vector<storage::SparseTerm> out;
  // Terms keep the order of the pairs, and repeated terms are copied as they come, without
  // merging. An empty query gives an empty vector.
  out.reserve(pairs.size());
  for (const SparsePair& p : pairs) out.push_back({p.term, p.weight});
  return out;
}

// (id, score) tuples in the order given; scores become Python floats.
PyObject* scored_to_list(std::span<const index::ScoredId> rows) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Unlike hits_to_list, there is no second array to keep in step, because a ScoredId row
    // carries its own id.
    PyRef id = PyRef::steal(to_py_string(rows[i].id));
    if (!id) return nullptr;
    PyRef score = PyRef::steal(PyFloat_FromDouble(rows[i].score));
    if (!score) return nullptr;
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) return nullptr;
    PyTuple_SetItem(pair, 0, id.release());  // steals
    PyTuple_SetItem(pair, 1, score.release());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

}  // namespace

// Runs in three stages: convert and check the arguments with the interpreter lock held, search
// without it on plain C++ values, then take the lock again to build the result or raise the error.
// No Python object may be touched in the middle stage.
PyObject* method_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"query",       "k",           "nprobe", "rerank",
                                            "filter_json", "ensure_target_k", nullptr};
    PyObject* query_arg = nullptr;
    PyObject* k_arg = nullptr;
    PyObject* nprobe_arg = nullptr;
    PyObject* rerank_arg = nullptr;
    PyObject* filter_arg = nullptr;
    PyObject* ensure_arg = nullptr;
    // The first two arguments are required and the last four optional. An omitted one leaves its
    // pointer null. The pointers are borrowed references, so none is released on the way out.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOOO:search", keyword_list(kKeywords),
                                     &query_arg, &k_arg, &nprobe_arg, &rerank_arg, &filter_arg,
                                     &ensure_arg)) {
      return nullptr;
    }
    index::IndexHandle& handle = handle_of(self);
    FloatBuffer query;
    uint64_t k = 0;
    // These defaults hold only when the argument is omitted. An explicit None is a non-null
    // pointer and goes through the converter like any other value.
    uint64_t nprobe = 32;
    uint64_t rerank = 400;
    std::optional<std::string> filter_json;
    bool ensure_target_k = false;
    // Conversion order decides which error the caller sees when several arguments are bad: a bad
    // query is reported before a bad k.
    if (!to_dense_vector(query_arg, "query", &query)) return nullptr;
    if (!to_u64(k_arg, "k", &k)) return nullptr;
    if (nprobe_arg && !to_u64(nprobe_arg, "nprobe", &nprobe)) return nullptr;
    if (rerank_arg && !to_u64(rerank_arg, "rerank", &rerank)) return nullptr;
    // Called without a null test, unlike its neighbours, so this converter has to accept the null
    // pointer of an omitted filter.
    if (!to_optional_string(filter_arg, "filter_json", &filter_json)) return nullptr;
    if (ensure_arg && !to_bool(ensure_arg, "ensure_target_k", &ensure_target_k)) return nullptr;
    if (!check_query(query, handle)) return nullptr;

    // Declared outside the lambda so that the results outlive the index state, which is let go
    // before the lock is taken back.
    std::vector<index::SearchHit> hits;
    std::vector<std::string> ids;
    Status done = without_gil([&]() -> Status {
      // The state reference is dropped here, without the interpreter lock: releasing the last
      // one tears the state down, which may touch the disk.
      KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<index::IvfIndex> state, handle.index_for_read());
      // The view points into filter_json, which lives in the enclosing function and so outlasts
      // the search. Without a filter it stays unset, which is distinct from an empty text.
      std::optional<std::string_view> text;
      if (filter_json.has_value()) text = *filter_json;
      // This local owns the compiled filter and options.filter only borrows it, so it must live
      // until dense_search returns. Being declared after state, it is also destroyed before it.
      KORVANE_ASSIGN_OR_RETURN(filter::FilterPtr compiled, index::compile_filter(*state, text));
      index::DenseSearchOptions options;
      options.k = k;
      options.nprobe = nprobe;
      options.rerank = rerank;
      options.filter = compiled.get();
      options.ensure_target_k = ensure_target_k;
      KORVANE_ASSIGN_OR_RETURN(hits, index::dense_search(*state, query.values(), options));
      // The ids are looked up in the same state that produced the hits. Fetching the state from
      // the handle again could give a different one, in which the hits need not mean the same
      // rows.
      ids = index::slot_ids(*state, hits);
      return Status();
    });
    // The status is examined only after the interpreter lock is held again, since raising a Python
    // exception requires it.
    if (!done.ok()) return set_python_error(done.error());
    return hits_to_list(hits, ids);
  });
}

// Hands the whole handle to the calibration instead of taking a read state first as the searches
// do. The values are converted here but not range-checked, so any limits on k, the grid or the
// target recall are up to the core.
PyObject* method_calibrate_nprobe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"n_samples", "k",    "target_recall", "grid",
                                            "rerank",    "seed", "background",    nullptr};
    PyObject* n_samples_arg = nullptr;
    PyObject* k_arg = nullptr;
    PyObject* target_arg = nullptr;
    PyObject* grid_arg = nullptr;
    PyObject* rerank_arg = nullptr;
    PyObject* seed_arg = nullptr;
    PyObject* background_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|OOO:calibrate_nprobe",
                                     keyword_list(kKeywords), &n_samples_arg, &k_arg, &target_arg,
                                     &grid_arg, &rerank_arg, &seed_arg, &background_arg)) {
      return nullptr;
    }
    uint64_t n_samples = 0;
    uint64_t k = 0;
    float target_recall = 0.0f;
    std::vector<uint64_t> grid;
    // Used when the argument is omitted. Rerank starts at 500 here but at 400 in method_search, so
    // pass it explicitly when the calibrated nprobe is meant for searches with another rerank.
    uint64_t rerank = 500;
    uint64_t seed = 1234;
    bool background = false;
    if (!to_u64(n_samples_arg, "n_samples", &n_samples)) return nullptr;
    if (!to_u64(k_arg, "k", &k)) return nullptr;
    if (!to_f32(target_arg, "target_recall", &target_recall)) return nullptr;
    if (!to_u64_list(grid_arg, "grid", &grid)) return nullptr;
    if (rerank_arg && !to_u64(rerank_arg, "rerank", &rerank)) return nullptr;
    if (seed_arg && !to_u64(seed_arg, "seed", &seed)) return nullptr;
    if (background_arg && !to_bool(background_arg, "background", &background)) return nullptr;
    index::CalibrateOptions options;
    options.n_samples = n_samples;
    options.k = k;
    options.target_recall = target_recall;
    // The grid is moved, so the local vector must not be read after this line.
    options.grid = std::move(grid);
    options.rerank = rerank;
    options.seed = seed;
    index::IndexHandle& handle = handle_of(self);
    Result<index::CalibrationReport> report = without_gil(
        [&] { return index::calibrate_nprobe(handle, options, background); });
    if (!report.ok()) return set_python_error(report.error());
    // Python gets the chosen nprobe alone, as an int; the report itself is not exposed.
    return PyLong_FromUnsignedLongLong(report->nprobe);
  });
}

// Follows the same three stages as method_search, with a dense and a sparse query side by side.
// The core receives the filter as text and returns rows that already carry their ids, so no
// separate filter compilation or id lookup is needed here.
PyObject* method_search_hybrid(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"query",       "sparse_query", "k",
                                            "nprobe",      "rerank",       "filter_json",
                                            "rrf_k",       "ensure_target_k", nullptr};
    PyObject* query_arg = nullptr;
    PyObject* sparse_arg = nullptr;
    PyObject* k_arg = nullptr;
    PyObject* nprobe_arg = nullptr;
    PyObject* rerank_arg = nullptr;
    PyObject* filter_arg = nullptr;
    PyObject* rrf_k_arg = nullptr;
    PyObject* ensure_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|OOOOO:search_hybrid",
                                     keyword_list(kKeywords), &query_arg, &sparse_arg, &k_arg,
                                     &nprobe_arg, &rerank_arg, &filter_arg, &rrf_k_arg,
                                     &ensure_arg)) {
      return nullptr;
    }
    index::IndexHandle& handle = handle_of(self);
    FloatBuffer query;
    std::vector<SparsePair> sparse_query;
    uint64_t k = 0;
    // The defaults differ from method_search, which uses 32 and 400 for nprobe and rerank, so the
    // same call without them probes and reranks with other settings here.
    uint64_t nprobe = 64;
    uint64_t rerank = 500;
    std::optional<std::string> filter_json;
    float rrf_k = 60.0f;
    bool ensure_target_k = false;
    if (!to_dense_vector(query_arg, "query", &query)) return nullptr;
    if (!to_sparse_vector(sparse_arg, "sparse_query", &sparse_query)) return nullptr;
    if (!to_u64(k_arg, "k", &k)) return nullptr;
    if (nprobe_arg && !to_u64(nprobe_arg, "nprobe", &nprobe)) return nullptr;
    if (rerank_arg && !to_u64(rerank_arg, "rerank", &rerank)) return nullptr;
    if (!to_optional_string(filter_arg, "filter_json", &filter_json)) return nullptr;
    if (rrf_k_arg && !to_f32(rrf_k_arg, "rrf_k", &rrf_k)) return nullptr;
    if (ensure_arg && !to_bool(ensure_arg, "ensure_target_k", &ensure_target_k)) return nullptr;
    // Checked in this order: the dense query, the sparse weights, then rrf_k.
    if (!check_query(query, handle)) return nullptr;
    Status checked = check_sparse_query_weights(sparse_query);
    // The test is written as what must hold, then negated, so NaN is refused along with infinity,
    // zero and negative values. For example, 0 is finite but fails the second half. An earlier
    // sparse weight error is kept, not overwritten.
    if (checked.ok() && !(std::isfinite(rrf_k) && rrf_k > 0.0f)) {
      checked = Error::invalid_input(
          str_cat("rrf_k must be a finite positive number, got ", format_float(rrf_k)));
    }
    if (!checked.ok()) return set_python_error(checked.error());

    // Built before the lock is released and then only read by the lambda, which captures it by
    // reference.
    const std::vector<storage::SparseTerm> terms = to_sparse_terms(sparse_query);
    std::vector<index::ScoredId> rows;
    Status done = without_gil([&]() -> Status {
      KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<index::IvfIndex> state, handle.index_for_read());
      index::HybridSearchOptions options;
      options.k = k;
      options.nprobe = nprobe;
      options.rerank = rerank;
      // With no filter given, the field keeps the default of HybridSearchOptions.
      if (filter_json.has_value()) options.filter_text = *filter_json;
      options.rrf_k = rrf_k;
      options.ensure_target_k = ensure_target_k;
      KORVANE_ASSIGN_OR_RETURN(rows, index::search_hybrid(*state, query.values(), terms, options));
      return Status();
    });
    if (!done.ok()) return set_python_error(done.error());
    return scored_to_list(rows);
  });
}

// Has no dense query, so there is no dimension to compare and the handle is not needed until the
// search itself. The sparse weights go through the same check as in method_search_hybrid, before
// any index state is requested.
PyObject* method_sparse_search(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"sparse_query", "k", "filter_json", nullptr};
    PyObject* sparse_arg = nullptr;
    PyObject* k_arg = nullptr;
    PyObject* filter_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:sparse_search", keyword_list(kKeywords),
                                     &sparse_arg, &k_arg, &filter_arg)) {
      return nullptr;
    }
    std::vector<SparsePair> sparse_query;
    uint64_t k = 0;
    std::optional<std::string> filter_json;
    if (!to_sparse_vector(sparse_arg, "sparse_query", &sparse_query)) return nullptr;
    if (!to_u64(k_arg, "k", &k)) return nullptr;
    if (!to_optional_string(filter_arg, "filter_json", &filter_json)) return nullptr;
    Status checked = check_sparse_query_weights(sparse_query);
    if (!checked.ok()) return set_python_error(checked.error());

    index::IndexHandle& handle = handle_of(self);
    const std::vector<storage::SparseTerm> terms = to_sparse_terms(sparse_query);
    std::vector<index::ScoredId> rows;
    Status done = without_gil([&]() -> Status {
      KORVANE_ASSIGN_OR_RETURN(std::shared_ptr<index::IvfIndex> state, handle.index_for_read());
      std::optional<std::string_view> text;
      if (filter_json.has_value()) text = *filter_json;
      // k and the filter are passed directly instead of through an options struct. An unset text
      // means that no filter was given.
      KORVANE_ASSIGN_OR_RETURN(rows, index::sparse_search(*state, terms, k, text));
      return Status();
    });
    if (!done.ok()) return set_python_error(done.error());
    return scored_to_list(rows);
  });
}

}  // namespace korvane::py
