#pragma once
// Reading the files the system keeps in a repository, the home or the state root.
// Any local process of the same user can put something else where such a file is
// expected: a FIFO (an open that never returns), a link to /dev/zero (a read that
// never ends) or to /dev/stdin (a read of the user's terminal). Every such file is
// opened without blocking, checked to be a regular file, and read only up to a
// size fit for its kind; anything else is an error the caller treats as it treats
// a file it cannot read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::safe_read {

/// Caps for the kinds of file the system reads.
inline constexpr std::size_t kKiB = 1024;
inline constexpr std::size_t kMiB = 1024 * kKiB;
/// One-line records: lock holders, tickets, fences, `.git` pointers.
inline constexpr std::size_t kSmallRecordCap = 64 * kKiB;
/// Configuration and settings documents.
inline constexpr std::size_t kConfigCap = 16 * kMiB;
/// State documents: registries, receipts, tombstones, migration notes.
inline constexpr std::size_t kStateDocCap = 256 * kMiB;
/// Whole-store documents: the legacy graph and its archive, append-only histories.
inline constexpr std::size_t kStoreDocCap = 1024 * kMiB;
/// One request of a door or hook verb, from standard input or a --payload-file= file.
inline constexpr std::size_t kRequestCap = 16 * kMiB;

/// What a ReadError calls standard input in place of a path.
inline constexpr const char* kStdinName = "standard input";

/// Why a file could not be used.
struct ReadError {
  enum class Kind {
    missing,      ///< nothing at the path (or a dangling link)
    not_regular,  ///< a directory, FIFO, socket or device
    too_large,    ///< more bytes than the cap allows
    io,           ///< the open or a read failed otherwise
  };
  Kind kind = Kind::io;
  int err = 0;                 ///< errno of the failing call (ENOENT, EISDIR, EFBIG, ...)
  std::filesystem::path path;  ///< the file that could not be used
  std::string reason;          ///< why, e.g. "is not a regular file" or the OS error text

  /// "{path}: {reason}".
  std::string message() const { return path.string() + ": " + reason; }
};

/// The whole content of the regular file at `path` (links followed), refused when
/// it is not a regular file or holds more than `cap` bytes.
Result<std::string, ReadError> read_regular(const std::filesystem::path& path, std::size_t cap);

/// The first `n` bytes of the regular file at `path` (fewer when it is shorter);
/// for readers that only look at the head of a file that may be long.
Result<std::string, ReadError> read_regular_prefix(const std::filesystem::path& path, std::size_t n);

/// Up to `n` bytes of the regular file at `path` from byte `from` on; for readers of
/// the part of a log written since a known size.
Result<std::string, ReadError> read_regular_span(const std::filesystem::path& path, std::uint64_t from, std::size_t n);

/// The last `n` bytes of the regular file at `path` (all of it when shorter), read
/// from a seek to that point: the cost stays the same however long the file grows.
Result<std::string, ReadError> read_regular_tail(const std::filesystem::path& path, std::size_t n);

/// A regular file's bytes mapped read-only, as they were when it was opened:
/// bytes appended later are not seen. No buffer is allocated or filled for it,
/// which is what a reader of a long log that it only scans needs. Move-only; the
/// view lives as long as the mapping.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view view() const { return {data_, size_}; }

 private:
  friend Result<MappedFile, ReadError> map_regular(const std::filesystem::path& path, std::size_t cap);
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

/// The whole content of the regular file at `path` (links followed) mapped
/// read-only, refused as read_regular refuses: not a regular file, or more than
/// `cap` bytes. For an append-only log: a file cut shorter while it is mapped
/// ends the process at a read of the bytes it lost.
Result<MappedFile, ReadError> map_regular(const std::filesystem::path& path, std::size_t cap);

/// Opens the regular file at `path` with the open(2) `flags` (O_CREAT creating it
/// with `mode`, narrowed by the umask); a FIFO, device or directory there is
/// refused without waiting for a FIFO's other end. For lock and record files that
/// are written in place. The descriptor is the caller's to close.
Result<int, ReadError> open_regular(const std::filesystem::path& path, int flags, unsigned mode);

/// Opens the regular file at `path` for appending, creating it with `mode`
/// (narrowed by the umask) when missing; a FIFO, device or directory there is
/// refused instead of blocking the open or taking the bytes. An existing file of
/// this user's that grants more than `mode` loses the extra bits. The descriptor
/// is the caller's to close.
Result<int, ReadError> open_regular_append(const std::filesystem::path& path, unsigned mode);

// Standard input is read the same way: whatever is on the other end (/dev/zero,
// an endless pipe) is read only up to a cap, and more is refused with the words a
// file over its cap gets.

/// Appends the rest of descriptor `fd` to `out`, refusing more than `cap` bytes
/// (too_large; `out` then holds the first `cap`). A failed read is io, and `out`
/// keeps what came before it. `name` stands for the path in the error.
Result<void, ReadError> append_all(int fd, const std::filesystem::path& name, std::size_t cap, std::string& out);

/// All of standard input as a door or hook request, at most kRequestCap bytes.
/// The error is the line's end a verb prints: the cap's refusal ("standard input:
/// is larger than the 16777216 bytes allowed"), or `io_text` for a failed read,
/// which each verb words its own way.
Result<std::string, std::string> read_request(std::string_view io_text);

/// The size of the buffer `each_line` reads a file through.
inline constexpr std::size_t kLineBuffer = 8 * kKiB;

/// Hands each line of the regular file at `path` to `fn`, in order, reading it
/// through a buffer of kLineBuffer bytes, so a transcript of gigabytes costs no
/// more memory than its longest line. A line ends at "\n", which is not handed
/// on, nor is a "\r" just before it; a last line without "\n" is a line too. A
/// line longer than `line_cap` bytes (a "\r" before its end counted) is passed
/// over whole and never held. `fn`
/// answers false to stop early. The errors are those of the open or of a read.
Result<void, ReadError> each_line(const std::filesystem::path& path, std::size_t line_cap,
                                  const std::function<bool(std::string_view line)>& fn);

/// Reads the next line of `in` into `line`, without its line feed. False at the
/// end of input, and for a line longer than `cap` bytes, which is read no further.
bool read_line(std::istream& in, std::string& line, std::size_t cap);

}  // namespace jiv::safe_read
