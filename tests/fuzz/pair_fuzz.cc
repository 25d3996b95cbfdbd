// The pairing code and its QR image (pair/pair.h).
//
// encodePair of fields cut from the input refuses a payload missing ID, RK, U or P,
// and one whose JSON text holds "wk" in quotes or writeKey: a value "wk", one
// ending in a quote and wk (its escaped quote and closing quote enclose the wk), or
// one holding "writeKey";
// otherwise the code is "sonwick1." and unpadded base64url of a JSON object whose
// fields are the payload's (invalid UTF-8 as U+FFFD, empty optional fields left
// out). qrDataURI makes a PNG data URI of any short text without NUL, refuses one
// with NUL, and fails cleanly on text too long for a symbol.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_common.h"
#include "pair/pair.h"

namespace {

using json = nlohmann::json;

void checkCode(const sonwick::PairPayload& p) {
  auto code = sonwick::encodePair(p);
  if (p.ID.empty() || p.RK.empty() || p.U.empty() || p.P.empty()) {
    fuzz::check(!code, "a payload without ID, RK, U or P was encoded");
    return;
  }
  bool writeKey = false;
  for (const std::string* f : {&p.Reg, &p.ID, &p.RK, &p.U, &p.P, &p.Hint, &p.N}) {
    const std::string v = fuzz::replaceInvalid(*f);
    if (v == "wk" || v.ends_with("\"wk") || v.find("writeKey") != std::string::npos) writeKey = true;
  }
  fuzz::check(code.has_value() != writeKey,
              writeKey ? "a write key was let through" : "a payload was refused");
  if (!code) return;

  constexpr std::string_view kPrefix = "sonwick1.";
  fuzz::check(code->starts_with(kPrefix), "the code lacks its prefix", *code);
  auto bytes = fuzz::decodeBase64(std::string_view(*code).substr(kPrefix.size()), fuzz::kUrlAlphabet, false);
  fuzz::check(bytes.has_value(), "the code is not base64url", *code);
  json doc = json::parse(*bytes, nullptr, false);
  fuzz::check(doc.is_object(), "the code is not a JSON object", *bytes);

  auto field = [&](const char* key, const std::string& want, bool omitEmpty) {
    if (omitEmpty && want.empty()) {
      fuzz::check(!doc.contains(key), "an empty optional field was written", *bytes);
      return;
    }
    fuzz::check(doc.contains(key) && doc[key].is_string() && doc[key] == fuzz::replaceInvalid(want),
                "a field reads back as other text", *bytes);
  };
  field("reg", p.Reg, true);
  field("id", p.ID, false);
  field("rk", p.RK, false);
  field("u", p.U, false);
  field("p", p.P, false);
  field("hint", p.Hint, true);
  field("n", p.N, true);
  fuzz::check(doc.contains("v") && doc["v"] == (p.V == 0 ? 1 : p.V), "the version reads back as another",
              *bytes);
  fuzz::check(doc.size() == 5 + !p.Reg.empty() + !p.Hint.empty() + !p.N.empty(), "unexpected fields", *bytes);
}

void checkQr(const std::string& text) {
  auto uri = sonwick::qrDataURI(text);
  if (text.find('\0') != std::string::npos) {
    fuzz::check(!uri, "a text with NUL became a QR code", text);
    return;
  }
  // The largest symbol holds about 1,270 bytes at the strongest error correction.
  if (text.size() <= 1000) fuzz::check(uri.has_value(), "a short text did not become a QR code", text);
  if (!uri) {
    fuzz::check(!uri.error().message().empty(), "a QR failure without a message");
    return;
  }
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  fuzz::check(uri->starts_with(kPrefix), "the data URI lacks its prefix", *uri);
  auto png = fuzz::decodeBase64(std::string_view(*uri).substr(kPrefix.size()), fuzz::kStdAlphabet, true);
  fuzz::check(png && png->starts_with("\x89PNG\r\n\x1a\n"), "the data URI is not a PNG image");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  sonwick::PairPayload p;
  p.V = in.ConsumeIntegralInRange(-2, 3);
  for (std::string* f : {&p.Reg, &p.ID, &p.RK, &p.U, &p.P, &p.Hint, &p.N})
    *f = in.ConsumeRandomLengthString(80);
  checkCode(p);

  // The QR image is the slow part: a code of usual size and whatever text is left.
  if (auto code = sonwick::encodePair(p)) checkQr(*code);
  checkQr(in.ConsumeRemainingBytesAsString());
  return 0;
}
