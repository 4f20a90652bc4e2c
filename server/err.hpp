#pragma once
// The server's error values: absent on success, a text on failure.
#include <optional>
#include <string>
#include <utility>

namespace quarlo::server {

using Err = std::optional<std::string>;

inline Err fail(std::string text) { return Err(std::move(text)); }

// A result together with its error value; on failure `value` is empty.
template <class T>
struct Outcome {
  T value{};
  Err err;
};

}  // namespace quarlo::server
