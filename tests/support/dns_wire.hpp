#pragma once
// Hand-built DNS messages for tests: every byte written out, so that a test shows exactly what
// arrives on the wire.
#include <cstdint>
#include <string>
#include <string_view>

namespace quarlo::test::wire {

inline std::string u16(std::uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
inline std::string u32(std::uint32_t v) {
  return u16(static_cast<std::uint16_t>(v >> 16)) + u16(static_cast<std::uint16_t>(v));
}

inline std::string header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an,
                          std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// "a.example." as length-prefixed labels and the root; no compression.
inline std::string name(std::string_view text) {
  if (text == ".") return std::string(1, '\0');
  std::string out;
  while (!text.empty()) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) dot = text.size();
    out += static_cast<char>(dot);
    out.append(text.substr(0, dot));
    text.remove_prefix(dot == text.size() ? dot : dot + 1);
  }
  return out + '\0';
}

inline std::string pointer(std::uint16_t offset) { return u16(static_cast<std::uint16_t>(0xC000 | offset)); }

inline std::string question(const std::string& owner, std::uint16_t type = 33, std::uint16_t cls = 1) {
  return owner + u16(type) + u16(cls);
}

inline std::string record(const std::string& owner, std::uint16_t type, const std::string& rdata, std::uint16_t cls = 1,
                          std::uint32_t ttl = 300) {
  return owner + u16(type) + u16(cls) + u32(ttl) + u16(static_cast<std::uint16_t>(rdata.size())) + rdata;
}

inline std::string srv(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const std::string& target) {
  return u16(priority) + u16(weight) + u16(port) + target;
}

}  // namespace quarlo::test::wire
