// DeltaColumn: one metadata column's values for the delta rows, stored so that its memory
// grows with the values present, not with the rows. Adds may create a column for every new
// key; padding each new column with a missing value for every earlier delta row made n adds
// of distinct keys cost n x keys values in memory and time, at every add and every open.
//
// A column keeps either the rows that hold a value with their values (sparse), or one value
// per row from row 0 up to its last value (dense), whichever is smaller within a factor of
// four: a dense column never holds more than four slots per value present, and a sparse one
// turns dense once half of its rows hold values. Rows past the last value read as missing.
// Values are set in increasing row order (the delta only grows at its end).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <vector>

#include "ivf_rabitq/storage/column_def.h"

namespace korvane::storage {

template <typename T>
class DeltaColumn {
 public:
  DeltaColumn() = default;
  // A dense column of exactly `values` (as delta.bin stores the main columns' arrays).
  DeltaColumn(std::vector<T> values)  // NOLINT: implicit, reads like the array it holds
      : values_(std::move(values)), extent_(values_.size()), dense_(true) {
    for (const T& v : values_) present_ += is_missing(v) ? 0 : 1;
  }
  DeltaColumn(std::initializer_list<T> values) : DeltaColumn(std::vector<T>(values)) {}

  static T missing() {
    if constexpr (std::is_floating_point_v<T>) {
      return std::bit_cast<double>(uint64_t{0x7FF8000000000000ull});
    } else {
      return static_cast<T>(kMissingCode);
    }
  }
  static bool is_missing(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      return std::isnan(v);
    } else {
      return v == static_cast<T>(kMissingCode);
    }
  }

  // The value of delta row `row`, missing when the column holds none.
  T at(uint64_t row) const {
    if (row >= extent_) return missing();
    if (dense_) return values_[static_cast<size_t>(row)];
    auto it = std::lower_bound(rows_.begin(), rows_.end(), static_cast<uint32_t>(row));
    if (it == rows_.end() || *it != row) return missing();
    return values_[static_cast<size_t>(it - rows_.begin())];
  }
  T operator[](uint64_t row) const { return at(row); }

  // Gives `row` the value `v`. `row` is at or past extent(); a missing value stores nothing.
  void set(uint64_t row, T v) {
    if (is_missing(v) || row < extent_) return;
    if (dense_) {
      // Padding up to `row` must not take the column past four slots per value.
      if ((present_ + 1) * 4 < row + 1) {
        to_sparse();
      } else {
        values_.resize(static_cast<size_t>(row), missing());
        values_.push_back(v);
      }
    }
    if (!dense_) {
      rows_.push_back(static_cast<uint32_t>(row));
      values_.push_back(v);
    }
    ++present_;
    extent_ = row + 1;
    if (!dense_ && present_ >= 8 && present_ * 2 >= extent_) to_dense();
  }

  // One past the last row the column covers: its last value, or the length it was built
  // with from an array.
  uint64_t extent() const { return extent_; }
  // Values present (not missing).
  uint64_t present() const { return present_; }
  // Slots held in memory (values, plus row numbers when sparse).
  uint64_t stored() const { return values_.size() + rows_.size(); }
  bool is_dense() const { return dense_; }

  // The values of rows [0, n) as an array, missing where the column holds none.
  std::vector<T> dense(uint64_t n) const {
    std::vector<T> out;
    out.reserve(static_cast<size_t>(n));
    for (uint64_t r = 0; r < n; ++r) out.push_back(at(r));
    return out;
  }

  // Equal when every row reads the same (bit for bit) up to the larger extent.
  bool operator==(const DeltaColumn& other) const {
    const uint64_t n = std::max(extent_, other.extent_);
    for (uint64_t r = 0; r < n; ++r) {
      if (!same(at(r), other.at(r))) return false;
    }
    return true;
  }

 private:
  static bool same(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
      return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
    } else {
      return a == b;
    }
  }
  void to_sparse() {
    std::vector<uint32_t> rows;
    std::vector<T> values;
    rows.reserve(static_cast<size_t>(present_) + 1);
    values.reserve(static_cast<size_t>(present_) + 1);
    for (size_t r = 0; r < values_.size(); ++r) {
      if (is_missing(values_[r])) continue;
      rows.push_back(static_cast<uint32_t>(r));
      values.push_back(values_[r]);
    }
    rows_ = std::move(rows);
    values_ = std::move(values);
    dense_ = false;
  }
  void to_dense() {
    std::vector<T> values(static_cast<size_t>(extent_), missing());
    for (size_t i = 0; i < rows_.size(); ++i) values[rows_[i]] = values_[i];
    values_ = std::move(values);
    std::vector<uint32_t>().swap(rows_);
    dense_ = true;
  }

  std::vector<uint32_t> rows_;  // sparse: the rows holding a value, increasing
  std::vector<T> values_;       // sparse: parallel to rows_; dense: one per row below extent_
  uint64_t extent_ = 0;
  uint64_t present_ = 0;
  bool dense_ = false;
};

using DeltaNumbers = DeltaColumn<double>;
using DeltaCodes = DeltaColumn<uint32_t>;

}  // namespace korvane::storage
