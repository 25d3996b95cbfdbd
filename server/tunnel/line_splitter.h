// One output stream of a tunnel client cut into lines.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace sonwick {

// The buffer starts at firstBuffer bytes and grows (doubling) only for a longer
// line, up to longestLine bytes (the line with its line feed). The reader gives up
// on a stream once room() comes back empty.
class LineSplitter {
 public:
  LineSplitter(size_t firstBuffer, size_t longestLine) : buf_(firstBuffer), longestLine_(longestLine) {}

  // Free room at the end of the buffer, growing it when a line fills it. Empty
  // when the line in hand has already reached the longest accepted.
  std::span<char> room() {
    if (len_ == buf_.size()) {
      if (buf_.size() >= longestLine_) return {};
      buf_.resize(std::min(buf_.size() * 2, longestLine_));
    }
    return {buf_.data() + len_, buf_.size() - len_};
  }

  // Takes n bytes just read into room() and hands each complete line to `line`.
  template <class F>
  void took(size_t n, F&& line) {
    size_t start = 0;
    size_t scanFrom = len_;
    len_ += n;
    for (;;) {
      auto* nl = static_cast<char*>(std::memchr(buf_.data() + scanFrom, '\n', len_ - scanFrom));
      if (!nl) break;
      size_t end = static_cast<size_t>(nl - buf_.data());
      line(trimCR(std::string_view(buf_.data() + start, end - start)));
      start = end + 1;
      scanFrom = start;
    }
    if (start > 0) {
      std::memmove(buf_.data(), buf_.data() + start, len_ - start);
      len_ -= start;
    }
  }

  // At the end of the stream: the last line counts even without its line feed.
  template <class F>
  void finish(F&& line) {
    if (len_ > 0) line(trimCR(std::string_view(buf_.data(), len_)));
    len_ = 0;
  }

 private:
  static std::string_view trimCR(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  std::vector<char> buf_;
  size_t longestLine_;
  size_t len_ = 0;
};

}  // namespace sonwick
