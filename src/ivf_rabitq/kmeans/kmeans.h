// K-means for the inverted file: deterministic training (k-means++ or random seeding, fixed
// Lloyd iterations on a strided sample) and assignment of every build row to its nearest
// centroid. Parallel steps run on the calling thread's pool (see base/thread_pool.h) and write
// per-index results, so the output never depends on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::kmeans {

inline constexpr size_t kMinTrainingSample = 50000;
inline constexpr size_t kSampleRowsPerCentroid = 40;
inline constexpr size_t kRandomSeedingAbove = 1024;  // k_eff above this: random seeding
inline constexpr size_t kPlusPlusMinCandidates = 8192;
inline constexpr size_t kPlusPlusCandidatesPerCentroid = 32;
inline constexpr size_t kIterationsAfterPlusPlus = 10;
inline constexpr size_t kIterationsAfterRandom = 13;
inline constexpr size_t kNeighbourWalkFrom = 512;  // assign_all walks from this many clusters

// Trains max(1, min(n, k)) centroids of `dim` floats (returned contiguous) from `n` rows of
// `data` (row-major). Rows whose squared norm is not finite are never sampled. n = 0, or no
// finite row, gives all-zero centroids. Deterministic for (data, k, seed) on one CPU's kernel
// table, whatever the number of threads.
std::vector<float> train_centroids(const float* data, size_t n, size_t dim, size_t k,
                                   uint64_t seed);

// The nearest of `k` centroids to every row, in row order. Below kNeighbourWalkFrom clusters
// a linear scan (nearest_centroid); from it on an exact walk over per-centroid neighbour
// lists pruned by the triangle inequality, which needs k * (k - 1) * 8 bytes of lists and may
// pick a different one of several exactly tied centroids.
std::vector<uint32_t> assign_all(const float* data, size_t n, size_t dim, const float* centroids,
                                 size_t k);

// Linear scan: the first centroid with the strictly smallest squared distance (ties go to the
// lowest index; NaN distances never win); 0 when k = 0.
uint32_t nearest_centroid(const float* x, const float* centroids, size_t k, size_t dim);

namespace internal {
// assign_all computed the plain way, single-threaded: every exact distance of the linear scan
// or of the walk, with no estimate-based skipping. assign_all must equal it bit for bit.
std::vector<uint32_t> assign_all_unpruned(const float* data, size_t n, size_t dim,
                                          const float* centroids, size_t k);
}  // namespace internal

}  // namespace korvane::kmeans
