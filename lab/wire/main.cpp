// quarlo-lab-wire: joins the client's and the network's namespaces through two TUN devices and
// holds every packet for the one-way delay of the address it concerns (this kernel has no netem).
//
//   quarlo-lab-wire --client-ns NS --net-ns NS [--dev NAME] --rules FILE [--ready FILE] [--stats FILE]
//
// Rules, one a line: "ADDRESS MILLISECONDS [jitter=MS] [loss=PERCENT] [seed=N]" (one-way delay,
// fractions allowed), "ADDRESS drop", or "default MILLISECONDS". A packet from the client side is
// judged by its destination, one from the network side by its source, so a rule of D ms gives a
// round trip of 2·D. Jitter adds a uniform 0..MS to each packet's delay, never letting a packet
// overtake an earlier one of its flow; loss drops that share of the address's packets, both ways.
// Both draw from the address's own generator, seeded by N, so a run repeats. SIGHUP re-reads
// the rules; SIGUSR1 writes how late packets left since the last SIGUSR1 to the stats file. The
// wire ends when either namespace goes away (its TUN then reads EBADFD) or on SIGTERM/SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using Key = std::array<std::uint8_t, 16>;  // IPv6, or IPv4 in its mapped form

struct KeyHash {
  std::size_t operator()(const Key& k) const {
    std::uint64_t a, b;
    std::memcpy(&a, k.data(), 8);
    std::memcpy(&b, k.data() + 8, 8);
    return std::hash<std::uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
  }
};

constexpr std::int64_t kDrop = -1;

// What the wire does to the packets of one address.
struct Path {
  std::int64_t delayNs = 0;  // kDrop for a black hole
  std::int64_t jitterNs = 0;
  double loss = 0;  // the share of packets dropped, 0..1
  std::uint64_t seed = 0;
};

struct Rules {
  std::int64_t defaultDelayNs = 0;
  std::unordered_map<Key, Path, KeyHash> paths;
};

// "NAME=NUMBER" into `value` when the field has that name; false for another name.
bool numberField(const std::string& field, const std::string& name, double& value, bool& bad) {
  if (field.compare(0, name.size() + 1, name + "=") != 0) return false;
  const std::string text = field.substr(name.size() + 1);
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  bad = end == text.c_str() || *end != '\0' || !(value >= 0);
  return true;
}

bool parseAddress(const std::string& text, Key& key) {
  key.fill(0);
  in_addr a4;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    key[10] = key[11] = 0xff;
    std::memcpy(key.data() + 12, &a4, 4);
    return true;
  }
  return inet_pton(AF_INET6, text.c_str(), key.data()) == 1;
}

bool loadRules(const std::string& path, Rules& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  Rules rules;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string address, value;
    if (!(fields >> address)) continue;
    if (!(fields >> value)) {
      error = path + ":" + std::to_string(lineNo) + ": missing delay";
      return false;
    }
    std::int64_t ns;
    if (value == "drop") {
      ns = kDrop;
    } else {
      char* end = nullptr;
      const double ms = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(ms >= 0) || ms > 60000) {
        error = path + ":" + std::to_string(lineNo) + ": bad delay '" + value + "'";
        return false;
      }
      ns = static_cast<std::int64_t>(std::llround(ms * 1e6));
    }
    if (address == "default") {
      if (ns == kDrop) {
        error = path + ":" + std::to_string(lineNo) + ": the default cannot be drop";
        return false;
      }
      rules.defaultDelayNs = ns;
      continue;
    }
    Key key;
    if (!parseAddress(address, key)) {
      error = path + ":" + std::to_string(lineNo) + ": bad address '" + address + "'";
      return false;
    }
    Path wirePath{.delayNs = ns};
    for (std::string field; fields >> field;) {
      double v = 0;
      bool bad = false;
      if (numberField(field, "jitter", v, bad)) {
        bad = bad || v > 60000;
        wirePath.jitterNs = static_cast<std::int64_t>(std::llround(v * 1e6));
      } else if (numberField(field, "loss", v, bad)) {
        bad = bad || v > 100;
        wirePath.loss = v / 100;
      } else if (numberField(field, "seed", v, bad)) {
        wirePath.seed = static_cast<std::uint64_t>(v);
      } else {
        bad = true;
      }
      if (bad) {
        error = path + ":" + std::to_string(lineNo) + ": bad field '" + field + "'";
        return false;
      }
    }
    rules.paths[key] = wirePath;
  }
  out = std::move(rules);
  return true;
}

std::int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Opens a TUN device here, in the wire's own namespace, and moves it into the named one under
// the name `dev`. Opening it here matters: the descriptor pins the namespace it was opened in, so
// a device opened inside the lab's namespace would keep that namespace alive for ever, while a
// moved device dies with its namespace and the wire sees EBADFD and ends.
int openTunFor(const std::string& ns, const std::string& dev, std::string& error) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strcpy(ifr.ifr_name, "qlw%d");  // the kernel picks a free name
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    error = std::string("TUNSETIFF: ") + std::strerror(errno);
    close(fd);
    return -1;
  }
  const std::string tmpName = ifr.ifr_name;
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("ip", "ip", "link", "set", "dev", tmpName.c_str(), "netns", ns.c_str(), "name", dev.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "cannot move " + tmpName + " into namespace " + ns + " as " + dev;
    close(fd);
    return -1;
  }
  return fd;
}

struct Packet {
  std::int64_t release;
  std::uint64_t seq;  // keeps packets of one address in order when release times tie
  int toFd;
  std::vector<std::uint8_t> data;
};

struct Later {
  bool operator()(const Packet* a, const Packet* b) const {
    return a->release != b->release ? a->release > b->release : a->seq > b->seq;
  }
};

// Lateness of released packets in microsecond buckets, for the benchmark's figure.
struct Lateness {
  static constexpr int kBuckets = 100000;  // up to 100 ms, the last bucket holds the rest
  std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(kBuckets, 0);
  std::uint64_t total = 0;
  std::int64_t maxNs = 0;
  void add(std::int64_t ns) {
    ns = std::max<std::int64_t>(ns, 0);
    ++counts[std::min<std::int64_t>(ns / 1000, kBuckets - 1)];
    ++total;
    maxNs = std::max(maxNs, ns);
  }
  long percentileUs(double p) const {
    if (total == 0) return 0;
    const auto want = static_cast<std::uint64_t>(std::ceil(p * static_cast<double>(total)));
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts[i];
      if (seen >= want) return i + 1;  // upper edge of the bucket
    }
    return kBuckets;
  }
};

class Wire {
 public:
  Wire(int clientFd, int netFd, Rules rules) : clientFd_(clientFd), netFd_(netFd), rules_(std::move(rules)) {}

  void setRules(Rules rules) {
    rules_ = std::move(rules);
    draws_.clear();
  }
  const Lateness& lateness() const { return lateness_; }
  std::uint64_t dropped() const { return dropped_; }
  std::uint64_t forwarded() const { return forwarded_; }

  // Reads what is waiting on one side. Returns false when the device is gone.
  bool drain(int fromFd, std::int64_t now) {
    for (int i = 0; i < 512; ++i) {
      const ssize_t n = read(fromFd, scratch_.data(), scratch_.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return true;
        return false;  // EBADFD/EIO: the namespace and its device are gone
      }
      if (n == 0) return false;
      route(fromFd, scratch_.data(), static_cast<std::size_t>(n), now);
    }
    return true;
  }

  void resetLateness() { lateness_ = Lateness{}; }

  // Writes every packet whose time has come; returns the next release time or -1.
  std::int64_t release(std::int64_t now) {
    while (!queue_.empty() && queue_.top()->release <= now) {
      std::unique_ptr<Packet> p(queue_.top());
      queue_.pop();
      lateness_.add(now - p->release);
      emit(p->toFd, p->data.data(), p->data.size());
    }
    return queue_.empty() ? -1 : queue_.top()->release;
  }

  ~Wire() {
    while (!queue_.empty()) {
      delete queue_.top();
      queue_.pop();
    }
  }

 private:
  void route(int fromFd, const std::uint8_t* data, std::size_t size, std::int64_t now) {
    Key key{};
    const bool fromClient = fromFd == clientFd_;
    const int version = size > 0 ? data[0] >> 4 : 0;
    if (version == 4 && size >= 20) {
      key[10] = key[11] = 0xff;
      std::memcpy(key.data() + 12, data + (fromClient ? 16 : 12), 4);
    } else if (version == 6 && size >= 40) {
      // Router solicitations and listener reports: nobody on the other side wants them.
      if (data[24] == 0xff) {
        ++dropped_;
        return;
      }
      std::memcpy(key.data(), data + (fromClient ? 24 : 8), 16);
    } else {
      ++dropped_;
      return;
    }
    std::int64_t delay = rules_.defaultDelayNs;
    std::int64_t release = 0;
    if (auto it = rules_.paths.find(key); it != rules_.paths.end()) {
      const Path& path = it->second;
      delay = path.delayNs;
      if (delay != kDrop && (path.jitterNs > 0 || path.loss > 0)) {
        auto& draw = draws_.try_emplace(key, path.seed).first->second;
        if (path.loss > 0 && std::uniform_real_distribution<double>(0, 1)(draw) < path.loss) {
          ++dropped_;
          return;
        }
        if (path.jitterNs > 0) {
          delay += std::uniform_int_distribution<std::int64_t>(0, path.jitterNs)(draw);
          // Never before the flow's previous packet: jitter delays, it does not reorder.
          std::int64_t& last = lastRelease_[flowOf(data, size, version, fromClient)];
          release = std::max(now + delay, last);
          last = release;
          forgetIdleFlows(now);
        }
      }
    }
    if (delay == kDrop) {
      ++dropped_;
      return;
    }
    if (release == 0) release = now + delay;
    const int toFd = fromClient ? netFd_ : clientFd_;
    if (release <= now && queue_.empty()) {
      emit(toFd, data, size);
      lateness_.add(0);
      return;
    }
    // Held packets take only their own size: a bulk flow keeps thousands of them in flight.
    queue_.push(new Packet{release, seq_++, toFd, std::vector<std::uint8_t>(data, data + size)});
  }

  // A flow: its direction, addresses, protocol and ports (TCP and UDP; others by addresses alone).
  static std::uint64_t flowOf(const std::uint8_t* data, std::size_t size, int version, bool fromClient) {
    std::size_t header = 40, addresses = 8, addressBytes = 32;
    std::uint8_t protocol = size > 6 ? data[6] : 0;
    if (version == 4) {
      header = static_cast<std::size_t>(data[0] & 0x0f) * 4;
      addresses = 12;
      addressBytes = 8;
      protocol = data[9];
    }
    std::uint64_t h = fromClient ? 1469598103934665603ull : 1099511628211ull;
    const auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (std::size_t i = addresses; i < addresses + addressBytes; ++i) mix(data[i]);
    mix(protocol);
    if ((protocol == 6 || protocol == 17) && size >= header + 4)
      for (std::size_t i = header; i < header + 4; ++i) mix(data[i]);
    return h;
  }

  // Flows whose last packet has left need no order kept: they are dropped now and then, so a long
  // run's many short connections do not pile up.
  void forgetIdleFlows(std::int64_t now) {
    if (lastRelease_.size() < 4096) return;
    std::erase_if(lastRelease_, [now](const auto& flow) { return flow.second < now; });
  }

  void emit(int fd, const std::uint8_t* data, std::size_t size) {
    // A TUN write hands the packet to the stack at once; a failure means the stack refused it.
    if (write(fd, data, size) < 0) {
      ++dropped_;
      return;
    }
    ++forwarded_;
  }

  int clientFd_, netFd_;
  Rules rules_;
  std::priority_queue<Packet*, std::vector<Packet*>, Later> queue_;
  std::vector<std::uint8_t> scratch_ = std::vector<std::uint8_t>(65536);
  std::uint64_t seq_ = 0;
  std::unordered_map<Key, std::mt19937_64, KeyHash> draws_;      // each jittered or lossy address's own
  std::unordered_map<std::uint64_t, std::int64_t> lastRelease_;  // by flow
  Lateness lateness_;
  std::uint64_t dropped_ = 0, forwarded_ = 0;
};

void writeStats(const std::string& path, const Wire& wire) {
  if (path.empty()) return;
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return;
  const auto& l = wire.lateness();
  std::fprintf(f,
               "{\"packets\":%llu,\"dropped\":%llu,\"late_p50_us\":%ld,\"late_p99_us\":%ld,\"late_p999_us\":%ld,\"late_"
               "max_us\":%lld}\n",
               static_cast<unsigned long long>(l.total), static_cast<unsigned long long>(wire.dropped()),
               l.percentileUs(0.50), l.percentileUs(0.99), l.percentileUs(0.999),
               static_cast<long long>(l.maxNs / 1000));
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

int usage() {
  std::fprintf(
      stderr,
      "usage: quarlo-lab-wire --client-ns NS --net-ns NS [--dev NAME] --rules FILE [--ready FILE] [--stats FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clientNs, netNs, dev = "lab0", rulesPath, readyPath, statsPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--client-ns") clientNs = value;
    else if (arg == "--net-ns") netNs = value;
    else if (arg == "--dev") dev = value;
    else if (arg == "--rules") rulesPath = value;
    else if (arg == "--ready") readyPath = value;
    else if (arg == "--stats") statsPath = value;
    else return usage();
  }
  if (clientNs.empty() || netNs.empty() || rulesPath.empty() || dev.size() >= IFNAMSIZ) return usage();

  Rules rules;
  std::string error;
  if (!loadRules(rulesPath, rules, error)) {
    std::fprintf(stderr, "wire: %s\n", error.c_str());
    return 1;
  }
  const int clientFd = openTunFor(clientNs, dev, error);
  const int netFd = clientFd < 0 ? -1 : openTunFor(netNs, dev, error);
  if (clientFd < 0 || netFd < 0) {
    std::fprintf(stderr, "wire: %s\n", error.c_str());
    return 1;
  }

  // Timer wake-ups decide how late a packet leaves: ask for no slack, and for the real-time
  // class when we may have it, so the wire is not queued behind the busy servers it carries.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  sched_param sp{};
  sp.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) std::fprintf(stderr, "wire: running without real-time priority\n");

  sigset_t mask;
  sigemptyset(&mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&mask, s);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sigFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  const int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {clientFd, netFd, sigFd, timerFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  Wire wire(clientFd, netFd, std::move(rules));
  if (!readyPath.empty()) {
    if (std::FILE* f = std::fopen(readyPath.c_str(), "w")) {
      std::fprintf(f, "%d\n", getpid());
      std::fclose(f);
    }
  }

  std::int64_t armed = -1;
  int status = 0;
  for (bool running = true; running;) {
    epoll_event events[8];
    const int n = epoll_wait(ep, events, 8, -1);
    if (n < 0 && errno != EINTR) {
      std::perror("wire: epoll_wait");
      status = 1;
      break;
    }
    std::int64_t now = nowNs();
    for (int i = 0; i < n && running; ++i) {
      const int fd = events[i].data.fd;
      if (fd == clientFd || fd == netFd) {
        if (!wire.drain(fd, now)) running = false;  // a namespace went away: the lab is down
      } else if (fd == timerFd) {
        std::uint64_t expirations;
        (void)!read(timerFd, &expirations, sizeof expirations);
        armed = -1;
      } else if (fd == sigFd) {
        signalfd_siginfo si;
        while (read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
          if (si.ssi_signo == SIGHUP) {
            Rules fresh;
            if (loadRules(rulesPath, fresh, error)) wire.setRules(std::move(fresh));
            else std::fprintf(stderr, "wire: keeping the old rules: %s\n", error.c_str());
          } else if (si.ssi_signo == SIGUSR1) {
            writeStats(statsPath, wire);  // the figures since the last SIGUSR1, then a fresh start
            wire.resetLateness();
          } else {
            running = false;
          }
        }
      }
    }
    now = nowNs();
    const std::int64_t next = wire.release(now);
    if (next >= 0 && next != armed) {
      itimerspec its{};
      its.it_value.tv_sec = next / 1000000000;
      its.it_value.tv_nsec = next % 1000000000;
      timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &its, nullptr);
      armed = next;
    }
  }
  writeStats(statsPath, wire);
  return status;
}
