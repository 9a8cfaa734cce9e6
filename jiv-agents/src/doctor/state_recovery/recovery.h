#pragma once
// The operations every step of a store recovery decides "the same" through:
// digests of store files (their write-ahead file included), sidecar reads,
// read-only opens, SQL identifier quoting, the integrity check, and the keys
// and signatures that identify a row by its values. None keeps state between
// calls and none writes a file; each failure is one line of text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/digest/sha256.h"
#include "base/result/result.h"
#include "store/store_conn/store_conn.h"

namespace jiv::event_cli::recovery {

/// One SQL value: null, integer, real, text or blob.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

/// One consumer sidecar file as the recovery carries it.
struct Sidecar {
  std::filesystem::path path;  ///< canonical, absolute
  std::string bytes;           ///< the whole file as it was read
};

/// The most of a sidecar read into memory (apply writes it out again whole).
inline constexpr std::size_t kSidecarCap = 256 * 1024 * 1024;

/// A path as errors show it: bytes that are no UTF-8 replaced.
std::string path_text(const std::filesystem::path& p);

/// Feeds the file's bytes into `state`, 64 KiB at a time.
Result<void, std::string> hash_file(const std::filesystem::path& path, digest::Sha256& state);

/// The digest text of a store file and, when it has content, its "-wal" file.
Result<std::string, std::string> source_hash(const std::filesystem::path& path);

/// The canonical path and the whole content of a sidecar file.
Result<Sidecar, std::string> read_sidecar(const std::filesystem::path& path);

/// A read-only connection to a path or a "file:" URI (5 s busy wait); never
/// creates a file.
Result<store_conn::Conn, std::string> ro(std::string_view path_or_uri);

/// The name as a double-quoted SQL identifier, inner quotes doubled. Called as
/// recovery::quoted: std::quoted wins argument-dependent lookup on a std::string.
std::string quoted(std::string_view name);

/// Passes when PRAGMA integrity_check answers only "ok".
Result<void, std::string> integrity(store_conn::Conn& c);

/// The key text of one value: "null", "i:…", "r:…" (the real's bits), "t:LEN:…", "b:…".
std::string value_key(const SqlValue& v);

/// The digest text of a row's values: each key's 8-byte big-endian length, then the key.
std::string signature(const std::vector<SqlValue>& values);

/// Column `c` of the statement's current row as a value of its own storage class.
SqlValue column_value(const store_conn::Stmt& st, int c);

}  // namespace jiv::event_cli::recovery
