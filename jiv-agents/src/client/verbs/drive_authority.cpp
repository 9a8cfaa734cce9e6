#include "client/verbs/drive_authority.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <system_error>
#include <thread>

#include "base/std_streams/std_streams.h"
#include "client/verbs/py_text.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"

namespace jiv::client_verbs {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

// A state file is small; anything larger is not one the daemon wrote.
constexpr std::size_t kStateCap = 1 << 20;
// The daemon holds the file's lock only across a rename, so a reader that
// cannot get it soon reads anyway rather than stall a hook.
constexpr auto kLockWait = std::chrono::milliseconds(1000);

bool truthy(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

bool is_mode(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s == "interactive" || s == "paranoid" || s == "step";
}

// The file read under its shared lock when the lock file is there; the lock is
// never created by a reader.
std::optional<std::string> read_state(const fs::path& file) {
  fs::path lock = file;
  lock += ".lock";
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    const auto until = std::chrono::steady_clock::now() + kLockWait;
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno != EBADF && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto text = safe_read::read_regular(file, kStateCap);
  if (fd >= 0) ::close(fd);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string session_text(const Json& id) {
  if (id.is_null()) return "None";
  if (id.is_string()) return id.get<std::string>();
  return id.dump();
}

}  // namespace

std::vector<DriveAuthSession> active_drive_sessions(const fs::path& home) {
  std::vector<std::pair<std::string, fs::path>> entries;
  std::error_code ec;
  fs::directory_iterator it(home, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.emplace_back(it->path().filename().string(), it->path());
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DriveAuthSession> out;
  for (const auto& [name, dir] : entries) {
    if (!name.empty() && name[0] == '.') continue;
    if (!fs::is_directory(dir, ec)) continue;
    auto text = read_state(dir / "state.json");
    if (!text) continue;
    auto doc = json_text::parse(*text);
    if (!doc || !doc->is_object()) continue;
    auto pty = doc->find("pty");
    if (pty == doc->end() || !pty->is_object()) continue;
    auto active = pty->find("drive_active");
    auto mode = pty->find("drive_mode");
    if (active == pty->end() || !truthy(*active) || mode == pty->end() || !is_mode(*mode)) continue;
    DriveAuthSession s;
    auto sid = doc->find("short_id");
    s.short_id = sid != doc->end() && sid->is_string() ? sid->get<std::string>() : name;
    s.mode = mode->get<std::string>();
    auto by = pty->find("drive_session_id");
    s.session_id = by != pty->end() ? *by : Json();
    out.push_back(std::move(s));
  }
  return out;
}

int run_drive_authority(std::span<const std::string> words, const paths::AgentsHome& home, std::ostream& out,
                        std::ostream& err) {
  bool json = false;
  for (const auto& w : words) {
    if (w == "-J" || w == "--json") {
      json = true;
    } else if (w.size() >= 2 && w.rfind("--", 0) == 0) {
      err << "jiv-agents: unknown drive-authority flag: " << w << '\n';
      return 2;
    } else {
      err << "jiv-agents: drive-authority takes no positional arguments (got: " << w << ")\n";
      return 2;
    }
  }
  auto sessions = active_drive_sessions(home.path());
  if (json) {
    Json list = Json::array();
    for (const auto& s : sessions) {
      Json row = Json::object();
      row["short_id"] = s.short_id;
      row["session_id"] = s.session_id;
      row["mode"] = s.mode;
      list.push_back(std::move(row));
    }
    Json doc = Json::object();
    doc["active"] = !sessions.empty();
    doc["sessions"] = std::move(list);
    out << to_python_json(doc) << '\n';
  } else if (sessions.empty()) {
    out << "no active drive authority\n";
  } else {
    for (const auto& s : sessions) out << s.short_id << ' ' << s.mode << ' ' << session_text(s.session_id) << '\n';
  }
  out.flush();
  return sessions.empty() ? 1 : 0;
}

int run_drive_authority(std::span<const std::string> words, const paths::AgentsHome& home) {
  return run_drive_authority(words, home, std_streams::out(), std_streams::err());
}

}  // namespace jiv::client_verbs
