#pragma once
#include <optional>
#include <string>
#include <utility>

namespace quarlo {

// The error value every fallible operation returns beside its result:
// absent on success, a text on failure.
using Err = std::optional<std::string>;

inline Err fail(std::string text) { return Err(std::move(text)); }

}  // namespace quarlo

namespace quarlo {

// A result together with its error value; on failure `value` is empty.
template <class T>
struct Outcome {
  T value{};
  Err err;
};

}  // namespace quarlo
