#include "mux/session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/text/visible.h"
#include "mux/wire/places.h"
#include "mux/wire/version_check.h"
#include "os/atomic_file/atomic_file.h"
#include "os/census/census.h"
#include "os/env/env.h"
#include "os/private_mode/private_mode.h"
#include "os/process_proof/process_proof.h"

namespace jiv::mux_session {
namespace {

IoError errno_error(int err) { return io_error(err, std::strerror(err)); }

// Writes `bytes` to `p`, creating or truncating it, readable by the user alone
// whatever the umask, and whatever mode a file left there by an older server had.
Result<void, IoError> write_whole(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err(errno_error(errno));
  int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (err == 0) err = atomic_file::write_all(fd, bytes);
  ::close(fd);
  if (err != 0) return Err(errno_error(err));
  return {};
}

const char* kNotPrivate = "directory is not private to this user";

}  // namespace

IoError io_error(int err, std::string text) { return {std::error_code(err, std::generic_category()), std::move(text)}; }

const fs::path& mux_dir() {
  static const fs::path dir = [] {
    if (auto pinned = env::nonempty("JIV_MUX_DIR")) return fs::path(*pinned);
    return proto::resolved_state_root() / "mux";
  }();
  return dir;
}

Result<fs::path, std::string> socket_path(std::string_view name) {
  // A name is printed and becomes a file name: a control character in it would
  // reach the terminal of whoever lists the sessions.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos ||
      text::visible_controls(name) != name)
    return Err("invalid session name: " + json_text::Json(std::string(name)).dump(-1, ' ', true));
  fs::path p = mux_dir() / (std::string(name) + ".sock");
  if (p.native().size() > kMaxSocketPath) return Err(std::string("socket path too long"));
  return p;
}

Result<void, IoError> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err(errno_error(errno));
    private_mode::create_private_directories(dir, ec);
    if (ec) return Err(IoError{ec, ec.message()});
    if (::lstat(dir.c_str(), &st) != 0) return Err(errno_error(errno));
  }
  // A link in the directory's place was made by someone else: the directory it
  // reaches (perhaps shared) is taken only when it is private already, and its
  // mode is never changed through the link.
  const bool linked = S_ISLNK(st.st_mode);
  if (linked && ::stat(dir.c_str(), &st) != 0) return Err(errno_error(errno));
  if (!S_ISDIR(st.st_mode)) return Err(io_error(ENOTDIR, std::strerror(ENOTDIR)));
  // A directory of another user, or a shared one, can never be made ours: the
  // socket inside it would be reachable by whoever may write there.
  if (st.st_uid != ::geteuid() || (st.st_mode & S_ISVTX)) return Err(io_error(EACCES, kNotPrivate));
  if (!(st.st_mode & 077)) return {};
  if (linked) return Err(io_error(EACCES, kNotPrivate));
  // Narrowed on the opened directory: one swapped for a link meanwhile is not followed.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Err(io_error(EACCES, kNotPrivate));
  const bool narrowed = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && !(st.st_mode & S_ISVTX) &&
                        ::fchmod(fd, st.st_mode & 07700) == 0 && ::fstat(fd, &st) == 0 && !(st.st_mode & 077);
  ::close(fd);
  if (!narrowed) return Err(io_error(EACCES, kNotPrivate));
  return {};
}

fs::path side_file(const fs::path& socket, std::string_view ext) {
  fs::path p = socket;
  p.replace_extension(std::string(ext));
  return p;
}

std::vector<fs::path> session_files(const fs::path& socket) {
  return {socket, side_file(socket, "ver"), side_file(socket, "pid"), side_file(socket, "owner"),
          side_file(socket, "visible.json")};
}

Result<void, IoError> remove_session_files(const fs::path& socket) {
  for (const auto& p : session_files(socket))
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Err(errno_error(errno));
  return {};
}

void remove_startup_guard(const fs::path& socket) { ::unlink(side_file(socket, "start").c_str()); }

std::string own_identity_text() {
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  if (auto start = process_proof::process_start_time(pid)) return std::to_string(pid) + ":" + std::to_string(*start);
  return std::to_string(pid);
}

std::optional<PidRecord> parse_pid_sidecar(std::string_view raw) {
  const std::string_view t = text::trim(raw);
  auto signed_pid = [](std::string_view s) -> std::optional<int32_t> {
    auto v = text::parse_decimal<int64_t>(s, {.plus = true, .minus = true});
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(*v);
  };
  const auto colon = t.find(':');
  if (colon == std::string_view::npos) {
    auto pid = signed_pid(t);
    if (!pid) return std::nullopt;
    return PidRecord{*pid, std::nullopt};
  }
  auto pid = signed_pid(t.substr(0, colon));
  auto start = text::parse_decimal<uint64_t>(t.substr(colon + 1));
  if (!pid || !start) return std::nullopt;
  return PidRecord{*pid, *start};
}

Result<void, IoError> write_version_sidecar(const fs::path& socket) {
  return write_whole(side_file(socket, "ver"), std::to_string(proto::WIRE_VERSION));
}

std::optional<uint32_t> read_version_sidecar(const fs::path& socket) {
  // Non-blocking, so a pipe left in the file's place cannot hold the caller.
  const int fd = ::open(side_file(socket, "ver").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  // A file longer than any version's text is not one.
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  return parse_version_text(std::string_view(buf, static_cast<size_t>(n)));
}

std::optional<uint32_t> parse_version_text(std::string_view t) {
  return text::parse_decimal<uint32_t>(text::trim(t), {.plus = false});
}

Result<void, IoError> write_pid_sidecar(const fs::path& socket) {
  return write_whole(side_file(socket, "pid"), own_identity_text());
}

Result<void, IoError> write_owner_sidecar(const fs::path& socket, uint32_t owner_pid, uint64_t owner_birth,
                                          std::string_view owner_session) {
  const uint32_t self = static_cast<uint32_t>(::getpid());
  auto birth = process_proof::process_start_time(self);
  if (!birth) return Err(io_error(EIO, "server process birth is unreadable"));
  json_text::Json doc = json_text::Json::object();
  doc["server_pid"] = self;
  doc["server_birth"] = *birth;
  doc["owner_pid"] = owner_pid;
  doc["owner_birth"] = owner_birth;
  doc["owner_session"] = std::string(owner_session);
  const fs::path p = side_file(socket, "owner");
  return write_whole(p, doc.dump(-1, ' ', false, json_text::Json::error_handler_t::replace));
}

Result<bool, IoError> write_visible_sidecar(const fs::path& socket, const std::vector<uint64_t>& panes) {
  json_text::Json ids = json_text::Json::array();
  for (uint64_t id : panes) ids.push_back(id);
  const std::string body = json_text::Json{{"panes", ids}}.dump();
  const fs::path p = side_file(socket, "visible.json");
  std::error_code ec;
  if (fs::exists(p, ec)) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      std::string old(body.size() + 1, '\0');
      ssize_t n = ::read(fd, old.data(), old.size());
      ::close(fd);
      if (n == static_cast<ssize_t>(body.size()) && old.compare(0, body.size(), body) == 0) return false;
    }
  }
  auto wrote = atomic_file::write_file_atomic(p, body, 0600);
  if (!wrote) return Err(IoError{wrote.error().code, wrote.error().text});
  return true;
}

std::string session_name_of(const fs::path& socket) {
  std::string stem = text::utf8_lossy(socket.stem().string());
  return stem.empty() ? std::string("main") : stem;
}

std::string jiv_bin() {
  if (auto bin = env::nonempty("JIV_BIN")) return *bin;
  std::error_code ec;
  auto self = census::own_executable(ec);
  if (!ec && !self.empty()) return self.string();
  return "jiv";
}

}  // namespace jiv::mux_session
