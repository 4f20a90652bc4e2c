#pragma once
// Runs a coroutine to completion on a fresh io_context and returns its value.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <string>

#include "net/expected.hpp"

namespace quarlo::test {

template <class T>
T runAwaitable(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// An outcome taken apart for assertions: the value (the default one after a failure) and the
// error text (none after a success).
template <class T>
struct Split {
  T value{};
  std::optional<std::string> err;
};

template <class T>
Split<T> split(Expected<T> outcome) {
  if (outcome) return {std::move(*outcome), std::nullopt};
  return {T{}, std::move(outcome).error()};
}

}  // namespace quarlo::test
