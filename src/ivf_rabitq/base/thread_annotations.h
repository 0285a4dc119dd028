// Lock annotations checked by clang's -Wthread-safety: which mutex guards which field, which
// functions need a lock held, and what a scoped lock takes and gives back. They expand to
// nothing on other compilers. The annotated mutex types are in base/mutex.h.
#pragma once

#if defined(__clang__)
#define KORVANE_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define KORVANE_THREAD_ANNOTATION_(x)
#endif

// On a class: its objects are locks ("mutex").
#define KORVANE_CAPABILITY(name) KORVANE_THREAD_ANNOTATION_(capability(name))
// On a class: an RAII lock that holds a capability for its lifetime.
#define KORVANE_SCOPED_CAPABILITY KORVANE_THREAD_ANNOTATION_(scoped_lockable)

// On a field: reads need `mu` held shared or exclusive, writes need it exclusive.
#define KORVANE_GUARDED_BY(mu) KORVANE_THREAD_ANNOTATION_(guarded_by(mu))
// On a pointer field: the same for the object it points to.
#define KORVANE_PT_GUARDED_BY(mu) KORVANE_THREAD_ANNOTATION_(pt_guarded_by(mu))

// On a function: the caller must hold the capabilities (exclusive / at least shared).
#define KORVANE_REQUIRES(...) KORVANE_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define KORVANE_REQUIRES_SHARED(...) \
  KORVANE_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// On a function: the caller must not hold them (the function takes them itself).
#define KORVANE_EXCLUDES(...) KORVANE_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))

// On lock and unlock functions.
#define KORVANE_ACQUIRE(...) KORVANE_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define KORVANE_ACQUIRE_SHARED(...) \
  KORVANE_THREAD_ANNOTATION_(acquire_shared_capability(__VA_ARGS__))
#define KORVANE_RELEASE(...) KORVANE_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define KORVANE_RELEASE_SHARED(...) \
  KORVANE_THREAD_ANNOTATION_(release_shared_capability(__VA_ARGS__))
#define KORVANE_TRY_ACQUIRE(...) KORVANE_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
#define KORVANE_TRY_ACQUIRE_SHARED(...) \
  KORVANE_THREAD_ANNOTATION_(try_acquire_shared_capability(__VA_ARGS__))

// On a function that checks (or promises) the capability is held; afterwards the analysis
// treats it as held. For locks taken where the analysis cannot follow them (a lock object
// stored in a struct and handed on).
#define KORVANE_ASSERT_CAPABILITY(mu) KORVANE_THREAD_ANNOTATION_(assert_capability(mu))
#define KORVANE_ASSERT_SHARED_CAPABILITY(mu) \
  KORVANE_THREAD_ANNOTATION_(assert_shared_capability(mu))

// On a function returning a reference to a capability.
#define KORVANE_RETURN_CAPABILITY(mu) KORVANE_THREAD_ANNOTATION_(lock_returned(mu))

// Turns the analysis off for one function; say why where it is used.
#define KORVANE_NO_THREAD_SAFETY_ANALYSIS KORVANE_THREAD_ANNOTATION_(no_thread_safety_analysis)
