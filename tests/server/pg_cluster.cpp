#include "pg_cluster.hpp"

#include <fcntl.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "exec_ready.hpp"
#include "server/endpoints/secrets.hpp"

namespace quarlo::test {

namespace {

// The cluster runs as this user: PostgreSQL refuses to run as root.
struct RunAs {
  bool change = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

std::vector<std::string> asUser(const RunAs& user, std::vector<std::string> argv) {
  if (!user.change) return argv;
  std::vector<std::string> out = {"setpriv", "--reuid=" + std::to_string(user.uid),
                                  "--regid=" + std::to_string(user.gid), "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Runs a program to its end with its output in `log`; returns its exit status (-1: not run).
int runProgram(std::vector<std::string> argv, const std::string& log, const std::string& cwd = "/") {
  const ExecReady command(std::move(argv));
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) dup2(fd, 1), dup2(fd, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    command.exec();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string tail(const std::string& text, std::size_t n = 600) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string exeDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/tmp";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

// The newest PostgreSQL server installed from the distribution's packages.
std::string binDir() {
  glob_t g{};
  std::string best;
  int bestVersion = -1;
  if (glob("/usr/lib/postgresql/*/bin/postgres", 0, nullptr, &g) == 0) {
    for (std::size_t i = 0; i < g.gl_pathc; ++i) {
      std::string p = g.gl_pathv[i];
      const auto start = std::string("/usr/lib/postgresql/").size();
      const int version = std::atoi(p.substr(start).c_str());
      if (version > bestVersion) bestVersion = version, best = p.substr(0, p.rfind('/'));
    }
  }
  globfree(&g);
  return best;
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string conninfo(int port, const std::string& password, const std::string& db) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=quarlo password=" + password + " dbname=" + db +
         " connect_timeout=2";
}

// The initialised data directory is made once per build directory and copied for each process:
// initdb takes seconds, a copy a fraction of one. Returns the template's directory.
Expected<std::string> templateCluster(const std::string& bin, const RunAs& user) {
  // Named after the server's major version: a data directory only runs on the version that made it.
  const std::string major = bin.substr(0, bin.rfind('/'));
  const std::string dir = exeDir() + "/pg-template-" + major.substr(major.rfind('/') + 1);
  const int lock = ::open((dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0) return fail("cannot create " + dir + ".lock");
  flock(lock, LOCK_EX);
  std::unique_ptr<int, void (*)(int*)> unlock(new int(lock), [](int* fd) {
    flock(*fd, LOCK_UN);
    ::close(*fd);
    delete fd;
  });
  if (exists(dir + "/ready")) return dir;

  // initdb runs as the cluster's user in a scratch directory that user can reach.
  char scratch[] = "/tmp/quarlo-initdb-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return fail("mkdtemp failed");
  const std::string tmp = scratch;
  struct Cleanup {
    std::string path;
    ~Cleanup() { runProgram({"rm", "-rf", path}, "/dev/null"); }
  } cleanup{tmp};
  const std::string password = server::randomHex(16);
  {
    std::ofstream pw(tmp + "/pw");
    pw << password << "\n";
  }
  if (user.change &&
      (chown(tmp.c_str(), user.uid, user.gid) != 0 || chown((tmp + "/pw").c_str(), user.uid, user.gid) != 0))
    return fail("cannot hand " + tmp + " to the postgres user");
  const std::string log = tmp + "/initdb.log";
  const int rc =
      runProgram(asUser(user, {bin + "/initdb", "-D", tmp + "/data", "-U", "quarlo", "--pwfile=" + tmp + "/pw", "-A",
                               "scram-sha-256", "-E", "UTF8", "--locale=C", "-N"}),
                 log, tmp);
  if (rc != 0) return fail("initdb failed (" + std::to_string(rc) + "): " + tail(readText(log)));
  runProgram({"rm", "-rf", dir}, "/dev/null");
  if (::mkdir(dir.c_str(), 0700) != 0) return fail("cannot create " + dir);
  if (runProgram({"cp", "-a", tmp + "/data", dir + "/data"}, "/dev/null") != 0) return fail("cannot copy the template");
  std::ofstream(dir + "/password") << password;
  std::ofstream(dir + "/ready") << "ok\n";
  return dir;
}

}  // namespace

PgCluster* PgCluster::shared(std::string& whyNot) {
  static std::unique_ptr<PgCluster> cluster;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<PgCluster> c(new PgCluster());
    if (Status e = c->start(); !e) failure = e.error();
    else cluster = std::move(c);
  }
  whyNot = failure;
  return cluster.get();
}

Status PgCluster::start() {
  const std::string bin = binDir();
  if (bin.empty()) return fail("no PostgreSQL server under /usr/lib/postgresql (install the postgresql package)");
  RunAs user;
  if (geteuid() == 0) {
    const passwd* pw = getpwnam("postgres");
    if (pw == nullptr) return fail("running as root and there is no postgres user to run the server as");
    user = {true, pw->pw_uid, pw->pw_gid};
  }
  auto tmpl = templateCluster(bin, user);
  if (!tmpl) return tmpl.failure();
  password_ = readText(tmpl.value() + "/password");

  char scratch[] = "/tmp/quarlo-pg-XXXXXX";
  if (mkdtemp(scratch) == nullptr) return fail("mkdtemp failed");
  dir_ = scratch;
  if (runProgram({"cp", "-a", tmpl.value() + "/data", dir_ + "/data"}, "/dev/null") != 0 ||
      (user.change && chown(dir_.c_str(), user.uid, user.gid) != 0)) {
    runProgram({"rm", "-rf", dir_}, "/dev/null");
    return fail("cannot prepare " + dir_);
  }

  std::string lastLog;
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    std::vector<std::string> server =
        asUser(user, {bin + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_), "-c",
                      "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + dir_, "-c", "fsync=off", "-c",
                      "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=60"});
    // The supervisor: stops the server on SIGTERM (sent by us, or by the kernel when this
    // process dies) and removes the directory once the server is gone.
    std::vector<std::string> argv = {"/bin/sh", "-c",
                                     "d=$1; shift; \"$@\" >>\"$d/server.log\" 2>&1 & pid=$!; "
                                     "trap 'kill -CONT $pid 2>/dev/null; pkill -CONT -P $pid; "
                                     "kill -INT $pid 2>/dev/null' TERM INT HUP; "
                                     "wait $pid; wait $pid; rm -rf \"$d\"",
                                     "supervisor", dir_};
    argv.insert(argv.end(), server.begin(), server.end());
    const ExecReady command(std::move(argv));
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return fail("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      setpgid(0, 0);  // a Ctrl-C meant for the test run reaches the supervisor only through us
      const int devnull = ::open("/dev/null", O_RDWR);
      dup2(devnull, 0), dup2(devnull, 1), dup2(devnull, 2);
      if (chdir("/") != 0) _exit(1);
      command.exec();
    }
    supervisor_ = pid;
    // Ready once it accepts a login; bounded so a broken installation fails in seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false, died = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (PQping(conninfo(port_, password_, "postgres").c_str()) == PQPING_OK) {
        ready = true;
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        died = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ready) return {};
    lastLog = tail(readText(dir_ + "/server.log"));
    if (!died) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    supervisor_ = -1;
    // The supervisor removed the directory: set it up again for the next port.
    if (::mkdir(dir_.c_str(), 0700) != 0 ||
        runProgram({"cp", "-a", tmpl.value() + "/data", dir_ + "/data"}, "/dev/null") != 0 ||
        (user.change && chown(dir_.c_str(), user.uid, user.gid) != 0))
      break;
  }
  runProgram({"rm", "-rf", dir_}, "/dev/null");
  return fail("the PostgreSQL server did not start: " + lastLog);
}

PgCluster::~PgCluster() {
  if (supervisor_ <= 0) return;
  freeze(false);
  kill(supervisor_, SIGTERM);
  waitpid(supervisor_, nullptr, 0);
}

namespace {

// The state letter and the parent of process `pid`, from /proc.
struct ProcStat {
  char state = 0;  // 0 once the process is gone
  pid_t parent = 0;
};

ProcStat procStat(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  ProcStat out;
  rest >> out.state >> out.parent;
  return out;
}

// `root` and every process below it.
std::vector<pid_t> processTree(pid_t root) {
  std::vector<pid_t> all;
  glob_t g{};
  if (glob("/proc/[0-9]*", GLOB_ONLYDIR, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) all.push_back(std::atoi(g.gl_pathv[i] + 6));
  globfree(&g);
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (pid_t p : all)
      if (procStat(p).parent == tree[i]) tree.push_back(p);
  return tree;
}

}  // namespace

void PgCluster::freeze(bool frozen) {
  if (supervisor_ <= 0) return;
  // The server is the supervisor's child; the supervisor itself must keep running.
  if (!frozen) {
    for (pid_t p : processTree(supervisor_))
      if (p != supervisor_) kill(p, SIGCONT);
    return;
  }
  // A SIGSTOP takes hold when its process next leaves the kernel, so a server caught inside
  // fork() still brings a backend into the world after the tree was listed, and that backend
  // would go on answering. The tree is listed again until every process in it has stopped and
  // no new one has come.
  std::set<pid_t> signalled;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    bool settled = true;
    for (pid_t p : processTree(supervisor_)) {
      if (p == supervisor_) continue;
      if (signalled.insert(p).second) {
        kill(p, SIGSTOP);
        settled = false;
      } else if (const char state = procStat(p).state; state != 'T' && state != 'Z' && state != 0) {
        settled = false;
      }
    }
    if (settled) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ADD_FAILURE() << "the PostgreSQL server did not stop within 5 s";
}

FrozenCluster::FrozenCluster(PgCluster& cluster) : cluster_(cluster) { cluster_.freeze(true); }
FrozenCluster::~FrozenCluster() { cluster_.freeze(false); }

Expected<std::string> PgCluster::createDatabase() {
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(++databases_);
  PGconn* c = PQconnectdb(conninfo(port_, password_, "postgres").c_str());
  std::string failure;
  if (PQstatus(c) != CONNECTION_OK) {
    failure = PQerrorMessage(c);
  } else {
    // The name is made here from digits, never from outside input.
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK) failure = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);
  if (!failure.empty()) return fail("cannot create a database: " + failure);
  return "postgresql://quarlo:" + password_ + "@127.0.0.1:" + std::to_string(port_) + "/" + name;
}

}  // namespace quarlo::test
