// quoteToml (navidrome/navidrome.h): it fails exactly on text with a NUL or a byte
// outside well-formed UTF-8, and whenever it succeeds, "k = <quoted>" is a TOML
// document that toml++ reads back to exactly the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "fuzz_common.h"
#include "navidrome/navidrome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto quoted = sonwick::quoteToml(text);
  const bool tomlText = fuzz::validUtf8(text) && text.find('\0') == std::string_view::npos;
  fuzz::check(quoted.has_value() == tomlText,
              quoted ? "quoteToml accepted text TOML cannot hold" : "quoteToml refused text TOML can hold",
              text);
  if (!quoted) return 0;

  const std::string doc = "k = " + *quoted + "\n";
  try {
    toml::table table = toml::parse(doc);
    auto value = table["k"].value<std::string>();
    fuzz::check(value && *value == text, "the quoted string reads back as other text", doc);
    fuzz::check(table.size() == 1, "the quoted string made more than one key", doc);
  } catch (const toml::parse_error& e) {
    fuzz::violated(e.what(), doc);
  }
  return 0;
}
