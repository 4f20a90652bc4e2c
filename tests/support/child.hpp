#pragma once
// Runs a piece of a test in a child process of its own, for what a process can set only once:
// a hard open-file limit it cannot raise again, say.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

namespace quarlo::test {

struct ChildRun {
  std::string text;  // what the body returned
  int status = -1;   // its exit status: 0 once the body returned, 126 when the limit could not be set, -1 killed
};

// Forks; the child sets its open-file limit to `soft` and `hard` (when `soft` is not 0), waits until
// `started` has seen its pid in this process, runs `body` and hands back what it returned. A child
// still running after `limit` is killed.
inline ChildRun runInChild(const std::function<std::string()>& body, rlim_t soft, rlim_t hard,
                           const std::function<void(pid_t)>& started = {},
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int result[2], go[2];
  if (pipe(result) != 0) return {"pipe failed", -1};
  if (pipe(go) != 0) {
    close(result[0]), close(result[1]);
    return {"pipe failed", -1};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(result[0]), close(go[1]);
    const rlimit files{soft, hard};
    if (soft != 0 && setrlimit(RLIMIT_NOFILE, &files) != 0) _exit(126);
    char byte = 0;
    if (read(go[0], &byte, 1) != 1) _exit(125);
    close(go[0]);
    const std::string text = body();
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = write(result[1], text.data() + done, text.size() - done);
      if (n <= 0) _exit(124);
      done += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(result[1]), close(go[0]);
  ChildRun run;
  if (pid < 0) {
    close(result[0]), close(go[1]);
    run.text = "fork failed";
    return run;
  }
  if (started) started(pid);
  const char byte = 1;
  const bool released = write(go[1], &byte, 1) == 1;
  close(go[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = !released;
  while (!ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{result[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[4096];
    const ssize_t n = read(result[0], buffer, sizeof buffer);
    if (n <= 0) ended = true;
    else run.text.append(buffer, static_cast<std::size_t>(n));
  }
  close(result[0]);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace quarlo::test
