// The tunnel client's output cut into lines (tunnel/line_splitter.h), fed in
// chunks of the fuzzer's choosing and read the way the reader task reads: ask for
// room, stop for good when there is none, read at most that much, and at the end
// of the stream ask once more and finish.
//
// The lines must be those of a plain splitter: each ends at "\n", one "\r" before
// the end is dropped, the last counts without its "\n" when not empty, and a run of
// longestLine bytes without "\n" ends the stream's lines there.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_common.h"
#include "tunnel/line_splitter.h"

namespace {

std::vector<std::string> reference(std::string_view stream, size_t longestLine) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  };
  for (;;) {
    const size_t nl = stream.find('\n');
    const size_t len = nl == std::string_view::npos ? stream.size() : nl;
    if (len >= longestLine) break;
    if (nl == std::string_view::npos) {
      if (!stream.empty()) add(stream);
      break;
    }
    add(stream.substr(0, nl));
    stream.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Small buffers, so that growing and the longest line are reached by short inputs.
  const size_t longestLine = in.ConsumeIntegralInRange<size_t>(1, 256);
  const size_t firstBuffer = in.ConsumeIntegralInRange<size_t>(1, std::min<size_t>(longestLine, 64));
  std::vector<size_t> chunks;
  for (int i = in.ConsumeIntegralInRange(0, 16); i > 0; --i)
    chunks.push_back(in.ConsumeIntegralInRange<size_t>(1, 300));
  const std::string stream = in.ConsumeRemainingBytesAsString();

  sonwick::LineSplitter splitter(firstBuffer, longestLine);
  std::vector<std::string> got;
  auto onLine = [&](std::string_view line) { got.emplace_back(line); };
  size_t at = 0, chunk = 0;
  bool scanning = true;
  while (scanning) {
    std::span<char> room = splitter.room();
    if (room.empty()) {
      scanning = false;
      break;
    }
    fuzz::check(room.size() <= longestLine, "room beyond the longest line");
    if (at == stream.size()) break;
    size_t n = std::min(room.size(), stream.size() - at);
    if (!chunks.empty()) n = std::min(n, chunks[chunk++ % chunks.size()]);
    std::memcpy(room.data(), stream.data() + at, n);
    at += n;
    splitter.took(n, onLine);
  }
  if (scanning) splitter.finish(onLine);

  const auto want = reference(stream, longestLine);
  fuzz::check(got == want, "the lines differ from the plain splitter's", stream);
  return 0;
}
