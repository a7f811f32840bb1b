// The operator tools' files: an output written whole or not at all, and an input read only when
// it is a regular file of bounded size. Errors come back as one line of text for the tool to
// print; nothing here throws.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmorin::tools {

// Writes `bytes` to `path`, checking every write and the close. A regular file (or a name not
// yet taken) is written under a temporary name in the same folder and renamed at the end, so a
// failure leaves nothing under `path` and an existing file untouched. Anything else already
// named `path` (a device, a pipe) is written in place. Nothing on success; otherwise the reason,
// "cannot write 'PATH': REASON".
std::optional<std::string> write_output_file(const std::string& path,
                                             std::span<const uint8_t> bytes);

// Writes `path` in the same way, with what `write` writes to the stream it is given. A write
// that fails makes the whole output fail.
using StreamWriter = std::function<void(std::ostream&)>;
std::optional<std::string> write_output_file(const std::string& path, const StreamWriter& write);

// The bytes of the regular file `path` when it holds at most `limit` bytes; at most `limit` + 1
// bytes are read whatever its size. Nothing with the reason in `error` otherwise.
std::optional<std::vector<uint8_t>> read_bounded_file(const std::string& path, uint64_t limit,
                                                      std::string& error);

}  // namespace velmorin::tools
