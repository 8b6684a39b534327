#include "term/encoding.h"

#include <array>
#include <cstdint>

namespace quelt::term {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeDecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xff;
  for (int i = 0; i < 64; ++i)
    m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeMap();

std::unexpected<base::Error> Corrupt(size_t at) {
  return base::Failf("illegal base64 data at input byte {}", at);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                 static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// Quantum by quantum: four symbols give three bytes; "=" may only end the
// text, after two or three symbols, and nothing but line breaks may follow.
// Unused low bits of the last symbol are not checked.
base::Result<std::string> DecodeBase64(std::string_view src) {
  std::string out;
  out.reserve(src.size() / 4 * 3);
  size_t si = 0;
  for (;;) {
    uint8_t q[4] = {0, 0, 0, 0};
    size_t have = 0;  // symbols of this quantum
    bool last = false;
    while (have < 4) {
      if (si == src.size()) {
        if (have == 0) return out;
        return Corrupt(si - have);  // the text stops inside a quantum
      }
      char c = src[si++];
      uint8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v != 0xff) {
        q[have++] = v;
        continue;
      }
      if (IsNewline(c)) continue;
      if (c != '=') return Corrupt(si - 1);
      if (have < 2) return Corrupt(si - 1);
      if (have == 2) {
        // "==" is due: the second "=" may come after line breaks.
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Corrupt(src.size());
        if (src[si] != '=') return Corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Corrupt(si);  // something after the padding
      last = true;
      break;
    }
    uint32_t v = uint32_t(q[0]) << 18 | uint32_t(q[1]) << 12 | uint32_t(q[2]) << 6 | q[3];
    out += static_cast<char>(v >> 16);
    if (have >= 3) out += static_cast<char>(v >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(v & 0xff);
    if (last) return out;
  }
}

}  // namespace quelt::term
