#include "net/dns.hpp"

namespace quarlo::net::dns {

namespace {

// Each hop of a compression pointer must go further back than the last, so this bound is
// never reached by a well-formed name; it only caps the work a hostile one can cause.
constexpr int kMaxPointerHops = 127;

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}

  std::size_t size() const { return wire_.size(); }
  // Callers have checked that the range lies inside the message.
  std::string bytes(std::size_t pos, std::size_t count) const { return std::string(wire_.substr(pos, count)); }

  bool u8(std::size_t pos, std::uint8_t& v) const {
    if (pos >= wire_.size()) return false;
    v = static_cast<std::uint8_t>(wire_[pos]);
    return true;
  }
  bool u16(std::size_t pos, std::uint16_t& v) const {
    if (pos + 2 > wire_.size()) return false;
    v = static_cast<std::uint16_t>(static_cast<std::uint8_t>(wire_[pos]) << 8 |
                                   static_cast<std::uint8_t>(wire_[pos + 1]));
    return true;
  }
  bool u32(std::size_t pos, std::uint32_t& v) const {
    std::uint16_t hi, lo;
    if (!u16(pos, hi) || !u16(pos + 2, lo)) return false;
    v = static_cast<std::uint32_t>(hi) << 16 | lo;
    return true;
  }

  // Reads the name at `pos` into its presentation form ("a.example.", "." for the root) and sets
  // `next` to the first octet after the name as it sits at `pos`.
  Status name(std::size_t pos, std::string& text, std::size_t& next) const {
    text.clear();
    std::size_t octets = 1;          // the terminating root label
    std::size_t segmentStart = pos;  // where reading began since the last jump
    bool jumped = false;
    int hops = 0;
    for (;;) {
      std::uint8_t len;
      if (!u8(pos, len)) return fail("dns: name runs past the end of the message");
      if ((len & 0xC0) == 0xC0) {
        std::uint8_t low;
        if (!u8(pos + 1, low)) return fail("dns: compression pointer runs past the end of the message");
        const std::size_t target = static_cast<std::size_t>(len & 0x3F) << 8 | low;
        // Only strictly backwards, before everything this name has read so far: no loops.
        if (target >= segmentStart) return fail("dns: compression pointer does not point backwards");
        if (++hops > kMaxPointerHops) return fail("dns: too many compression pointers");
        if (!jumped) next = pos + 2;
        jumped = true;
        pos = segmentStart = target;
        continue;
      }
      if ((len & 0xC0) != 0) return fail("dns: reserved label type");
      if (len == 0) {
        if (!jumped) next = pos + 1;
        break;
      }
      if (pos + 1 + len > wire_.size()) return fail("dns: label runs past the end of the message");
      octets += 1 + static_cast<std::size_t>(len);
      if (octets > kMaxNameOctets) return fail("dns: name longer than 255 octets");
      appendLabel(wire_.substr(pos + 1, len), text);
      pos += 1 + static_cast<std::size_t>(len);
    }
    if (text.empty()) text = ".";
    return {};
  }

 private:
  // Presentation form: dots and backslashes inside a label, and bytes that are not printable
  // ASCII, are escaped so that the text always splits back into the same labels.
  static void appendLabel(std::string_view label, std::string& text) {
    for (char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == '.' || c == '\\') {
        text += '\\';
        text += ch;
      } else if (c <= 0x20 || c >= 0x7F) {
        char buf[5] = {'\\', static_cast<char>('0' + c / 100), static_cast<char>('0' + c / 10 % 10),
                       static_cast<char>('0' + c % 10), 0};
        text += buf;
      } else {
        text += ch;
      }
    }
    text += '.';
  }

  std::string_view wire_;
};

// Checks that the record data of the types we know has exactly their form.
Status checkRdata(const Reader& r, Record& rec, std::size_t start, std::size_t end) {
  const std::size_t len = end - start;
  std::string name;
  std::size_t next = 0;
  const auto nameAt = [&](std::size_t pos) -> Status {
    if (pos >= end) return fail("dns: record data too short");
    if (auto e = r.name(pos, name, next); !e) return e;
    if (next > end) return fail("dns: name runs past its record data");
    return {};
  };
  const auto exact = [&](std::size_t at) -> Status {
    if (at != end) return fail("dns: record data length does not match its content");
    return {};
  };
  // An update's deletion of a whole set carries no data (class ANY, RFC 2136 2.5.2).
  if (len == 0 && rec.cls == kClassANY && rec.type != kTypeTSIG) return {};
  switch (rec.type) {
    case kTypeA: return len == 4 ? Status{} : fail("dns: A record data is not 4 octets");
    case kTypeAAAA: return len == 16 ? Status{} : fail("dns: AAAA record data is not 16 octets");
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR:
      if (auto e = nameAt(start); !e) return e;
      return exact(next);
    case kTypeMX:
      if (len < 3) return fail("dns: record data too short");
      if (auto e = nameAt(start + 2); !e) return e;
      return exact(next);
    case kTypeSOA: {
      if (auto e = nameAt(start); !e) return e;
      if (auto e = nameAt(next); !e) return e;
      return exact(next + 20);
    }
    case kTypeTSIG: {
      if (auto e = nameAt(start); !e) return e;
      TsigData& t = rec.tsig;
      t.algorithm = name;
      std::uint16_t timeHigh = 0, macSize = 0, otherSize = 0;
      std::uint32_t timeLow = 0;
      if (!r.u16(next, timeHigh) || !r.u32(next + 2, timeLow) || !r.u16(next + 6, t.fudge) || !r.u16(next + 8, macSize))
        return fail("dns: TSIG record data too short");
      std::size_t at = next + 10;
      if (at + macSize + 6 > end) return fail("dns: TSIG record data too short");
      t.timeSigned = static_cast<std::uint64_t>(timeHigh) << 32 | timeLow;
      t.mac = r.bytes(at, macSize);
      at += macSize;
      r.u16(at, t.originalId);
      r.u16(at + 2, t.error);
      r.u16(at + 4, otherSize);
      at += 6;
      if (at + otherSize != end) return fail("dns: record data length does not match its content");
      t.other = r.bytes(at, otherSize);
      return {};
    }
    case kTypeSRV: {
      if (len < 7) return fail("dns: record data too short");
      r.u16(start, rec.srv.priority);
      r.u16(start + 2, rec.srv.weight);
      r.u16(start + 4, rec.srv.port);
      if (auto e = nameAt(start + 6); !e) return e;
      rec.srv.target = name;
      return exact(next);
    }
    default: return {};
  }
}

Status readRecord(const Reader& r, std::string_view wire, std::size_t& pos, Record& rec) {
  rec.offset = pos;
  std::size_t next = 0;
  if (auto e = r.name(pos, rec.name, next); !e) return e;
  pos = next;
  std::uint16_t rdlength = 0;
  if (!r.u16(pos, rec.type) || !r.u16(pos + 2, rec.cls) || !r.u32(pos + 4, rec.ttl) || !r.u16(pos + 8, rdlength))
    return fail("dns: record header runs past the end of the message");
  pos += 10;
  if (pos + rdlength > r.size()) return fail("dns: record data runs past the end of the message");
  rec.rdata.assign(wire.substr(pos, rdlength));
  if (auto e = checkRdata(r, rec, pos, pos + rdlength); !e) return e;
  pos += rdlength;
  return {};
}

}  // namespace

Status appendName(std::string& out, std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::size_t octets = 1;
  std::string wire;
  while (!name.empty()) {
    const auto dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    if (label.empty()) return fail("dns: empty label in name");
    if (label.size() > 63) return fail("dns: label longer than 63 octets");
    octets += 1 + label.size();
    if (octets > kMaxNameOctets) return fail("dns: name longer than 255 octets");
    wire += static_cast<char>(label.size());
    wire.append(label);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (dot != std::string_view::npos && name.empty()) return fail("dns: empty label in name");
  }
  wire += '\0';
  out += wire;
  return {};
}

std::string canonicalName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

bool isUpdatableName(std::string_view name) {
  if (name.empty() || name == ".") return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
          c == '.'))
      return false;
  std::string wire;
  return static_cast<bool>(appendName(wire, name));
}

bool inZone(std::string_view name, std::string_view zone) {
  const std::string n = canonicalName(name), z = canonicalName(zone);
  if (z == ".") return true;
  return n == z ||
         (n.size() > z.size() && n.compare(n.size() - z.size(), z.size(), z) == 0 && n[n.size() - z.size() - 1] == '.');
}

Expected<std::string> encodeQuery(std::uint16_t id, std::string_view name, std::uint16_t type, std::uint16_t cls,
                                  bool recursionDesired) {
  std::string msg;
  msg.reserve(512);
  put16(msg, id);
  put16(msg, recursionDesired ? 0x0100 : 0x0000);
  put16(msg, 1);
  put16(msg, 0);
  put16(msg, 0);
  put16(msg, 0);
  if (auto e = appendName(msg, name); !e) return e.failure();
  put16(msg, type);
  put16(msg, cls);
  return msg;
}

Expected<std::string> encodeUpdate(std::uint16_t id, std::string_view zone, std::string_view name,
                                   const std::vector<RecordSet>& sets) {
  std::string owner;
  if (auto e = appendName(owner, name); !e) return e.failure();
  std::size_t updates = 0;
  for (const auto& set : sets) updates += 1 + set.rdata.size();
  if (updates > 0xFFFF) return fail("dns: too many records for one update");
  std::string msg;
  put16(msg, id);
  put16(msg, 5 << 11);  // opcode UPDATE
  put16(msg, 1);        // the zone section: one entry
  put16(msg, 0);        // no prerequisites
  put16(msg, static_cast<std::uint16_t>(updates));
  put16(msg, 0);
  if (auto e = appendName(msg, zone); !e) return e.failure();
  put16(msg, kTypeSOA);
  put16(msg, kClassIN);
  for (const auto& set : sets) {
    // Class ANY with no data deletes the whole set (RFC 2136 2.5.2).
    msg += owner;
    put16(msg, set.type);
    put16(msg, kClassANY);
    put16(msg, 0);
    put16(msg, 0);
    put16(msg, 0);
    for (const auto& rdata : set.rdata) {
      if (rdata.size() > 0xFFFF) return fail("dns: record data longer than 65535 octets");
      msg += owner;
      put16(msg, set.type);
      put16(msg, kClassIN);
      put16(msg, static_cast<std::uint16_t>(set.ttl >> 16));
      put16(msg, static_cast<std::uint16_t>(set.ttl & 0xFFFF));
      put16(msg, static_cast<std::uint16_t>(rdata.size()));
      msg += rdata;
    }
  }
  if (msg.size() > 0xFFFF) return fail("dns: update longer than a message can be");
  return msg;
}

Expected<Message> decodeMessage(std::string_view wire) {
  const Reader r(wire);
  Message m;
  std::uint16_t counts[4];
  if (!r.u16(0, m.id) || !r.u16(2, m.flags) || !r.u16(4, counts[0]) || !r.u16(6, counts[1]) || !r.u16(8, counts[2]) ||
      !r.u16(10, counts[3]))
    return fail("dns: message shorter than its header");
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < counts[0]; ++i) {
    Question q;
    std::size_t next = 0;
    if (auto e = r.name(pos, q.name, next); !e) return e.failure();
    pos = next;
    if (!r.u16(pos, q.type) || !r.u16(pos + 2, q.cls)) return fail("dns: question runs past the end of the message");
    pos += 4;
    m.questions.push_back(std::move(q));
  }
  std::vector<Record>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    for (std::uint16_t i = 0; i < counts[s + 1]; ++i) {
      Record rec;
      if (auto e = readRecord(r, wire, pos, rec); !e) return e.failure();
      sections[s]->push_back(std::move(rec));
    }
  }
  if (pos != wire.size()) return fail("dns: data after the last record");
  return m;
}

}  // namespace quarlo::net::dns
