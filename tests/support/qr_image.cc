#include "qr_image.h"

#include <png.h>

#include <cstring>

#include "base/process.h"
#include "test_support.h"

namespace sonwick::testing {

std::optional<std::string> unbase64(const std::string& text, bool urlSafe) {
  const std::string alphabet = urlSafe ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                       : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body = text;
  if (!urlSafe) {
    if (body.size() % 4 != 0) return std::nullopt;
    while (!body.empty() && body.back() == '=') body.pop_back();
  }
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : body) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> codeJSON(const std::string& code) {
  const std::string prefix = "sonwick1.";
  if (code.rfind(prefix, 0) != 0) return std::nullopt;
  return unbase64(code.substr(prefix.size()), true);
}

std::optional<DecodedPng> decodeDataURI(const std::string& uri, std::string* pngBytes) {
  const std::string prefix = "data:image/png;base64,";
  if (uri.rfind(prefix, 0) != 0) return std::nullopt;
  auto bytes = unbase64(uri.substr(prefix.size()), false);
  if (!bytes || bytes->size() < 33 || bytes->compare(12, 4, "IHDR") != 0) return std::nullopt;
  const auto u8 = [&](size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
  DecodedPng d;
  d.bitDepth = u8(24);
  d.colorType = u8(25);

  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes->data(), bytes->size())) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.grey.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.grey.data(), 0, nullptr)) return std::nullopt;
  if (pngBytes != nullptr) *pngBytes = *bytes;
  return d;
}

std::string scanQR(const std::string& pngBytes) {
  TempDir t;
  writeText(t / "qr.png", pngBytes);
  auto zbarimg = lookPath("zbarimg");
  if (!zbarimg) return "<zbarimg not found>";
  Ran r = runProgram(*zbarimg, {"--raw", "-q", t / "qr.png"});
  std::string out = r.out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace sonwick::testing
