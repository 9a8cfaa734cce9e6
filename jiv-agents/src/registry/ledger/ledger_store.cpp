/*
 * Loads a JSON ledger, replaces it atomically, and hands out the exclusive flock that keeps its
 * writers in different processes apart. A writer takes the lock, loads with load_strict or
 * load_lenient, changes the document and passes it to write_ledger while the lock object is still
 * alive. Both loads go through read_text and differ in how they treat a missing, broken or oddly
 * shaped file. write_ledger neither takes nor checks the lock, so holding it is up to the caller.
 */
#include "registry/ledger/ledger_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "base/text/text.h"
#include "registry/ledger/internal/process_state.h"

namespace jiv::ledger_axes {

namespace fs = std::filesystem;
using json_text::Json;

// The source is set to -1 so that its destructor does not unlock what the new object now holds.
LedgerLock::LedgerLock(LedgerLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

LedgerLock& LedgerLock::operator=(LedgerLock&& other) noexcept {
  // Without this check, moving a lock onto itself would release it.
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

LedgerLock::~LedgerLock() { release(); }

void LedgerLock::release() {
  // -1 marks a moved-from or already released lock, so a repeated call does nothing.
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<LedgerLock, std::string> acquire_ledger_lock() {
  const std::string path = internal::lock_path();
  // The name is fixed in a directory every user writes, so a link planted
  // under it is refused rather than followed. The contents are never touched;
  // 0666 lets every user's writers share the one file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Err(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
  // No time-out: every holder does one read-modify-write and lets go.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // Saved first because close() may change errno.
    const int e = errno;
    ::close(fd);
    return Err(fmt::format("cannot lock {}: {}", path, std::strerror(e)));
  }
  return LedgerLock(fd);
}

namespace {

Json empty_document() { return Json{{"entries", Json::array()}}; }

// `missing` is set for ENOENT alone; load_strict turns that one case into an empty document and
// refuses the others.
struct ReadFail {
  bool missing = false;
  std::string text;
};

// Reads until read() returns 0. A directory opens but fails at the first read, so it counts as
// unreadable, not as missing.
Result<std::string, ReadFail> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return Err(ReadFail{e == ENOENT, std::strerror(e)});
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(ReadFail{false, std::strerror(e)});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool has_entries_array(const Json& doc) {
  if (!doc.is_object()) return false;
  auto it = doc.find("entries");
  return it != doc.end() && it->is_array();
}

}  // namespace

Result<Json, std::string> load_strict(const fs::path& ledger) {
  auto text = read_text(ledger);
  if (!text) {
    // Lets the first writer start a ledger; the file itself appears when write_ledger renames into
    // place.
    if (text.error().missing) return empty_document();
    return Err(fmt::format("ledger {} unreadable: {}", ledger.string(), text.error().text));
  }
  std::string why;
  auto doc = json_text::parse(*text, &why);
  if (!doc)
    return Err(fmt::format(
        "ledger {} is corrupt ({}); refusing to write - the Python recovery path owns ledger backups",
        ledger.string(), why));
  if (!has_entries_array(*doc))
    return Err(fmt::format("ledger {} carries no entries array; refusing to write", ledger.string()));
  return std::move(*doc);
}

Result<std::optional<Json>, std::string> load_lenient(const fs::path& ledger) {
  auto text = read_text(ledger);
  // A missing file is an error here too, unlike in load_strict.
  if (!text) return Err(fmt::format("{}: {}", ledger.string(), text.error().text));
  auto doc = json_text::parse(*text);
  // A broken file is read as empty and kept on disk for the front end's recovery.
  if (!doc) return std::optional<Json>(empty_document());
  // Valid JSON of the wrong shape, such as [] or {"entries": {}}, gives an empty optional, so the
  // caller can tell it from an empty ledger.
  if (!has_entries_array(*doc)) return std::optional<Json>();
  return std::optional<Json>(std::move(*doc));
}

Result<void, std::string> write_ledger(const fs::path& ledger, const Json& doc) {
  const fs::path dir = ledger.has_parent_path() ? ledger.parent_path() : fs::path(".");
  const std::string name =
      ledger.has_filename() ? text::utf8_lossy(ledger.filename().string()) : std::string("ledger.json");
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Keeps the fraction of the second: 1700000000123456789 gives 123456789. A clock before the
  // epoch gives 0.
  const long long nanos = ns < 0 ? 0 : ns % 1'000'000'000;
  // Beside the ledger, because rename() cannot cross filesystems. The process id keeps the names
  // of concurrent writers apart.
  const fs::path tmp = dir / fmt::format(".{}.{}.{}.tmp", name, ::getpid(), nanos);

  // Removal errors are dropped so the caller gets the first failure, not one from the clean-up.
  auto fail = [&](std::string message) -> Result<void, std::string> {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return Err(std::move(message));
  };
  std::string bytes;
  try {
    // Serialized in full before the temporary file is opened, so a throw here leaves the ledger as
    // it was.
    bytes = json_text::indented_dumps(doc, 2, false);
  } catch (const std::exception& e) {
    return fail(fmt::format("ledger re-serialize failed: {}", e.what()));
  }
  bytes += '\n';
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
    std::size_t put = 0;
    // write() may take fewer bytes than asked, so `put` carries the offset into the next round.
    while (put < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        ::close(fd);
        return fail(fmt::format("{}: {}", tmp.string(), std::strerror(e)));
      }
      put += static_cast<std::size_t>(n);
    }
    // Durable before the rename makes it the ledger.
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    // The descriptor is closed even after a failed fsync; if both fail, the fsync error is the one
    // reported.
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0)
      return fail(fmt::format("{}: {}", tmp.string(), std::strerror(synced != 0 ? synced : closed)));
  }
  if (::rename(tmp.c_str(), ledger.c_str()) != 0)
    return fail(fmt::format("{} -> {}: {}", tmp.string(), ledger.string(), std::strerror(errno)));
  return {};
}

}  // namespace jiv::ledger_axes
