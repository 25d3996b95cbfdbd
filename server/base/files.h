// Small file-system helpers with the system's rules: folders made with a given mode
// (existing ones keep theirs), whole-file writes through "<name>.tmp" and a rename
// so a reader never sees half a file, and lexical path cleaning.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonwick {

// mkdir -p with `mode` for every folder it creates.
[[nodiscard]] Status makeDirs(const std::string& path, mode_t mode);

[[nodiscard]] Result<std::string> readFile(const std::string& path);
// Reads the file in pieces of up to 64 KiB, handing each to `each`; an error from
// `each` stops the reading and is returned.
[[nodiscard]] Status readChunks(const std::string& path, const std::function<Status(std::string_view)>& each);
// Like readFile, but a file that does not exist is no error: nullopt. Only a
// regular file is read (a FIFO would block for ever, a device such as /dev/zero
// never end), and one larger than maxBytes is refused.
[[nodiscard]] Result<std::optional<std::string>> readFileIfExists(const std::string& path,
                                                                  size_t maxBytes = SIZE_MAX);

// Writes data to path + ".tmp" (created with `mode`, or emptied), then renames it
// over path. On a failed write the .tmp file is removed; on a failed rename it stays.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Writes data to path itself: created with `mode` when missing, emptied when present.
[[nodiscard]] Status writeFileInPlace(const std::string& path, std::string_view data, mode_t mode);

// Lexical cleaning: repeated separators, "." and ".." resolved, no trailing "/".
// An empty path cleans to ".".
[[nodiscard]] std::string cleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result.
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b);
[[nodiscard]] std::string joinPath(std::string_view a, std::string_view b, std::string_view c);

enum class FileKind { Missing, Folder, Other };
// stat(2), links followed. Missing covers every failure.
[[nodiscard]] FileKind fileKind(const std::string& path);

}  // namespace sonwick
