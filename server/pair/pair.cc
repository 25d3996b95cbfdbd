#include "pair/pair.h"

#include <png.h>
#include <qrencode.h>

#include <cerrno>
#include <csetjmp>
#include <memory>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace sonwick {
namespace {

constexpr const char* kCodePrefix = "sonwick1.";
constexpr const char* kDataURIPrefix = "data:image/png;base64,";

constexpr const char* kErrIncomplete = "incomplete pairing payload";
constexpr const char* kErrWriteKey = "refusing to encode a write key";
constexpr const char* kErrTooLong = "text too long for a QR code";
constexpr const char* kErrNul = "text holds a NUL byte";
constexpr const char* kErrPng = "couldn't write the QR image";

constexpr int kImageSize = 360;
constexpr int kQuietZone = 4;
// Measured on a 373-character code (version 15, 77 modules): with no filter, zlib
// level 4 gives 1986 bytes in ~115 us, level 6 1948 bytes in ~215 us, level 9 1947
// in ~420 us, level 1 2224 in ~85 us. Level 4 is the knee: within 2% of the smallest
// at half the cost. With one bit per pixel, image rows repeat whole within a module
// row and deflate finds them on its own; the "up" filter or adaptive filtering only
// made the image bigger (2.4-2.7 KB) and the adaptive one slower.
constexpr int kZlibLevel = 4;
constexpr int kPngFilters = PNG_FILTER_NONE;

struct QRcodeFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

struct PngSink {
  std::string* out;
};

void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), len);
}

void pngFlush(png_structp) {}

// libpng reports errors by longjmp; nothing with a destructor may live in a frame
// it jumps over, so this function touches only plain data that its caller owns.
// Returns false when libpng gave up.
bool writePng(PngSink* sink, const unsigned char* const* rows, int size) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, kZlibLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, kPngFilters);
  png_write_info(png, info);
  for (int y = 0; y < size; y++) png_write_row(png, rows[y]);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The symbol with its quiet zone, scaled to fill the image: pixel p lies in module
// floor(p * modules / size), so every pixel takes exactly one module's colour even
// when the size is not a multiple of the module count. One bit per pixel, 1 = white.
Result<std::string> renderPng(const QRcode& q) {
  const int modules = q.width + 2 * kQuietZone;
  constexpr int kRowBytes = (kImageSize + 7) / 8;

  // Pixel columns of each module column, then one packed row per module row;
  // image rows that fall in the same module row share it.
  std::vector<int> moduleOfPixel(kImageSize);
  for (int p = 0; p < kImageSize; p++) moduleOfPixel[p] = p * modules / kImageSize;

  std::vector<unsigned char> packed(static_cast<size_t>(modules) * kRowBytes, 0xFF);
  for (int my = 0; my < modules; my++) {
    const int sy = my - kQuietZone;
    if (sy < 0 || sy >= q.width) continue;  // quiet zone: all white
    unsigned char* row = &packed[static_cast<size_t>(my) * kRowBytes];
    const unsigned char* sym = q.data + static_cast<size_t>(sy) * q.width;
    for (int p = 0; p < kImageSize; p++) {
      const int sx = moduleOfPixel[p] - kQuietZone;
      // Bit 0 of libqrencode's module byte: 1 = dark.
      if (sx >= 0 && sx < q.width && (sym[sx] & 1))
        row[p >> 3] &= static_cast<unsigned char>(~(0x80 >> (p & 7)));
    }
  }
  std::vector<const unsigned char*> rows(kImageSize);
  for (int y = 0; y < kImageSize; y++) rows[y] = &packed[static_cast<size_t>(moduleOfPixel[y]) * kRowBytes];

  std::string png;
  png.reserve(4096);
  PngSink sink{&png};
  if (!writePng(&sink, rows.data(), kImageSize)) return fail(kErrPng);
  return png;
}

}  // namespace

Result<std::string> encodePair(const PairPayload& p) {
  if (p.ID.empty() || p.RK.empty() || p.U.empty() || p.P.empty()) return fail(kErrIncomplete);

  JsonWriter w;
  w.beginObject()
      .field("v", p.V == 0 ? 1 : p.V)
      .fieldOmitEmpty("reg", p.Reg)
      .field("id", p.ID)
      .field("rk", p.RK)
      .field("u", p.U)
      .field("p", p.P)
      .fieldOmitEmpty("hint", p.Hint)
      .fieldOmitEmpty("n", p.N)
      .endObject();
  const std::string& json = w.str();

  // The write key lets its holder move this computer's address; it must never reach
  // a phone. Any text that looks like one, key or value, stops the code.
  if (json.find("\"wk\"") != std::string::npos || json.find("writeKey") != std::string::npos) {
    return fail(kErrWriteKey);
  }
  return kCodePrefix + b64url(json);
}

Result<std::string> qrDataURI(const std::string& text) {
  // The encoder reads a C string; a NUL inside would silently cut the content short.
  if (text.find('\0') != std::string::npos) return fail(kErrNul);

  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> q(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!q) {
    const int err = errno;
    if (err == ERANGE) return fail(kErrTooLong);
    return failErrno("qr encode", err == 0 ? EINVAL : err);
  }
  auto png = renderPng(*q);
  if (!png) return fail(png.error());
  return kDataURIPrefix + b64std(*png);
}

}  // namespace sonwick
