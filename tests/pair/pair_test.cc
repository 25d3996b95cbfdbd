#include "pair/pair.h"

#include <gtest/gtest.h>
#include <qrencode.h>

#include <algorithm>
#include <memory>

#include "qr_image.h"

namespace sonwick {
namespace {

using testing::codeJSON;
using testing::decodeDataURI;
using testing::scanQR;

PairPayload full() {
  return {.V = 1,
          .Reg = "https://lookup.example.test/",
          .ID = "c0ffee42",
          .RK = "rk_9f8e7d",
          .U = "sonwick",
          .P = "Zx9-q_Lm2",
          .Hint = "https://bright-owl.trycloudflare.com",
          .N = "Sonwick Server"};
}

// A code of the length a real setup makes (~330 characters).
std::string realisticCode() {
  PairPayload p = full();
  p.Reg = "https://lookup.sonwick.app";
  p.ID = "srv_6f1d2c3b4a5e6f708192a3b4c5d6e7f8";
  p.RK = "rk_Qm9vdGgtYmFzZTY0LXJlYWQta2V5LXZhbHVlLWhlcmU";
  p.P = "kQ2b7xN_Vd4pLr8sT1wYz3Ae";
  p.Hint = "https://wandering-silver-meadow-lantern.trycloudflare.com";
  auto code = encodePair(p);
  EXPECT_TRUE(code);
  return code.value_or("");
}

TEST(EncodePair, FullRecordDecodesToExactCompactJSONInKeyOrder) {
  auto code = encodePair(full());
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(codeJSON(*code),
            R"({"v":1,"reg":"https://lookup.example.test/","id":"c0ffee42","rk":"rk_9f8e7d","u":"sonwick",)"
            R"("p":"Zx9-q_Lm2","hint":"https://bright-owl.trycloudflare.com","n":"Sonwick Server"})");
}

TEST(EncodePair, ValuesAndOptionalKeys) {
  struct Case {
    const char* name;
    void (*change)(PairPayload&);
    const char* json;
  };
  const Case cases[] = {
      {"version 0 is written as 1", [](PairPayload& p) { p.V = 0; },
       R"({"v":1,"reg":"R","id":"I","rk":"K","u":"U","p":"P","hint":"H","n":"N"})"},
      {"empty reg, hint and n left out",
       [](PairPayload& p) {
         p.Reg.clear();
         p.Hint.clear();
         p.N.clear();
       },
       R"({"v":1,"id":"I","rk":"K","u":"U","p":"P"})"},
      {"html characters escaped", [](PairPayload& p) { p.P = "a<b>&c"; },
       R"({"v":1,"reg":"R","id":"I","rk":"K","u":"U","p":"a\u003cb\u003e\u0026c","hint":"H","n":"N"})"},
      {"non-ASCII written as itself", [](PairPayload& p) { p.P = "caf\xc3\xa9\xe2\x82\xac"; },
       "{\"v\":1,\"reg\":\"R\",\"id\":\"I\",\"rk\":\"K\",\"u\":\"U\",\"p\":\"caf\xc3\xa9\xe2\x82\xac\","
       "\"hint\":\"H\",\"n\":\"N\"}"},
      {"quotes, backslashes, controls, separators, bad bytes",
       [](PairPayload& p) { p.P = std::string("\"\\\n\t\x01\xe2\x80\xa8") + "\xff"; },
       R"({"v":1,"reg":"R","id":"I","rk":"K","u":"U","p":"\"\\\n\t\u0001\u2028)"
       "\xef\xbf\xbd"
       R"(","hint":"H","n":"N"})"},
  };
  for (const Case& c : cases) {
    PairPayload p{.V = 1, .Reg = "R", .ID = "I", .RK = "K", .U = "U", .P = "P", .Hint = "H", .N = "N"};
    c.change(p);
    auto code = encodePair(p);
    ASSERT_TRUE(code) << c.name;
    EXPECT_EQ(codeJSON(*code), c.json) << c.name;
  }
}

TEST(EncodePair, CodeUsesOnlyTheURLSafeAlphabetAndOneDot) {
  // Bytes whose base64 lands on the 62nd and 63rd letters ("+" and "/" in the
  // standard alphabet), at every length modulo 3 so that padding would show.
  for (const char* pass : {"~~~???", "~~~???~", "~~~???~~", "\xfb\xff\xbf", "a.b.c"}) {
    PairPayload p = full();
    p.P = pass;
    auto code = encodePair(p);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->find_first_of("=+/"), std::string::npos) << *code;
    EXPECT_EQ(std::count(code->begin(), code->end(), '.'), 1) << *code;
    EXPECT_TRUE(code->starts_with("sonwick1.")) << *code;
    EXPECT_EQ(code->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 9),
              std::string::npos);
  }
}

TEST(EncodePair, RequiredFieldsAndWriteKeyRefusal) {
  struct Case {
    const char* name;
    void (*change)(PairPayload&);
    const char* error;  // nullptr: encodes
  };
  const Case cases[] = {
      {"no id", [](PairPayload& p) { p.ID.clear(); }, "incomplete pairing payload"},
      {"no read key", [](PairPayload& p) { p.RK.clear(); }, "incomplete pairing payload"},
      {"no user", [](PairPayload& p) { p.U.clear(); }, "incomplete pairing payload"},
      {"no password", [](PairPayload& p) { p.P.clear(); }, "incomplete pairing payload"},
      {"user is wk", [](PairPayload& p) { p.U = "wk"; }, "refusing to encode a write key"},
      {"password is wk", [](PairPayload& p) { p.P = "wk"; }, "refusing to encode a write key"},
      {"password holds writeKey", [](PairPayload& p) { p.P = "my-writeKey-1"; },
       "refusing to encode a write key"},
      {"hint holds writeKey", [](PairPayload& p) { p.Hint = "https://a.ts.net/?writeKey"; },
       "refusing to encode a write key"},
      {"wk inside a longer value", [](PairPayload& p) { p.P = "wkx"; }, nullptr},
      {"other letter case", [](PairPayload& p) { p.P = "WriteKey"; }, nullptr},
      {"escaped quotes around wk", [](PairPayload& p) { p.P = "\"wk\""; }, nullptr},
  };
  for (const Case& c : cases) {
    PairPayload p = full();
    c.change(p);
    auto code = encodePair(p);
    if (c.error == nullptr) {
      EXPECT_TRUE(code) << c.name;
    } else {
      ASSERT_FALSE(code) << c.name;
      EXPECT_EQ(code.error().message(), c.error) << c.name;
    }
  }
}

struct QRFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

TEST(QrDataURI, ImageIsTheLevelMSymbolScaledTo360WithQuietZoneAndScansBack) {
  for (const std::string& text : {realisticCode(), std::string("sonwick1.e30")}) {
    auto uri = qrDataURI(text);
    ASSERT_TRUE(uri) << uri.error().message();
    std::string png;
    auto img = decodeDataURI(*uri, &png);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 360);
    EXPECT_EQ(img->height, 360);
    EXPECT_EQ(img->bitDepth, 1);
    EXPECT_EQ(img->colorType, 0);  // greyscale

    // Every pixel has the colour of the module it falls in, quiet zone included.
    std::unique_ptr<QRcode, QRFree> q(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    ASSERT_TRUE(q);
    const int modules = q->width + 8;
    int wrong = 0;
    for (int y = 0; y < 360; y++) {
      for (int x = 0; x < 360; x++) {
        const int mx = x * modules / 360 - 4, my = y * modules / 360 - 4;
        const bool dark =
            mx >= 0 && my >= 0 && mx < q->width && my < q->width && (q->data[my * q->width + mx] & 1);
        const unsigned char px = img->at(x, y);
        if (px != (dark ? 0 : 255)) wrong++;
      }
    }
    EXPECT_EQ(wrong, 0) << text;
    // The outermost pixels are quiet zone on every side.
    for (int i = 0; i < 360; i++) {
      ASSERT_EQ(img->at(i, 0), 255);
      ASSERT_EQ(img->at(0, i), 255);
      ASSERT_EQ(img->at(i, 359), 255);
      ASSERT_EQ(img->at(359, i), 255);
    }
    EXPECT_EQ(scanQR(png), text);
  }
}

TEST(QrDataURI, RealisticCodeNeedsAModerateVersionAndASmallImage) {
  const std::string code = realisticCode();
  EXPECT_GT(code.size(), 300u);
  std::unique_ptr<QRcode, QRFree> q(QRcode_encodeString(code.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  ASSERT_TRUE(q);
  EXPECT_LE(q->version, 15);
  auto uri = qrDataURI(code);
  ASSERT_TRUE(uri);
  // One bit per pixel: a few kilobytes, not the tens that 8-bit greyscale takes.
  EXPECT_LT(uri->size(), 8000u);
}

TEST(QrDataURI, EncoderRefusalsAreErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {std::string(3000, 'x'), "text too long for a QR code"},
      {std::string("sonwick1.\0tail", 14), "text holds a NUL byte"},
  };
  for (const Case& c : cases) {
    auto uri = qrDataURI(c.text);
    ASSERT_FALSE(uri);
    EXPECT_EQ(uri.error().message(), c.error);
  }
}

}  // namespace
}  // namespace sonwick
