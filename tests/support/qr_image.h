// Reading back what the pairing code and the QR image hold, for the tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sonwick::testing {

// Standard (with "=") or URL-safe (without) base64; nullopt on a character outside
// the alphabet.
[[nodiscard]] std::optional<std::string> unbase64(const std::string& text, bool urlSafe);

// The JSON inside a pairing code; nullopt unless it starts with "sonwick1.".
[[nodiscard]] std::optional<std::string> codeJSON(const std::string& code);

struct DecodedPng {
  int width = 0;
  int height = 0;
  int bitDepth = 0;                 // from IHDR
  int colorType = 0;                // from IHDR
  std::vector<unsigned char> grey;  // one byte per pixel, row by row
  [[nodiscard]] unsigned char at(int x, int y) const { return grey[static_cast<size_t>(y) * width + x]; }
};

// The PNG inside a "data:image/png;base64," URI; nullopt when it is not one.
[[nodiscard]] std::optional<DecodedPng> decodeDataURI(const std::string& uri,
                                                      std::string* pngBytes = nullptr);

// What zbarimg reads from PNG bytes (its trailing line feed removed).
[[nodiscard]] std::string scanQR(const std::string& pngBytes);

}  // namespace sonwick::testing
