// Maintenance methods: build, flush, compact, rebuild and verify_integrity.
#include <algorithm>
#include <atomic>


#include "ivf_rabitq/base/strings.h"
#include "ivf_rabitq/base/thread_pool.h"
#include "ivf_rabitq/index/dir_lock.h"
#include "ivf_rabitq/index/maintenance/build_index.h"
#include "ivf_rabitq/index/maintenance/checkpoint.h"
#include "ivf_rabitq/index/maintenance/compact.h"
#include "ivf_rabitq/index/maintenance/rebuild.h"
#include "ivf_rabitq/index/maintenance/verify.h"
#include "ivf_rabitq_py/convert.h"
#include "ivf_rabitq_py/gil.h"
#include "ivf_rabitq_py/index_type.h"
#include "ivf_rabitq_py/method_support.h"
#include "ivf_rabitq_py/py_error.h"
#include "ivf_rabitq_py/py_ref.h"

namespace korvane::py {

namespace {

__extension__ typedef unsigned __int128 uint128;

// The decimal digits of value * factor, exact even where the product exceeds 128 bits.
std::string decimal_product(uint128 value, unsigned factor) {
  std::string digits;  // least significant first
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  unsigned carry = 0;
  for (char& d : digits) {
    unsigned x = static_cast<unsigned>(d - '0') * factor + carry;
    d = static_cast<char>('0' + x % 10);
    carry = x / 10;
  }
  for (; carry > 0; carry /= 10) digits.push_back(static_cast<char>('0' + carry % 10));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits.empty()) return "0";
  return std::string(digits.rbegin(), digits.rend());
}

// The build's finiteness check: rows are checked in parallel chunks of whole rows, and the
// lowest offending position in row-major order wins whatever the scheduling.
Status check_build_vectors_finite(std::span<const float> values, uint64_t dim) {
  if (values.empty() || dim == 0) return Status();
  const size_t n_rows = values.size() / dim;
  const size_t rows_per_chunk = 65536 / dim + 1;
  std::atomic<size_t> first_bad{values.size()};
  parallel_for(n_rows, rows_per_chunk, [&](size_t first_row, size_t last_row) {
    const size_t begin = first_row * dim;
    if (begin >= first_bad.load(std::memory_order_relaxed)) return;
    std::span<const float> chunk = values.subspan(begin, (last_row - first_row) * dim);
    const size_t at = first_non_finite(chunk);
    if (at == chunk.size()) return;
    size_t found = begin + at;
    size_t current = first_bad.load();
    while (found < current && !first_bad.compare_exchange_weak(current, found)) {
    }
  });
  const size_t at = first_bad.load();
  if (at == values.size()) return Status();
  return Error::invalid_input(
      non_finite_message(str_cat("vector ", at / dim), at % dim, values[at]));
}

// Raises a failed build, compact or rebuild the way each step reports: a lock-file failure
// as OSError carrying the exception text, a rename that kept failing as the OSError subclass
// of its system error, everything else as OSError with the error's text.
PyObject* raise_maintenance_error(const index::MaintenanceError& failed) {
  switch (failed.step) {
    case index::MaintenanceError::Step::kLock:
      return set_os_error(as_exception_text(failed.error));
    case index::MaintenanceError::Step::kSwap:
      return set_os_error_for_code(failed.error);
    case index::MaintenanceError::Step::kBuild:
    case index::MaintenanceError::Step::kOpen:
      break;
  }
  return set_os_error(failed.error);
}

}  // namespace

PyObject* method_build(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {
        "vectors", "n",      "ids",        "metadatas", "n_clusters", "seed",
        "sparse",  "skip_index", "pca",    "quant_scale", nullptr};
    PyObject* vectors_arg = nullptr;
    PyObject* n_arg = nullptr;
    PyObject* ids_arg = nullptr;
    PyObject* metadatas_arg = nullptr;
    PyObject* n_clusters_arg = nullptr;
    PyObject* seed_arg = nullptr;
    PyObject* sparse_arg = nullptr;
    PyObject* skip_arg = nullptr;
    PyObject* pca_arg = nullptr;
    PyObject* scale_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|OOOOO:build", keyword_list(kKeywords),
                                     &vectors_arg, &n_arg, &ids_arg, &metadatas_arg,
                                     &n_clusters_arg, &seed_arg, &sparse_arg, &skip_arg, &pca_arg,
                                     &scale_arg)) {
      return nullptr;
    }
    index::IndexHandle& handle = handle_of(self);

    std::string_view vector_bytes;
    if (!to_bytes(vectors_arg, "vectors", &vector_bytes)) return nullptr;
    uint64_t n = 0;
    std::vector<std::string> ids;
    std::vector<std::optional<std::string>> metadatas;
    uint64_t n_clusters = 0;
    uint64_t seed = 42;
    std::optional<std::vector<std::vector<SparsePair>>> sparse;
    std::optional<std::set<std::string>> skip_index;
    std::optional<PcaBasis> pca;
    float quant_scale = 0.0f;
    if (!to_u64(n_arg, "n", &n)) return nullptr;
    if (!to_string_list(ids_arg, "ids", &ids)) return nullptr;
    bool ok = for_each_item(metadatas_arg, "metadatas", [&](PyObject* item) {
      return to_optional_string(item, "metadatas", &metadatas.emplace_back());
    });
    if (!ok) return nullptr;
    if (!to_u64(n_clusters_arg, "n_clusters", &n_clusters)) return nullptr;
    if (seed_arg && !to_u64(seed_arg, "seed", &seed)) return nullptr;
    if (sparse_arg && sparse_arg != Py_None) {
      sparse.emplace();
      ok = for_each_item(sparse_arg, "sparse", [&](PyObject* row) {
        return to_sparse_vector(row, "sparse", &sparse->emplace_back());
      });
      if (!ok) return nullptr;
    }
    if (!to_optional_string_set(skip_arg, "skip_index", &skip_index)) return nullptr;
    if (!to_pca(pca_arg, "pca", &pca)) return nullptr;
    if (scale_arg && !to_f32(scale_arg, "quant_scale", &quant_scale)) return nullptr;

    // Size checks, in this order, before anything is converted or touched.
    // n * dim always fits 128 bits; times 4 it may not, and then it cannot match anyway.
    const uint128 values = static_cast<uint128>(n) * handle.dim();
    const bool length_matches = values <= (~static_cast<uint128>(0)) / sizeof(float) &&
                                values * sizeof(float) == vector_bytes.size();
    if (!length_matches) {
      return set_python_error(Error::invalid_input(str_cat("vectors bytes ", vector_bytes.size(),
                                                           " != n*dim*4 ",
                                                           decimal_product(values, 4))));
    }
    FloatBuffer vectors;
    vectors.assign_bytes(vectors_arg, vector_bytes.data(), vector_bytes.size());
    Status checked;
    if (ids.size() != n) {
      checked = Error::invalid_input(str_cat("ids length ", ids.size(), " != n ", n));
    } else if (metadatas.size() != n) {
      checked = Error::invalid_input(str_cat("metadatas length ", metadatas.size(), " != n ", n));
    } else if (sparse && !sparse->empty() && sparse->size() != n) {
      checked = Error::invalid_input(str_cat("sparse length ", sparse->size(), " != n ", n));
    }
    if (!checked.ok()) return set_python_error(checked.error());

    checked = without_gil(
        [&] { return check_build_vectors_finite(vectors.values(), handle.dim()); });
    if (!checked.ok()) return set_python_error(checked.error());
    if (sparse) {
      for (const std::vector<SparsePair>& row : *sparse) {
        checked = check_sparse_row_weights(row);
        if (!checked.ok()) return set_python_error(checked.error());
      }
    }
    // Plain values for the core; an empty `sparse` sequence counts as no sparse terms.
    std::vector<std::vector<storage::SparseTerm>> sparse_terms;
    if (sparse && !sparse->empty()) {
      sparse_terms.reserve(sparse->size());
      for (const std::vector<SparsePair>& row : *sparse) {
        std::vector<storage::SparseTerm>& terms = sparse_terms.emplace_back();
        terms.reserve(row.size());
        for (const SparsePair& pair : row) terms.push_back({pair.term, pair.weight});
      }
    }
    index::BuildRequest request;
    request.vectors = vectors.values();
    request.n = n;
    request.ids = ids;
    request.metadata_texts = metadatas;
    request.sparse = sparse_terms;
    if (skip_index) request.skip_index.insert(skip_index->begin(), skip_index->end());
    if (pca) {
      request.pca_mean = std::move(pca->mean);
      request.pca_components = std::move(pca->components);
    }
    request.n_clusters = n_clusters;
    request.seed = seed;
    request.quant_scale = quant_scale;

    // The whole build, from waiting for the directory's exclusive lock to the reopen on the
    // new version, runs without the interpreter lock; the lock file is closed before any
    // error is raised here.
    std::optional<index::BuildError> failed =
        without_gil([&] { return index::build_index(handle, request); });
    if (!failed) return new_none();
    return raise_maintenance_error(*failed);
  });
}

PyObject* method_flush(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    // A lock-file failure is carried as text ("OSError: ..."); every failure is OSError.
    Status done = without_gil([&] { return index::flush(handle); });
    if (!done.ok()) return raise_unit_error(done.error());
    return new_none();
  });
}

PyObject* method_compact(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    // From waiting for the exclusive lock to the reopen on the new version, without the
    // interpreter lock; the lock file is closed before anything is raised.
    std::optional<index::MaintenanceError> failed =
        without_gil([&] { return index::compact(handle); });
    if (!failed) return new_none();
    return raise_maintenance_error(*failed);
  });
}

PyObject* method_rebuild(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kKeywords[] = {"n_clusters", nullptr};
    PyObject* n_clusters_arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:rebuild", keyword_list(kKeywords),
                                     &n_clusters_arg)) {
      return nullptr;
    }
    std::optional<uint64_t> n_clusters;
    if (!to_optional_u64(n_clusters_arg, "n_clusters", &n_clusters)) return nullptr;
    index::IndexHandle& handle = handle_of(self);
    std::optional<index::MaintenanceError> failed =
        without_gil([&] { return index::rebuild(handle, n_clusters); });
    if (!failed) return new_none();
    return raise_maintenance_error(*failed);
  });
}

PyObject* method_verify_integrity(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    index::IndexHandle& handle = handle_of(self);
    // Lock and handle errors are raised as they are: OSError with the system's text,
    // RuntimeError "index not built/opened", OSError for a failed reopen. The files are
    // streamed without the interpreter lock.
    Result<index::IntegrityReport> report =
        without_gil([&] { return index::verify_integrity(handle); });
    if (!report.ok()) return set_python_error(report.error());
    PyRef messages = PyRef::steal(PyList_New(0));
    if (!messages) return nullptr;
    for (const std::string& text : report->messages) {
      PyRef item = PyRef::steal(
          PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
      if (!item || PyList_Append(messages.get(), item.get()) < 0) return nullptr;
    }
    return Py_BuildValue("(OO)", report->ok ? Py_True : Py_False, messages.get());
  });
}

}  // namespace korvane::py
