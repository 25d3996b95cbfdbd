// The JSON reader and writer (base/json.h) on arbitrary bytes.
//
// The same bytes are read as a document and written as a string:
// - JsonObject::parse succeeds exactly when nlohmann accepts the whole text and its
//   top is an object or null; each read() then agrees with the key/value pairs
//   collected in document order by a separate parse (the last pair whose key
//   matches without regard to ASCII case wins, null and absent change nothing, a
//   wrong type fails);
// - parseFirst reads the same object when anything at all follows it;
// - appendJsonString and JsonWriter output parses back to the text, with each byte
//   that is not part of well-formed UTF-8 as U+FFFD, and never holds a raw
//   control character, "<", ">", "&", U+2028 or U+2029.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fuzz_common.h"

namespace {

using json = nlohmann::ordered_json;
using Pairs = std::vector<std::pair<std::string, json>>;

bool foldEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The top-level members in document order, repeats kept; nullopt when the text is
// not one JSON value, or its top is not an object (`isNull` tells a top-level null).
std::optional<Pairs> members(std::string_view text, bool& isNull) {
  Pairs pairs;
  std::string pending;
  auto cb = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth != 1) return true;
    switch (event) {
      case json::parse_event_t::key:
        pending = parsed.get<std::string>();
        break;
      case json::parse_event_t::value:
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        pairs.emplace_back(pending, parsed);
        break;
      default:
        break;
    }
    return true;
  };
  json whole = json::parse(text, cb, /*allow_exceptions=*/false);
  isNull = whole.is_null();
  if (whole.is_discarded() || !(whole.is_object() || whole.is_null())) return std::nullopt;
  if (whole.is_null()) pairs.clear();
  return pairs;
}

const json* lastMatch(const Pairs& pairs, std::string_view name) {
  const json* found = nullptr;
  for (const auto& [k, v] : pairs) {
    if (foldEqual(k, name)) found = &v;
  }
  return found;
}

// Every read() of `o` against the pairs, for the names in them in other letter
// cases too, and for one name that is not there.
void compareReads(const sonwick::JsonObject& o, const Pairs& pairs) {
  std::vector<std::string> names{"absent-key"};
  for (const auto& [k, v] : pairs) {
    names.push_back(k);
    std::string flipped = k;
    for (char& c : flipped) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
      } else if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    names.push_back(flipped);
    if (names.size() > 64) break;
  }
  for (const std::string& name : names) {
    const json* want = lastMatch(pairs, name);
    const bool unset = !want || want->is_null();

    std::string s = "before";
    auto rs = o.read(name, s);
    if (unset) {
      fuzz::check(rs && s == "before", "read(string) of an absent or null key changed or failed", name);
    } else if (want->is_string()) {
      fuzz::check(rs && s == want->get<std::string>(), "read(string) differs", name);
    } else {
      fuzz::check(!rs, "read(string) accepted a value that is not a string", name);
    }

    bool b = true;
    auto rb = o.read(name, b);
    if (unset) {
      fuzz::check(rb && b, "read(bool) of an absent or null key changed or failed", name);
    } else if (want->is_boolean()) {
      fuzz::check(rb && b == want->get<bool>(), "read(bool) differs", name);
    } else {
      fuzz::check(!rb, "read(bool) accepted a value that is not a bool", name);
    }

    // Integers: what fits int64 (and int) is taken; fractions, exponents and
    // anything out of range fail.
    std::optional<int64_t> whole;
    if (!unset && want->is_number_integer()) {
      if (want->is_number_unsigned()) {
        if (want->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          whole = static_cast<int64_t>(want->get<uint64_t>());
        }
      } else {
        whole = want->get<int64_t>();
      }
    }
    int64_t wide = 7;
    auto rw = o.read(name, wide);
    if (unset) {
      fuzz::check(rw && wide == 7, "read(int64) of an absent or null key changed or failed", name);
    } else {
      fuzz::check(whole ? (rw && wide == *whole) : !rw, "read(int64) differs", name);
    }
    int narrow = 7;
    auto rn = o.read(name, narrow);
    const bool fits =
        whole && *whole >= std::numeric_limits<int>::min() && *whole <= std::numeric_limits<int>::max();
    if (unset) {
      fuzz::check(rn && narrow == 7, "read(int) of an absent or null key changed or failed", name);
    } else {
      fuzz::check(fits ? (rn && narrow == *whole) : !rn, "read(int) differs", name);
    }
    fuzz::check((o.find(name) != nullptr) == (want != nullptr), "find() disagrees on presence", name);
  }
}

// `lineFeeds`: the indented style's own line breaks.
void checkWritten(std::string_view written, const char* what, bool lineFeeds = false) {
  for (unsigned char c : written) {
    fuzz::check((c >= 0x20 || (lineFeeds && c == '\n')) && c != '<' && c != '>' && c != '&', what, written);
  }
  fuzz::check(written.find("\xE2\x80\xA8") == std::string_view::npos &&
                  written.find("\xE2\x80\xA9") == std::string_view::npos,
              what, written);
}

void writerRoundTrip(std::string_view s) {
  const std::string want = fuzz::replaceInvalid(s);

  std::string quoted;
  sonwick::appendJsonString(quoted, s);
  checkWritten(quoted, "appendJsonString wrote a raw character it must escape");
  json back = json::parse(quoted, nullptr, false);
  fuzz::check(back.is_string() && back.get<std::string>() == want, "appendJsonString does not parse back",
              quoted);

  for (auto style : {sonwick::JsonWriter::Style::Compact, sonwick::JsonWriter::Style::Indented}) {
    sonwick::JsonWriter w(style);
    w.beginObject()
        .field(s, s)
        .field("list", std::vector<std::string>{std::string(s), ""})
        .field("n", static_cast<int64_t>(s.size()) * -977)
        .field("b", s.empty())
        .key("nested")
        .beginArray()
        .beginObject()
        .endObject()
        .beginArray()
        .endArray()
        .endArray()
        .endObject();
    checkWritten(w.str(), "JsonWriter wrote a raw character it must escape",
                 style == sonwick::JsonWriter::Style::Indented);
    json doc = json::parse(w.str(), nullptr, false);
    fuzz::check(
        doc.is_object() &&
            doc.size() == (want == "list" || want == "n" || want == "b" || want == "nested" ? 4u : 5u),
        "JsonWriter output is not the object written", w.str());
    fuzz::check(
        doc.contains("list") && doc["list"].is_array() && doc["list"].size() == 2 && doc["list"][1] == "",
        "JsonWriter list differs", w.str());
    fuzz::check(doc.contains("nested") && doc["nested"] == json::parse("[{},[]]"),
                "JsonWriter nesting differs", w.str());
    if (want != "list" && want != "n" && want != "b" && want != "nested") {
      fuzz::check(doc[want] == want && doc["list"][0] == want, "JsonWriter string differs", w.str());
      fuzz::check(doc["n"] == static_cast<int64_t>(s.size()) * -977 && doc["b"] == s.empty(),
                  "JsonWriter number or bool differs", w.str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  bool isNull = false;
  const auto pairs = members(text, isNull);
  auto whole = sonwick::JsonObject::parse(text);
  fuzz::check(whole.has_value() == pairs.has_value(),
              whole ? "parse accepted a text nlohmann refuses" : "parse refused a text nlohmann accepts");
  auto first = sonwick::JsonObject::parseFirst(text);
  if (whole) {
    compareReads(*whole, *pairs);
    fuzz::check(first.has_value(), "parseFirst refused a text parse accepts");
    compareReads(*first, *pairs);
    // Whatever follows one object is never looked at.
    if (!isNull) {
      auto followed = sonwick::JsonObject::parseFirst(std::string(text) + "}{\"x\": [\xff");
      fuzz::check(followed.has_value(), "parseFirst looked past the first value");
      compareReads(*followed, *pairs);
    }
  }
  if (first) {
    std::string s;
    (void)first->read("k", s);
  }

  writerRoundTrip(text);
  return 0;
}
