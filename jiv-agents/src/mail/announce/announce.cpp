#include "mail/announce/announce.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "base/json_text/valid.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "mail/chats/chats.h"
#include "home/paths/paths.h"
#include "loops/lead/territory.h"
#include "mail/control_drain/mail_control_drain.h"
#include "os/atomic_file/atomic_file.h"
#include "os/entropy/entropy.h"
#include "os/env/env.h"
#include "os/file_lock/file_lock.h"
#include "os/safe_read/safe_read.h"
#include "registry/doors/registry_json.h"
#include "registry/identity/identity.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::announce {

using json_text::Json;
namespace fs = std::filesystem;

namespace {

constexpr int kRateLimit = 6;
constexpr int64_t kRateWindowS = 3599;
constexpr uint64_t kMaxLifetimeS = 604'800;  // 7 days
constexpr uint64_t kDefaultMaxBytes = 5'242'880;
constexpr uint64_t kDefaultRetain = 5;
constexpr std::chrono::milliseconds kLockPoll{50};

uint64_t env_count(const char* name, uint64_t fallback) {
  auto v = env::var(name);
  if (!v) return fallback;
  auto n = text::parse_decimal<uint64_t>(*v);
  return n && *n > 0 ? *n : fallback;
}

/// The bus lock's time-out: JIV_BUS_LOCK_TIMEOUT_SECS when it is a positive,
/// finite number of seconds that still fits a deadline, else 5 s.
std::chrono::nanoseconds lock_timeout() {
  constexpr std::chrono::nanoseconds fallback = std::chrono::seconds(5);
  auto v = env::var("JIV_BUS_LOCK_TIMEOUT_SECS");
  if (!v || v->empty() || std::isspace(static_cast<unsigned char>(v->front()))) return fallback;
  char* end = nullptr;
  errno = 0;
  const double secs = std::strtod(v->c_str(), &end);
  // Beyond a century the deadline is past what the clock can add.
  if (errno != 0 || end != v->c_str() + v->size() || !std::isfinite(secs) || secs <= 0 || secs > 3.2e9)
    return fallback;
  return std::chrono::nanoseconds(std::max<int64_t>(1, std::llround(secs * 1e9)));
}

fs::path generation(const fs::path& bus, uint64_t n) {
  fs::path p = bus;
  p += "." + std::to_string(n);
  return p;
}

// Whether the file open on `fd` is one the bus wrote: empty, or its first line a
// bus record (every line the bus writes is one JSON object). A user's file the
// path happens to name is never rotated, narrowed or written to.
bool bus_record_first(int fd) {
  std::string head;
  char buf[4096];
  for (off_t at = 0; head.size() < (std::size_t{64} << 10);) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
    at += n;
    if (head.find('\n') != std::string::npos) break;
  }
  if (head.empty()) return true;
  std::string_view first(head);
  const auto end = first.find('\n');
  // A first line longer than what is read is judged by how it opens: only the
  // bus writes a JSON object that long.
  if (end == std::string_view::npos && head.size() >= (std::size_t{64} << 10)) return first.starts_with('{');
  first = first.substr(0, end);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return first.starts_with('{') && json_text::is_valid(first);
}

// A generation the bus may move or remove: a regular file, not a link, that the bus wrote.
bool bus_generation(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && bus_record_first(fd);
  ::close(fd);
  return ours;
}

bool absent(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

/// Moves the live file to generation 1; the caller holds the bus lock. A
/// generation the bus did not write stops the rotation where it stands: the
/// live file grows on rather than a user's file being renamed or removed.
void rotate(const fs::path& bus) {
  std::error_code ec;
  const uint64_t retain = env_count("JIV_BUS_RETAIN", kDefaultRetain);
  auto movable = [](const fs::path& from, const fs::path& to) {
    return bus_generation(from) && (absent(to) || bus_generation(to));
  };
  const fs::path oldest = generation(bus, retain);
  if (!absent(oldest)) {
    if (!bus_generation(oldest)) return;
    fs::remove(oldest, ec);
  }
  for (uint64_t n = retain; n >= 2; --n) {
    const fs::path from = generation(bus, n - 1), to = generation(bus, n);
    if (absent(from)) continue;
    if (!movable(from, to)) return;
    fs::rename(from, to, ec);
  }
  if (movable(bus, generation(bus, 1))) fs::rename(bus, generation(bus, 1), ec);
}

/// Holds the bus lock, polling until the time-out; creates the lock file's
/// directory the first time it is missing.
Result<file_lock::FileLock, std::string> take_bus_lock(const fs::path& lock_path) {
  const auto timeout = lock_timeout();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool made_dir = false;
  for (;;) {
    // Mode 0666 (less the umask): every user's sessions share one bus.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 && errno == ENOENT && !made_dir && lock_path.has_parent_path()) {
      made_dir = true;
      std::error_code ec;
      fs::create_directories(lock_path.parent_path(), ec);
      if (ec) return Err("bus lock dir: " + ec.message());
      continue;
    }
    if (fd < 0) return Err("bus lock open " + lock_path.string() + ": " + std::strerror(errno));
    auto lock = file_lock::try_lock_descriptor(fd, lock_path);
    if (lock) return std::move(*lock);
    if (lock.error().kind != file_lock::LockError::Kind::busy) return Err("bus lock: " + lock.error().text);
    if (std::chrono::steady_clock::now() >= deadline)
      return Err("bus lock timeout after " + time_text::duration_text(timeout) + " at " + lock_path.string());
    std::this_thread::sleep_for(kLockPoll);
  }
}

/// True when the open live file of `size` bytes ends in a line a failed write left unfinished.
bool ends_torn(int fd, off_t size) {
  char last = '\n';
  return size > 0 && ::pread(fd, &last, 1, size - 1) == 1 && last != '\n';
}

/// The live file opened for appending (mode 0600 when it is created) and its state.
// Why the live file at `bus` is refused as a link or as no regular file; nothing otherwise.
std::optional<std::string> open_live_refusal(const fs::path& bus) {
  struct stat st {};
  if (::lstat(bus.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "bus " + bus.string() + " is a link; refusing to write through it";
  if (!S_ISREG(st.st_mode)) return "bus " + bus.string() + " is not a regular file; refusing to write to it";
  return std::nullopt;
}

// The live file, opened without following a link, and only when it is a bus.
Result<std::pair<int, struct stat>, std::string> open_live(const fs::path& bus) {
  const int fd = ::open(bus.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0 && errno == ELOOP) return Err("bus " + bus.string() + " is a link; refusing to write through it");
  if (fd < 0) return Err("bus open " + bus.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err("bus " + bus.string() + " is not a regular file; refusing to write to it");
  }
  if (st.st_size > 0 && !bus_record_first(fd)) {
    ::close(fd);
    return Err(bus.string() + " is not a bus: its first line is no bus record; nothing was written");
  }
  return std::make_pair(fd, st);
}

std::optional<std::string> text_member(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_level(const Json& row) {
  auto it = row.find("role_level");
  return it != row.end() && !it->is_null();
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

size_t word_count(std::string_view body) {
  size_t n = 0;
  bool in_word = false;
  for (char c : body) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

bool names_session(std::string_view query, const std::optional<std::string>& session) {
  if (!session) return false;
  auto tier = identity::session_handle_tier(query, *session);
  return tier && *tier <= 1;
}

/// True when a component of `cwd` is `project` ("/" stands for the root).
bool cwd_has_component(std::string_view cwd, std::string_view project) {
  if (!cwd.empty() && cwd.front() == '/' && project == "/") return true;
  size_t start = 0;
  while (start <= cwd.size()) {
    size_t slash = cwd.find('/', start);
    std::string_view part = cwd.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!part.empty() && part == project) return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

bool in_scope(const Json& row, std::string_view scope, const std::optional<TeamMap>& teams) {
  if (scope == "all") return true;
  if (scope == "leads") return has_level(row);
  const bool answers = team_answers(text_member(row, "role_scope"), scope, teams);
  constexpr std::string_view kProject = "project:";
  if (scope.substr(0, kProject.size()) == kProject && scope.size() > kProject.size()) {
    auto cwd = text_member(row, "cwd");
    if (cwd && cwd_has_component(*cwd, scope.substr(kProject.size()))) return true;
  }
  return answers;
}

std::vector<std::string> resolve_audience(const std::vector<Json>& rows, std::string_view scope,
                                          const std::optional<TeamMap>& teams) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& row : rows) {
    if (!row.is_object() || registry_json::row_terminal(row)) continue;
    auto sid = row_session_id(row);
    if (!sid || !in_scope(row, scope, teams)) continue;
    // OpenCode's ses_ ids are case-sensitive; every other harness's id is not.
    std::string id = sid->rfind("ses_", 0) == 0 ? *sid : lower_ascii(*sid);
    pairs.emplace_back(std::move(id), text_member(row, "name").value_or(""));
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::string> out;
  out.reserve(pairs.size());
  for (auto& p : pairs) out.push_back(std::move(p.first));
  return out;
}

/// The lifetime of `expires` in seconds, or the refusal.
Result<uint64_t, SendError> lifetime_secs(const std::string& expires) {
  SendError bad{2, "announce send: bad --expires " + text::debug_quoted(expires) + ": use m/h/d (e.g. 24h)"};
  if (expires.empty()) return Err(bad);
  uint64_t unit = 0;
  switch (expires.back()) {
    case 'd': unit = 86'400; break;
    case 'h': unit = 3'600; break;
    case 'm': unit = 60; break;
    default: return Err(bad);
  }
  std::string_view digits(expires.data(), expires.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return Err(bad);
  // A number too large to hold is beyond the maximum as surely as 8d is.
  auto n = text::parse_decimal<uint64_t>(digits, text::DecimalForm{.plus = false});
  if (!n || *n > kMaxLifetimeS / unit || *n * unit > kMaxLifetimeS)
    return Err(SendError{2, "announce send: --expires beyond the 7d maximum"});
  return *n * unit;
}

Result<SendReceipt, SendError> send(const SendArgs& args, std::string_view body, const AnnouncePaths& paths,
                                    const std::optional<TeamMap>& teams, bool operator_believed) {
  auto rows = registry_json::load_registry_entries(paths.registry);
  if (!rows) return Err(SendError{12, "announce send: " + rows.error().message()});

  std::optional<std::string> sender_session;
  if (!operator_believed) {
    const Json* sender = nullptr;
    for (const auto& row : *rows) {
      if (!row.is_object() || registry_json::row_terminal(row) || !has_level(row)) continue;
      if (text_member(row, "name") == args.from || names_session(args.from, row_session_id(row))) {
        sender = &row;
        break;
      }
    }
    if (!sender)
      return Err(SendError{2, "announce: refused: sender " + text::debug_quoted(args.from) +
                                  " holds no team; fleet announcements are operator- or teamed-lead-only"});
    sender_session = row_session_id(*sender);
  }

  auto audience = resolve_audience(*rows, args.scope, teams);
  if (args.from_session) sender_session = args.from_session;
  if (sender_session)
    std::erase_if(audience, [&](const std::string& id) { return names_session(id, sender_session); });

  const auto now = time_text::now();
  const std::string target = "fleet:" + args.scope;
  int sent = 0;
  std::vector<std::string> superseded;
  for (const auto& line : read_bus_segments(paths.bus)) {
    if (!line.is_object() || text_member(line, "kind") != "announce") continue;
    if (text_member(line, "from") == args.from)
      if (auto ts = text_member(line, "ts"))
        if (auto at = time_text::parse_rfc3339(*ts)) {
          const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *at).count();
          if (age <= kRateWindowS) ++sent;
        }
    if (text_member(line, "to") != target) continue;
    auto meta = line.find("meta");
    if (meta == line.end() || !meta->is_object()) continue;
    auto expires_at = text_member(*meta, "expires_at");
    auto expiry = expires_at ? time_text::parse_rfc3339(*expires_at) : std::nullopt;
    if (!expiry || *expiry <= now) continue;
    if (text_member(*meta, "subject").value_or("") != args.subject) continue;
    if (auto id = text_member(line, "id")) superseded.push_back(*id);
  }
  if (sent >= kRateLimit)
    return Err(SendError{2, "announce: refused: rate limit is 6 announcements per rolling hour and " +
                                text::debug_quoted(args.from) + " already sent " + std::to_string(sent)});
  auto lifetime = lifetime_secs(args.expires);
  if (!lifetime) return Err(lifetime.error());
  const auto expires_at = now + std::chrono::seconds(*lifetime);
  if (audience.empty())
    return Err(SendError{1, "announce send: no live recipients in scope " + text::debug_quoted(args.scope)});

  const std::string id = new_msg_id();
  Json line = Json::object();
  line["v"] = 1;
  line["id"] = id;
  line["ts"] = time_text::rfc3339_seconds(time_text::now());
  line["thread"] = id;
  line["from"] = args.from;
  line["to"] = target;
  line["kind"] = "announce";
  if (sender_session) line["from_session"] = *sender_session;
  line["to_kind"] = "fleet";
  line["word_count"] = word_count(body);
  Json meta = Json::object();
  meta["scope"] = args.scope;
  meta["audience"] = audience;
  meta["subject"] = args.subject;
  meta["expires_at"] = time_text::rfc3339_seconds(expires_at);
  meta["urgent"] = args.urgent;
  meta["supersedes"] = superseded;
  line["meta"] = std::move(meta);
  line["body"] = std::string(body);
  if (auto appended = append_line(paths.bus, line, paths.chats); !appended)
    return Err(SendError{1, "announce send: " + appended.error()});
  return SendReceipt{id, args.scope, std::move(superseded), audience.size()};
}

}  // namespace

AnnouncePaths AnnouncePaths::at(const fs::path& home) {
  fs::path root = home.parent_path();
  if (root.empty()) root = home;
  return AnnouncePaths{mail_control_drain::bus_log_path(root), home / "registry.json", chats::chats_dir(), root};
}

std::optional<AnnouncePaths> AnnouncePaths::from_env_opt() {
  auto home = paths::AgentsHome::from_env_opt();
  if (!home) return std::nullopt;
  return at(home->path());
}

std::string new_msg_id() {
  unsigned char bytes[6] = {};
  if (entropy::fill(bytes, sizeof bytes) != 0) {
    // Without the random source: the clock's nanoseconds and the process id.
    const auto nanos = static_cast<uint32_t>(time_text::now_epoch_nanos() % 1'000'000'000ull);
    const auto pid = static_cast<uint16_t>(::getpid());
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
    bytes[4] = static_cast<unsigned char>(pid);
    bytes[5] = static_cast<unsigned char>(pid >> 8);
  }
  return "jvmail-" + text::hex_lower(bytes, sizeof bytes);
}

Result<void, std::string> append_line(const fs::path& bus, const Json& line, const fs::path& chats) {
  if (auto from = line.find("from"); from != line.end() && *from == "jiv")
    return Err(std::string(
        "mail sender 'jiv' is not a name: pass --from-name jiv/<arm> (the daemon arm or verb that sends), or send "
        "from a session"));
  return append_line_open(bus, line, chats);
}

Result<void, std::string> append_line_open(const fs::path& bus, const Json& line, const fs::path& chats) {
  // Nothing is indexed for a line that a file the bus did not write would refuse.
  if (!absent(bus) && !bus_generation(bus)) {
    auto why = open_live_refusal(bus);
    return Err(why.value_or(bus.string() + " is not a bus: its first line is no bus record; nothing was written"));
  }
  const std::string kind = line.is_object() ? text_member(line, "kind").value_or("") : "";
  const bool delivered = line.is_object() && !text_member(line, "delivery").value_or("").empty();
  if ((kind == "send" || kind == "announce") && !delivered)
    if (auto indexed = chats::record(chats, line); !indexed) return Err(indexed.error());

  std::string bytes;
  try {
    bytes = json_text::compact_dumps(line, false) + "\n";
  } catch (const std::exception& e) {
    return Err("serialize: " + std::string(e.what()));
  }
  fs::path lock_path = bus;
  lock_path += ".lock";
  auto lock = take_bus_lock(lock_path);
  if (!lock) return Err(lock.error());

  // Rotation is decided before this line is written, so a live file may pass the
  // limit by one line.
  auto live = open_live(bus);
  if (!live) return Err(live.error());
  if (static_cast<uint64_t>(live->second.st_size) >= env_count("JIV_BUS_MAX_BYTES", kDefaultMaxBytes)) {
    ::close(live->first);
    rotate(bus);
    live = open_live(bus);
    if (!live) return Err(live.error());
  }
  const auto [fd, st] = *live;
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  // A writer that died mid-line left no line end; without one this line would be
  // glued onto the torn part and lost with it.
  if (ends_torn(fd, st.st_size)) bytes.insert(bytes.begin(), '\n');
  const int err = atomic_file::write_all(fd, bytes);
  if (err != 0) {
    ::close(fd);
    return Err("bus append: " + std::string(std::strerror(err)));
  }
  if (delivered || kind == "landed")
    if (auto indexed = chats::record(chats, line); !indexed)
      std::fprintf(stderr, "chats record (receipt) failed: %s\n", indexed.error().c_str());
  ::close(fd);
  return {};
}

std::vector<Json> read_bus_segments(const fs::path& bus) { return mail_control_drain::read_bus_segments(bus); }

bool caller_has_agent_identity() {
  const auto env = spawn_context::process_env_lookup();
  if (!spawn_context::present_markers(env).empty()) return true;
  return spawn_context::resolve_self_identity(env, paths::AgentsHome::from_env()).session_id.has_value();
}

Result<SendReceipt, SendError> send_announcement_from(const SendArgs& args, std::string_view body,
                                                      const AnnouncePaths& paths, const std::optional<TeamMap>& teams,
                                                      bool caller_is_agent) {
  // An agent that calls itself the operator would reach every session unchecked.
  return send(args, body, paths, teams, args.sender_kind == "operator" && !caller_is_agent);
}

Result<SendReceipt, SendError> send_announcement(const SendArgs& args, std::string_view body,
                                                 const AnnouncePaths& paths, const std::optional<TeamMap>& teams) {
  const bool agent = args.sender_kind == "operator" && caller_has_agent_identity();
  return send_announcement_from(args, body, paths, teams, agent);
}

Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body, const AnnouncePaths& paths) {
  SendArgs args;
  args.scope = "all";
  args.subject = subject;
  args.expires = "24h";
  args.from = from;
  args.sender_kind = "operator";
  args.urgent = true;
  // The system senders run in this process: their operator standing is not a claim.
  auto sent = send(args, body, paths, std::nullopt, true);
  if (!sent) return Err(sent.error().text);
  return sent->id;
}

Result<std::string, std::string> announce_all(const std::string& from, const std::string& subject,
                                              const std::string& body) {
  auto paths = AnnouncePaths::from_env_opt();
  if (!paths) return Err(std::string("no agents home"));
  return announce_all(from, subject, body, *paths);
}

std::optional<std::string> row_session_id(const Json& row) {
  if (auto h = text_member(row, "harness_session_id"); h && !h->empty()) return h;
  std::string id = registry_json::resume_session_id(row, text_member(row, "harness").value_or(""));
  if (id.empty()) return std::nullopt;
  return id;
}

bool team_answers(const std::optional<std::string>& team, std::string_view scope, const std::optional<TeamMap>& teams) {
  if (!team || team->empty()) return false;
  if (teams) return loop_lead::team_answers_to(*team, scope, *teams);
  return loop_lead::same_territory(*team, scope, {});
}

}  // namespace jiv::announce
