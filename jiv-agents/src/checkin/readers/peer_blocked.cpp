/*
 * Finds other sessions that are stuck on refused stops, by reading the ends of their transcripts.
 * Registry rows are filtered first, then each remaining row's transcript is located, its tail read
 * and its trailing run measured, and a long and old enough run becomes a JSON row that carries its
 * finished page line. The page step later prints those stored lines without working anything out
 * again. A registry that cannot be read fails the whole reading, while a transcript that cannot be
 * found or read drops just its own peer.
 */
#include "checkin/readers/peer_blocked.h"

#include <algorithm>
#include <array>
#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "home/paths/paths.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/decode.h"

namespace jiv::lead_checkin::peer_blocked {

namespace fs = std::filesystem;

namespace {

// Bounds the work per transcript; a longer run is counted, and its start dated, only as far back
// as this tail reaches.
constexpr std::uint64_t kTailBytes = 524'288;
constexpr std::uint64_t kLeastRun = 3;
constexpr std::int64_t kLeastAgeSecs = 3600;

constexpr std::array<std::string_view, 3> kMarkers = {"conflicting goal truth", "Stop hook error: continue working",
                                                      "Stop hook feedback"};

// The search covers the raw line, so a marker counts wherever it stands in the JSON, and also in a
// line that is not JSON.
bool blocked(std::string_view line) {
  return std::any_of(kMarkers.begin(), kMarkers.end(),
                     [&](std::string_view m) { return line.find(m) != std::string_view::npos; });
}

// Dereferences the harness and session id unchecked, so the row must have passed examined() first.
std::optional<fs::path> transcript_of(const state::RegistryEntry& row) {
  if (*row.harness == "claude")
    return claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), *row.harness_session_id);
  return codex_store::codex_rollout_path(std::nullopt, *row.harness_session_id);
}

bool examined(const state::RegistryEntry& row, const std::optional<std::string>& own) {
  if (!row.role_scope || text::trim(*row.role_scope, text::Blanks::Unicode).empty()) return false;
  if (!state::is_live(row.status)) return false;
  if (!row.harness_session_id || row.harness_session_id->empty()) return false;
  // Leaves out the caller's own session; when no own id was resolved, nothing is left out here.
  if (own && *row.harness_session_id == *own) return false;
  return row.harness && (*row.harness == "claude" || *row.harness == "codex");
}

}  // namespace

TrailingRun trailing_run(std::string_view tail) {
  TrailingRun run;
  std::string_view rest = tail;
  while (!rest.empty()) {
    // Lines are taken from the end. A final newline yields an empty line first, which is skipped
    // below.
    const std::size_t nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line, text::Blanks::Unicode);
    if (line.empty()) continue;
    const bool is_blocked = blocked(line);
    std::optional<time_text::Clock::time_point> ts;
    if (auto row = json_text::parse(line); row && row->is_object())
      if (auto t = row->find("timestamp"); t != row->end() && t->is_string())
        ts = time_text::parse_rfc3339(t->get<std::string>());
    if (is_blocked) {
      ++run.rows;
      // The walk goes backwards, so each earlier time replaces the later one: refusals at 10:00,
      // 10:05 and 10:10 end with 10:00.
      if (ts) run.since = *ts;
    } else if (ts) {
      break;  // the newest unblocked line with a time ends the run
    }
  }
  return run;
}

std::optional<std::string> transcript_tail(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
  auto bytes = safe_read::read_regular_span(path, from, static_cast<std::size_t>(size - from));
  if (!bytes) return std::nullopt;
  std::string tail = text::utf8_lossy(*bytes);
  // The cut may fall inside a line or a character, and dropping everything through the first
  // newline removes the broken piece. A tail without a newline stays as it is.
  if (from > 0) {
    if (auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
  }
  return tail;
}

std::string peer_line(const BlockedPeer& peer) {
  const std::string since = time_text::rfc3339_seconds(peer.since);
  return "PEER BLOCKED: " + peer.holder + " (" + peer.harness + ") looping on Stop-hook refusals since " + since +
         " (" + std::to_string(peer.rows) + " trailing blocked rows); jiv agents resume " + peer.holder +
         " restores the promoted sandbox and objective";
}

ValueOrError reading() { return reading_at(time_text::now()); }

ValueOrError reading_at(std::chrono::system_clock::time_point now) {
  const auto own = claims::resolve_identity().session_id;
  auto reg = state::load_registry(paths::AgentsHome::from_env().registry_json());
  if (!reg) return "registry unreadable: " + reg.error().message();
  std::vector<Json> peers;
  for (const auto& row : reg->agents) {
    if (!examined(row, own)) continue;
    auto path = transcript_of(row);
    if (!path) continue;
    auto tail = transcript_tail(*path);
    if (!tail) continue;
    const TrailingRun run = trailing_run(*tail);
    // A run without any time has no age to judge, so it is skipped; this test must come before the
    // dereference below.
    if (!run.since || run.rows < kLeastRun) continue;
    if (std::chrono::duration_cast<std::chrono::seconds>(now - *run.since).count() < kLeastAgeSecs) continue;
    BlockedPeer peer{row.name, *row.harness, *run.since, run.rows};
    Json obj = Json::object();
    obj["holder"] = peer.holder;
    obj["harness"] = peer.harness;
    obj["since"] = time_text::rfc3339_seconds(peer.since);
    obj["rows"] = peer.rows;
    obj["line"] = peer_line(peer);
    peers.push_back(std::move(obj));
  }
  // The times come from one formatter in UTC, so text order is time order, and peers with equal
  // times keep their registry order.
  std::stable_sort(peers.begin(), peers.end(), [](const Json& a, const Json& b) {
    return a["since"].get_ref<const std::string&>() < b["since"].get_ref<const std::string&>();
  });
  Json out = Json::array();
  for (auto& p : peers) out.push_back(std::move(p));
  return out;
}

std::vector<std::string> lines(const std::vector<Reading>& readings) {
  const Reading* r = find_reading(readings, "peer_blocked");
  if (r == nullptr) return {};
  if (!r->ok) return {"READER FAILED peer_blocked: " + r->error};
  std::vector<std::string> out;
  // A value of another shape gives no lines, and an element without a text line is passed over.
  if (!r->value.is_array()) return out;
  for (const auto& e : r->value) {
    if (!e.is_object()) continue;
    auto line = e.find("line");
    if (line != e.end() && line->is_string()) out.push_back(line->get<std::string>());
  }
  return out;
}

}  // namespace jiv::lead_checkin::peer_blocked
