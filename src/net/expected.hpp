#pragma once
// The result of every fallible call: the value on success, the error on failure, and true
// exactly on success, so `if (auto r = f()) use(*r); else report(r.error());` reads the way
// it runs.
#include <cstdlib>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarlo {

// The error side of an Expected, as it is returned: `return fail("...")`, `return r.failure()`.
template <class E>
struct Unexpected {
  E error;
};

// A failure with a readable text, the error most calls carry.
inline Unexpected<std::string> fail(std::string text) { return {std::move(text)}; }

template <class T, class E = std::string>
class [[nodiscard]] Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> failure) : state_(std::in_place_index<1>, std::move(failure.error)) {}

  explicit operator bool() const noexcept { return state_.index() == 0; }
  bool has_value() const noexcept { return state_.index() == 0; }

  // The value; asking a failure for it is a programming error and ends the process.
  T& value() & { return checked(*this); }
  const T& value() const& { return checked(*this); }
  T&& value() && { return std::move(checked(*this)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(state_) : static_cast<T>(std::forward<U>(fallback));
  }

  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }
  // The error again, to hand on from a call whose value type differs.
  Unexpected<E> failure() const& { return {error()}; }
  Unexpected<E> failure() && { return {std::move(*this).error()}; }

 private:
  template <class Self>
  static auto& checked(Self& self) {
    if (!self.has_value()) std::abort();
    return std::get<0>(self.state_);
  }
  std::variant<T, E> state_;
};

// The outcome of a call that has nothing to return but can fail.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> failure) : error_(std::move(failure.error)) {}

  explicit operator bool() const noexcept { return !error_; }
  bool has_value() const noexcept { return !error_; }
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  Unexpected<E> failure() const& { return {*error_}; }

 private:
  std::optional<E> error_;
};

using Status = Expected<void>;

}  // namespace quarlo
