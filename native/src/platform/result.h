/*
 * Holds either a value or an error in one variant; a function returns a plain T or a Failure made
 * by fail(), and either one converts to its Result.
 */
#pragma once
// A value or an error, for the places where failure is an ordinary outcome.
#include <string>
#include <utility>
#include <variant>

namespace qv {

template <class E>
struct Failure {
  E error;
};

template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

inline Failure<std::string> fail(const char* error) { return {std::string(error)}; }

template <class T, class E = std::string>
class Result {
 public:
  // Building by index keeps the two sides apart even when T and E are the same type, as in
  // Result<std::string>.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class F>
  Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Asking for the side that is not held throws std::bad_variant_access, so check ok() first.
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  const E& error() const { return std::get<1>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Unit {};

}  // namespace qv
