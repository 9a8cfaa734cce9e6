/*
 * Gives the recovery steps one way to digest store files, open and check them, and turn rows into
 * comparable text. A file digest runs from hash_file through source_hash, which mixes in the
 * write-ahead file. A row digest runs from column_value through value_key into signature. Errors
 * travel back as text inside the Result, so a caller can print them as they are.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/text/text.h"
#include "doctor/state_recovery/recovery.h"
#include "os/safe_read/safe_read.h"
#include "store/store_conn/identifier.h"

namespace jiv::event_cli::recovery {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

}  // namespace

std::string path_text(const fs::path& p) { return text::utf8_lossy(p.native()); }

Result<void, std::string> hash_file(const fs::path& path, digest::Sha256& state) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // This message carries the path while the read failure below does not; source_hash looks for
  // that prefix to avoid naming the file twice.
  if (fd < 0) return Err(path_text(path) + ": " + system_text(errno));
  std::string buf(65536, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // close may overwrite errno, so the read's error is saved first.
      const int err = errno;
      ::close(fd);
      return Err(system_text(err));
    }
    if (n == 0) break;
    state.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

Result<std::string, std::string> source_hash(const fs::path& path) {
  digest::Sha256 state;
  // A read that fails after the open is named here, so the error always says
  // which of the two files it was.
  auto feed = [&](const fs::path& p) -> Result<void, std::string> {
    auto r = hash_file(p, state);
    if (!r && !r.error().starts_with(path_text(p) + ": ")) return Err(path_text(p) + ": " + r.error());
    return r;
  };
  JIV_TRY(feed(path));
  const fs::path wal(path.native() + "-wal");
  struct stat st {};
  // A "-wal" file that stat cannot reach and one that is empty both add nothing, which leaves the
  // digest of the main file alone.
  if (::stat(wal.c_str(), &st) == 0 && st.st_size != 0) {
    // The marker goes in between the two contents: "main" with a "-wal" of "pending" is hashed as
    // "mainWALpending".
    state.update("WAL");
    JIV_TRY(feed(wal));
  }
  return digest::hex(state.finish());
}

Result<Sidecar, std::string> read_sidecar(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return Err(path_text(path) + ": " + ec.message());
  // The resolved path is the one read and returned, so path and bytes in the Sidecar belong to the
  // same name even when the caller passed a link.
  auto bytes = safe_read::read_regular(canonical, kSidecarCap);
  if (!bytes) return Err(bytes.error().message());
  return Sidecar{std::move(canonical), std::move(*bytes)};
}

Result<store_conn::Conn, std::string> ro(std::string_view path_or_uri) {
  const std::string text(path_or_uri);
  // A NUL inside would end the C string early and open another file.
  if (text.find('\0') != std::string::npos) return Err(text::utf8_lossy(text) + ": path contains a NUL byte");
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(text.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when the open fails; it owns the message, so the
    // text is copied before the close. A null handle leaves only the result code to describe.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Err(text::utf8_lossy(text) + ": " + why);
  }
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK) {
    std::string why = sqlite3_errmsg(db);
    sqlite3_close(db);
    return Err(why);
  }
  return store_conn::Conn(db, fs::path(text));
}

std::string quoted(std::string_view name) { return store_conn::quoted_identifier(name); }

Result<void, std::string> integrity(store_conn::Conn& c) {
  auto st = c.prepare("PRAGMA integrity_check");
  if (!st) return Err(st.error().message());
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error().message());
    // Reaching the end without a row other than "ok" is the pass; the first different row ends the
    // loop as the error.
    if (!*row) return {};
    if (st->type(0) != SQLITE_TEXT) return Err(st->invalid_column_type(0));
    if (st->col_view(0) != "ok") return Err("integrity_check: " + st->col_text(0));
  }
}

std::string value_key(const SqlValue& v) {
  struct Key {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(std::int64_t i) const { return "i:" + std::to_string(i); }
    std::string operator()(double d) const {
      // The key uses the bits of the double, not its decimal text, so no rounding can merge two
      // values, and 0.0 and -0.0 get different keys.
      std::uint64_t bits = 0;
      std::memcpy(&bits, &d, sizeof bits);
      return fmt::format("r:{:x}", bits);
    }
    std::string operator()(const std::string& t) const { return "t:" + std::to_string(t.size()) + ":" + t; }
    std::string operator()(const std::vector<std::uint8_t>& b) const {
      return "b:" + text::hex_lower(b.data(), b.size());
    }
  };
  return std::visit(Key{}, v);
}

std::string signature(const std::vector<SqlValue>& values) {
  digest::Sha256 state;
  for (const auto& v : values) {
    const std::string key = value_key(v);
    char len[8];
    std::uint64_t n = key.size();
    // Fills from the last byte backwards: a key of 300 bytes (0x12c) puts 0x2c in len[7], 0x01 in
    // len[6] and zeros in the rest.
    for (int i = 7; i >= 0; --i, n >>= 8) len[i] = static_cast<char>(n & 0xff);
    state.update(std::string_view(len, 8));
    state.update(key);
  }
  return digest::hex(state.finish());
}

SqlValue column_value(const store_conn::Stmt& st, int c) {
  switch (st.type(c)) {
    case SQLITE_INTEGER:
      return st.col_int(c);
    case SQLITE_FLOAT:
      return st.col_double(c);
    case SQLITE_TEXT:
      return st.col_text(c);
    case SQLITE_BLOB:
      return st.col_blob(c);
    // SQLITE_NULL ends up here and becomes the monostate that value_key writes as "null".
    default:
      return std::monostate{};
  }
}

}  // namespace jiv::event_cli::recovery
