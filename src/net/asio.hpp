#pragma once
// The Asio defaults every coroutine of the tool shares.
//
// A compiler note that holds for every co_await in this code base: g++ 12 may destroy a
// temporary that lives inside a co_await expression twice. Arguments of a co_await are
// therefore built beforehand, as named objects, and moved in.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace quarlo::net {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Completion token that hands back the error code (and results) instead of throwing.
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A timer whose waits complete with a tuple: `co_await timer.async_wait();`.
using Timer = asio::as_tuple_t<asio::use_awaitable_t<>>::as_default_on_t<asio::steady_timer>;

}  // namespace quarlo::net
