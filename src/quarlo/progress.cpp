#include "quarlo/progress.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "net/asio.hpp"

namespace quarlo::engine {

namespace asio = boost::asio;
using net::Clock;

std::int64_t roundedPercent(std::int64_t current, std::int64_t total) {
  if (total <= 0) return 0;
  current = std::clamp<std::int64_t>(current, 0, total);
  // In integers, so that an exact half is recognised as one (floating point would blur it).
  // current <= total, so 100 * current cannot overflow for any count a run can have.
  const std::int64_t scaled = current * 100;
  std::int64_t q = scaled / total;
  const std::int64_t twiceRest = (scaled % total) * 2;
  if (twiceRest > total || (twiceRest == total && q % 2 == 1)) ++q;
  return q;
}

std::string renderBar(std::string_view label, std::int64_t current, std::int64_t total, Clock::duration elapsed) {
  std::int64_t filled = 0;
  if (total > 0) filled = std::clamp<std::int64_t>(current, 0, total) * kBarWidth / total;
  std::string body(static_cast<std::size_t>(filled), '=');
  body.append(static_cast<std::size_t>(kBarWidth - filled), '-');
  if (filled > 0 && filled < kBarWidth) body[static_cast<std::size_t>(filled - 1)] = '>';
  body.front() = '[';
  body.back() = ']';

  std::string percent = std::to_string(roundedPercent(current, total));
  if (percent.size() < 3) percent.insert(0, 3 - percent.size(), ' ');
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();

  std::string line(label);
  line.append(" ").append(body).append(" ").append(percent).append("% ").append(std::to_string(seconds)).append("s");
  return line;
}

struct ProgressDisplay::State {
  State(asio::any_io_executor executor, net::Console& console, std::string label, std::int64_t total)
      : console(console), terminal(console.terminal()), label(std::move(label)), total(total), timer(executor) {}
  net::Console& console;
  bool terminal;
  std::string label;
  std::int64_t total;
  std::int64_t current = 0;
  Clock::time_point start = Clock::now();
  bool stopped = false;
  net::Timer timer;

  std::string line() const { return renderBar(label, current, total, Clock::now() - start); }
  void redraw() { console.write("\r" + line()); }
};

namespace {

asio::awaitable<void> redrawLoop(std::shared_ptr<ProgressDisplay::State> state) {
  while (!state->stopped) {
    state->redraw();
    state->timer.expires_after(kRedrawInterval);
    co_await state->timer.async_wait();
  }
}

}  // namespace

ProgressDisplay::ProgressDisplay(asio::any_io_executor executor, net::Console& console, std::string label,
                                 std::int64_t total)
    : state_(std::make_shared<State>(executor, console, std::move(label), total)) {
  if (state_->terminal) asio::co_spawn(executor, redrawLoop(state_), asio::detached);
}

ProgressDisplay::~ProgressDisplay() { stop(); }

void ProgressDisplay::increment() { ++state_->current; }
void ProgressDisplay::set(std::int64_t current) { state_->current = current; }
std::int64_t ProgressDisplay::current() const { return state_->current; }

void ProgressDisplay::stop() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->timer.cancel();
  state_->console.line((state_->terminal ? "\r" : "") + state_->line());
}

}  // namespace quarlo::engine
