// What every fuzz target shares: a check that stops the run with a message, and
// a UTF-8 decoder written apart from the server's own, so that the two can be
// compared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace fuzz {

// Aborts, which libFuzzer reports as a crash and saves the input.
[[noreturn]] inline void violated(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property violated: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: ");
    for (unsigned char c : detail) {
      if (c >= 0x20 && c < 0x7f && c != '\\') {
        std::fputc(c, stderr);
      } else {
        std::fprintf(stderr, "\\x%02x", c);
      }
    }
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) violated(what, detail);
}

// One scalar value from the front of s and its width, or nothing for a byte that
// does not start a well-formed sequence (then that one byte is what is bad).
// Decodes by the bit pattern first and rejects overlong forms, surrogates and
// values above U+10FFFF afterwards: a different route to the same rules than the
// server's table of allowed second bytes.
struct Scalar {
  uint32_t value;
  size_t width;
};
inline std::optional<Scalar> decodeUtf8(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  size_t width;
  uint32_t value;
  if (lead < 0x80) return Scalar{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    width = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    width = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    width = 4;
    value = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < width) return std::nullopt;
  for (size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(i) & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[width]) return std::nullopt;
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  if (value > 0x10FFFF) return std::nullopt;
  return Scalar{value, width};
}

inline bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    auto d = decodeUtf8(s);
    if (!d) return false;
    s.remove_prefix(d->width);
  }
  return true;
}

// s with every byte that is not part of a well-formed sequence replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = decodeUtf8(s);
    if (d) {
      out.append(s.substr(0, d->width));
      s.remove_prefix(d->width);
    } else {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    }
  }
  return out;
}

// RFC 4648 decoding over the given 64-letter alphabet: with padding, the text is
// whole groups of four and "=" only as the last one or two letters; without it, no
// "=" and a last group of two or three letters. The bits a short last group leaves
// over must be zero. Nothing for any other text.
inline std::optional<std::string> decodeBase64(std::string_view text, std::string_view alphabet,
                                               bool padded) {
  int value[256];
  for (int& v : value) v = -1;
  for (size_t i = 0; i < alphabet.size(); ++i)
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && text.size() > pad && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    if (value[c] < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(value[c]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  if (padded && ((pad == 1) != (text.size() % 4 == 3) || (pad == 2) != (text.size() % 4 == 2)))
    return std::nullopt;
  return out;
}

inline constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
inline constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace fuzz
