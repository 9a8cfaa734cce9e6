#include "drivers/claude/claude_sessions.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "claims/store/probes.h"
#include "os/safe_read/safe_read.h"

namespace jiv::claude_sessions {

namespace fs = std::filesystem;
using claude_ask::ClaudeHome;
using json_text::Json;

namespace {

constexpr std::size_t kRecordCap = 1 << 20;

std::optional<Json> read_record(const fs::path& p) {
  auto text = safe_read::read_regular(p, kRecordCap);
  if (!text || !text::valid_utf8(*text)) return std::nullopt;
  auto doc = json_text::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

std::optional<std::string> str(const Json& o, const char* k) {
  auto it = o.find(k);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool matches_job(const Json& rec, const std::string& short_id) {
  return str(rec, "jobId") == short_id && str(rec, "kind") == std::string("bg");
}

bool has_socket(const Json& rec) {
  auto s = str(rec, "messagingSocketPath");
  return s && !s->empty();
}

std::optional<std::string> session_of(const Json& rec) {
  auto s = str(rec, "sessionId");
  if (!s || s->empty()) return std::nullopt;
  return s;
}

// "%a %b %d %H:%M:%S %Y" read as UTC, after runs of white space are made one space.
std::optional<std::int64_t> parse_proc_start(const std::string& raw) {
  std::string norm;
  bool space = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = !norm.empty();
      continue;
    }
    if (space) norm += ' ';
    space = false;
    norm += c;
  }
  std::tm tm{};
  const char* end = ::strptime(norm.c_str(), "%a %b %d %H:%M:%S %Y", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace

std::optional<std::string> resolve_session_uuid(const ClaudeHome& home, const std::string& short_id) {
  std::optional<std::string> fallback;
  for (const auto& p : home.session_records()) {
    auto rec = read_record(p);
    if (!rec || !matches_job(*rec, short_id)) continue;
    auto sid = session_of(*rec);
    if (!sid) continue;
    if (has_socket(*rec)) return sid;
    if (!fallback) fallback = sid;
  }
  return fallback;
}

std::optional<std::string> resolve_session_uuid_at_spawn(const ClaudeHome& home, const std::string& short_id) {
  if (short_id.empty()) return std::nullopt;
  for (int attempt = 0; attempt < 6; ++attempt) {
    if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (auto sid = resolve_session_uuid(home, short_id)) return sid;
  }
  return std::nullopt;
}

std::map<std::string, std::string> resolve_session_uuids(const ClaudeHome& home,
                                                         const std::vector<std::string>& short_ids) {
  std::map<std::string, std::string> with, without;
  if (short_ids.empty()) return with;
  const std::set<std::string> wanted(short_ids.begin(), short_ids.end());
  for (const auto& p : home.session_records()) {
    auto rec = read_record(p);
    if (!rec) continue;
    auto job = str(*rec, "jobId");
    if (!job || !wanted.count(*job) || !matches_job(*rec, *job)) continue;
    auto sid = session_of(*rec);
    if (!sid) continue;
    if (has_socket(*rec))
      with[*job] = *sid;
    else
      without.emplace(*job, *sid);
  }
  for (auto& [job, sid] : without) with.emplace(job, sid);
  return with;
}

claude_ask::UnreachableReason classify_orphan_reason(const ClaudeHome& home, const std::string& short_id) {
  for (const auto& p : home.session_records()) {
    auto rec = read_record(p);
    if (rec && matches_job(*rec, short_id) && !has_socket(*rec)) return claude_ask::UnreachableReason::SocketNull;
  }
  return claude_ask::UnreachableReason::NotFound;
}

const std::string& HolderAnswer::message() const {
  return std::visit([](const auto& a) -> const std::string& { return a.message; }, v);
}

HolderAnswer session_record_holder(const std::vector<fs::path>& dirs, const std::string& session_id,
                                   const StartTimeFn& start_time) {
  if (session_id.empty()) return {HolderAnswer::Undetermined{"row carries no claude session id"}};
  const std::string label = session_id.substr(0, 8);
  std::vector<std::uint32_t> holders;
  std::optional<std::uint32_t> interactive;
  std::optional<std::pair<std::string, std::uint32_t>> background;
  std::optional<std::pair<std::uint32_t, std::string>> unproven;
  std::size_t read_dirs = 0;

  for (const auto& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    ++read_dirs;
    std::vector<fs::path> files;
    for (; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".json" && it->path().stem() != "") files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      auto rec = read_record(f);
      if (!rec || str(*rec, "sessionId") != session_id) continue;
      auto pit = rec->find("pid");
      if (pit == rec->end() || !pit->is_number_integer()) continue;
      const std::int64_t pid = pit->get<std::int64_t>();
      // pid 0 and 1 are never a session's holder.
      if (pid < 2 || pid > 2147483647) continue;
      auto live_ms = start_time(pid);
      if (!live_ms) continue;
      auto ps = rec->find("procStart");
      if (ps == rec->end() || !ps->is_string()) {
        if (!unproven) unproven.emplace(static_cast<std::uint32_t>(pid), "(missing)");
        continue;
      }
      auto recorded = parse_proc_start(ps->get<std::string>());
      if (!recorded) {
        if (!unproven) unproven.emplace(static_cast<std::uint32_t>(pid), ps->get<std::string>());
        continue;
      }
      if (std::llabs(*recorded - *live_ms / 1000) > 1) continue;
      const auto upid = static_cast<std::uint32_t>(pid);
      if (std::find(holders.begin(), holders.end(), upid) == holders.end()) holders.push_back(upid);
      if (str(*rec, "kind") == std::string("interactive")) {
        if (!interactive) interactive = upid;
      } else if (!background) {
        background.emplace(str(*rec, "jobId").value_or("?"), upid);
      }
    }
  }

  if (holders.size() >= 2) {
    std::string ids;
    for (size_t i = 0; i < holders.size(); ++i) ids += (i ? ", " : "") + std::to_string(holders[i]);
    return {HolderAnswer::Held{fmt::format("pids {} both hold claude session {}", ids, label), std::nullopt}};
  }
  if (interactive)
    return {HolderAnswer::Held{
        fmt::format("pid {} holds claude session {} (interactive record, start time matches)", *interactive, label),
        *interactive}};
  if (background)
    return {HolderAnswer::Held{
        fmt::format("claude bg job {} (pid {}) holds session {}; a bg job stops through claude, not a signal",
                    background->first, background->second, label),
        std::nullopt}};
  if (unproven)
    return {HolderAnswer::Undetermined{
        fmt::format("pid {} records session {} but its procStart {} does not parse; refusing to name an "
                    "unverified holder",
                    unproven->first, label, text::debug_quoted(unproven->second))}};
  if (read_dirs == 0)
    return {HolderAnswer::Undetermined{
        fmt::format("claude sessions dir unreadable: {}", dirs.empty() ? std::string() : dirs.front().string())}};
  return {HolderAnswer::NotHeld{fmt::format("no live claude process records session {} ({} record dir{} read)", label,
                                            read_dirs, read_dirs == 1 ? "" : "s")}};
}

std::string holder_action_line(const std::vector<std::string>& session_ids) {
  const auto dirs = ClaudeHome::from_env().sessions_dirs();
  Json out = Json::object();
  for (const auto& sid : session_ids) {
    auto a = session_record_holder(dirs, sid, [](std::int64_t pid) { return claims::process_create_time_ms(pid); });
    Json o = Json::object();
    if (const auto* h = std::get_if<HolderAnswer::Held>(&a.v)) {
      o["held"] = true;
      o["proven"] = true;
      o["pid"] = h->pid ? Json(*h->pid) : Json(nullptr);
    } else {
      o["held"] = std::holds_alternative<HolderAnswer::NotHeld>(a.v) ? Json(false) : Json(nullptr);
      o["proven"] = false;
      o["pid"] = nullptr;
    }
    o["why"] = a.message();
    out[sid] = std::move(o);
  }
  return json_text::compact_dumps(out);
}

int run_holder_action(const std::vector<std::string>& session_ids) {
  std::printf("%s\n", holder_action_line(session_ids).c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace jiv::claude_sessions
