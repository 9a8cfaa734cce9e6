#pragma once
// The end of a file, cut so that it starts on a whole line: the readers of
// harness transcripts look only at the last records, and a record cut in half
// by the window would read as a broken one.

#include <cstddef>
#include <filesystem>
#include <string>

namespace jiv::tail {

/// The last at most `n` bytes of the file at `path`. A file no longer than `n`
/// comes whole; otherwise everything up to and including the window's first
/// line feed is dropped (no line feed: nothing). Never fails: a missing,
/// unreadable or non-regular file reads as empty. Only the window is read.
std::string tail_bytes(const std::filesystem::path& path, std::size_t n);

/// `tail_bytes` as text: every ill-formed UTF-8 sequence becomes U+FFFD.
std::string tail_text(const std::filesystem::path& path, std::size_t n);

}  // namespace jiv::tail
