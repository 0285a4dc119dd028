// ReleaseGil: releases the interpreter lock for the lifetime of the guard and takes it back
// when the guard is destroyed. Every binding method wraps its disk and compute work in one,
// so other Python threads run meanwhile. No Python object may be touched inside the scope.
#pragma once

#include <Python.h>

namespace korvane::py {

class ReleaseGil {
 public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `fn` with the interpreter lock released and returns its result. Whatever `fn`
// returns is destroyed after the lock is taken back, so it must hold no Python objects.
template <typename Fn>
auto without_gil(Fn&& fn) {
  ReleaseGil released;
  return fn();
}

}  // namespace korvane::py
