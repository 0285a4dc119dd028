// Error, Status and Result<T>: every fallible operation of the core returns one of these.
// Nothing in the core throws or aborts on bad input; the Python binding alone decides which
// exception each error becomes (see ivf_rabitq_py/py_error.h).
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvane {

// What went wrong, coarsely.
enum class ErrorKind : uint8_t {
  kIo,            // an operating-system call failed; `os_code()` holds errno
  kNotFound,      // an operating-system call failed with "no such file" (errno ENOENT)
  kInvalidData,   // bytes read from disk failed a check ("corrupt index: ...")
  kInvalidInput,  // the caller's arguments are unusable
  kState,         // the operation does not fit the current state ("index not built/opened")
  kInternal,      // an invariant of our own failed; never expected
};

// Which step of an operation an error arose in, for callers that report the steps apart.
enum class ErrorOrigin : uint8_t {
  kOperation,  // the operation's own work (the default)
  kAccess,     // taking the directory lock, or the handle's freshness check (its reopen),
               // ahead of a write, sync or flush
};

class [[nodiscard]] Error {
 public:
  // An operating-system error rendered the way users see it everywhere:
  // "<description> (os error <code>)", e.g. "No such file or directory (os error 2)".
  static Error from_errno(int errno_value);
  // The same, with the path or operation in front: "<context>: <description> (os error N)".
  static Error from_errno(int errno_value, std::string_view context);

  // A failure of the file system or of an operation over it, with its own text; `os_code`
  // is the errno behind it when there is one.
  static Error io(std::string message, int os_code = 0) {
    return Error(ErrorKind::kIo, std::move(message), os_code);
  }
  // Bytes on disk failed a check: "corrupt index: {file} {detail}", or
  // "corrupt index: {detail}" when `file` is empty (the fault is not one file's).
  static Error corrupt(std::string_view file, std::string_view detail);
  // The same text for a file that exists but could not be read: the kind and code stay those
  // of `cause` (an I/O failure is not proof of damage, but the file must not be skipped).
  static Error corrupt_unreadable(std::string_view file, std::string_view detail,
                                  const Error& cause);
  // Bytes failed to decode; the text is the decoder's own (callers that read a segment file
  // wrap it in a corrupt() message).
  static Error invalid_data(std::string message) {
    return Error(ErrorKind::kInvalidData, std::move(message));
  }
  static Error invalid_input(std::string message) {
    return Error(ErrorKind::kInvalidInput, std::move(message));
  }
  static Error state(std::string message) { return Error(ErrorKind::kState, std::move(message)); }
  static Error internal(std::string message) {
    return Error(ErrorKind::kInternal, std::move(message));
  }

  // The same error, marked as having arisen in `origin`.
  Error with_origin(ErrorOrigin origin) && {
    origin_ = origin;
    return std::move(*this);
  }
  // The same error reported as an I/O failure (kind kIo), text, code and origin kept.
  Error as_io() && {
    kind_ = ErrorKind::kIo;
    return std::move(*this);
  }

  ErrorKind kind() const { return kind_; }
  ErrorOrigin origin() const { return origin_; }
  int os_code() const { return os_code_; }
  const std::string& message() const { return message_; }
  bool is_not_found() const { return kind_ == ErrorKind::kNotFound; }

 private:
  Error(ErrorKind kind, std::string message, int os_code = 0)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  ErrorKind kind_;
  ErrorOrigin origin_ = ErrorOrigin::kOperation;
  int os_code_;
  std::string message_;
};

// Success or an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  static Status ok_status() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "Result<Error> is meaningless");

 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result<T>>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  Status status() const& { return ok() ? Status() : Status(error()); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace korvane

#define KORVANE_CONCAT_INNER_(a, b) a##b
#define KORVANE_CONCAT_(a, b) KORVANE_CONCAT_INNER_(a, b)

// Returns the error of `expr` (a Status or Result) from the enclosing function.
#define KORVANE_RETURN_IF_ERROR(expr)                                    \
  do {                                                                   \
    auto&& korvane_status_ = (expr);                                     \
    if (!korvane_status_.ok()) return std::move(korvane_status_).error(); \
  } while (0)

#define KORVANE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).error();        \
  lhs = std::move(tmp).value()

// `KORVANE_ASSIGN_OR_RETURN(auto x, make_x());` declares x from the value of a Result, or
// returns its error.
#define KORVANE_ASSIGN_OR_RETURN(lhs, expr) \
  KORVANE_ASSIGN_OR_RETURN_IMPL_(KORVANE_CONCAT_(korvane_result_, __LINE__), lhs, expr)
