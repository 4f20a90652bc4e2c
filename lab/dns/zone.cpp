#include "dns/zone.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace quarlo::lab::dns {
namespace {

constexpr std::size_t kHeader = 12;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

std::string normalise(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Reads a (possibly compressed) name starting at `pos`; `end` receives the offset just after
// the name as it appears at `pos`. Pointers may only go backwards, which also rules out loops.
bool readName(const std::uint8_t* data, std::size_t size, std::size_t pos, std::string& name, std::size_t& end) {
  name.clear();
  bool jumped = false;
  std::size_t total = 0;
  for (int hops = 0; hops < 128; ++hops) {
    if (pos >= size) return false;
    const std::uint8_t len = data[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= size) return false;
      const std::size_t target = static_cast<std::size_t>((len & 0x3F) << 8 | data[pos + 1]);
      if (target >= pos) return false;
      if (!jumped) end = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (len & 0xC0) return false;  // the reserved label types
    if (len == 0) {
      if (!jumped) end = pos + 1;
      return true;
    }
    if (pos + 1 + len > size) return false;
    total += len + 1u;
    if (total > 255) return false;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(data[pos + 1 + i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      name += c;
    }
    pos += 1u + len;
  }
  return false;
}

std::vector<std::uint8_t> header(const Query& q, std::uint8_t rcode, bool truncated, std::uint16_t answers) {
  std::vector<std::uint8_t> out;
  put16(out, q.id);
  // QR, the query's opcode and RD, authoritative, recursion available.
  std::uint16_t flags = 0x8000 | (q.flags & 0x7800) | 0x0400 | (q.flags & 0x0100) | 0x0080 | rcode;
  if (truncated) flags |= 0x0200;
  put16(out, flags);
  put16(out, q.question.empty() ? 0 : 1);
  put16(out, answers);
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), q.question.begin(), q.question.end());
  return out;
}

}  // namespace

std::optional<Mode> parseMode(std::string_view text) {
  if (text == "ok") return Mode::Ok;
  if (text == "servfail") return Mode::ServFail;
  if (text == "nxdomain") return Mode::NxDomain;
  if (text == "refused") return Mode::Refused;
  if (text == "empty") return Mode::Empty;
  if (text == "garbage") return Mode::Garbage;
  if (text == "silent") return Mode::Silent;
  if (text == "truncate") return Mode::Truncate;
  return std::nullopt;
}

std::optional<Query> parseQuery(const std::uint8_t* data, std::size_t size) {
  if (size < kHeader) return std::nullopt;
  Query q;
  q.id = get16(data);
  q.flags = get16(data + 2);
  if (q.flags & 0x8000) return std::nullopt;  // a response, not a query
  if (get16(data + 4) != 1) return std::nullopt;
  std::size_t end = 0;
  if (!readName(data, size, kHeader, q.name, end)) return std::nullopt;
  if (end + 4 > size) return std::nullopt;
  q.type = get16(data + end);
  q.klass = get16(data + end + 2);
  q.question.assign(data + kHeader, data + end + 4);
  return q;
}

std::optional<std::vector<std::uint8_t>> encodeName(std::string_view name) {
  std::vector<std::uint8_t> out;
  if (name == "." || name.empty()) {
    out.push_back(0);
    return out;
  }
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    const std::size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(len));
    out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
               name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  if (out.size() > 255) return std::nullopt;
  return out;
}

bool Zone::addAddress(const std::string& name, const std::string& address, std::string& error) {
  Record r;
  std::uint8_t buf[16];
  if (inet_pton(AF_INET, address.c_str(), buf) == 1) {
    r.type = A;
    r.rdata.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, address.c_str(), buf) == 1) {
    r.type = AAAA;
    r.rdata.assign(buf, buf + 16);
  } else {
    error = "not an IP address: " + address;
    return false;
  }
  if (!encodeName(name)) {
    error = "not a domain name: " + name;
    return false;
  }
  records_[normalise(name)].push_back(std::move(r));
  return true;
}

bool Zone::addSrv(const std::string& name, std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                  const std::string& target, std::string& error) {
  auto encoded = encodeName(target);
  if (!encoded || !encodeName(name)) {
    error = "not a domain name: " + (encoded ? name : target);
    return false;
  }
  Record r;
  r.type = SRV;
  put16(r.rdata, priority);
  put16(r.rdata, weight);
  put16(r.rdata, port);
  r.rdata.insert(r.rdata.end(), encoded->begin(), encoded->end());
  records_[normalise(name)].push_back(std::move(r));
  return true;
}

bool Zone::addCname(const std::string& name, const std::string& target, std::string& error) {
  auto encoded = encodeName(target);
  if (!encoded || !encodeName(name)) {
    error = "not a domain name: " + (encoded ? name : target);
    return false;
  }
  Record r;
  r.type = CNAME;
  r.rdata = std::move(*encoded);
  records_[normalise(name)].push_back(std::move(r));
  return true;
}

std::optional<std::vector<std::uint8_t>> Zone::answer(const Query& q, Mode mode, std::size_t maxSize) const {
  switch (mode) {
    case Mode::Silent: return std::nullopt;
    case Mode::ServFail: return header(q, ServFail, false, 0);
    case Mode::NxDomain: return header(q, NxDomain, false, 0);
    case Mode::Refused: return header(q, Refused, false, 0);
    case Mode::Empty: return header(q, NoError, false, 0);
    case Mode::Garbage: {
      // Claims two answers and then ends: a reply no decoder may accept.
      std::vector<std::uint8_t> out = header(q, NoError, false, 2);
      out.push_back(0xC0);
      return out;
    }
    case Mode::Truncate:
      if (maxSize <= 512) return header(q, NoError, true, 0);
      break;
    case Mode::Ok: break;
  }
  if (q.klass != 1 && q.klass != 255) return header(q, Refused, false, 0);
  auto it = records_.find(q.name);
  if (it == records_.end()) return header(q, NxDomain, false, 0);
  std::vector<const Record*> matches;
  for (const auto& r : it->second)
    if (r.type == q.type || r.type == CNAME || q.type == 255) matches.push_back(&r);
  std::vector<std::uint8_t> out = header(q, NoError, false, static_cast<std::uint16_t>(matches.size()));
  for (const Record* r : matches) {
    put16(out, 0xC000 | kHeader);  // the owner is the question's name
    put16(out, r->type);
    put16(out, 1);
    put32(out, r->ttl);
    put16(out, static_cast<std::uint16_t>(r->rdata.size()));
    out.insert(out.end(), r->rdata.begin(), r->rdata.end());
  }
  if (out.size() > maxSize) return header(q, NoError, true, 0);
  return out;
}

std::optional<std::vector<std::uint8_t>> Zone::answer(const std::uint8_t* data, std::size_t size, Modes modes,
                                                      std::size_t maxSize) const {
  if (auto q = parseQuery(data, size)) return answer(*q, q->type == SRV ? modes.srv : modes.other, maxSize);
  if (size < kHeader || (get16(data + 2) & 0x8000)) return std::nullopt;  // not worth a reply
  Query bare;
  bare.id = get16(data);
  bare.flags = get16(data + 2);
  return header(bare, FormErr, false, 0);
}

}  // namespace quarlo::lab::dns
