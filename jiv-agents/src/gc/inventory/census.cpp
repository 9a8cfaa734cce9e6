/*
 * Merges the sessions known to the registry, Claude's roster, the Claude and Codex transcript
 * stores and the squads file into one inventory. census_with runs the readers and folds each
 * result into a map keyed by lowercased session id; a source that fails adds a label and a message
 * to `incomplete`, and the others still count. The registry is folded first, because the first
 * source to name a session fixes its harness and the spelling of its id. inventory_json writes the
 * result and leaves out optional parts that are absent.
 */
#include "gc/inventory/census.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "drivers/claude/config_dirs.h"
#include "drivers/claude/supervisor_roster.h"
#include "gc/inventory/harness_store_index.h"
#include "home/paths/codex_home.h"
#include "home/paths/paths.h"
#include "home/state_layout/state_layout.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"
#include "registry/state/decode.h"
#include "registry/state/validate.h"

namespace jiv::gc_inventory {

namespace fs = std::filesystem;
using json_text::Json;

std::string_view source_text(Source source) {
  switch (source) {
    case Source::Registry: return "registry";
    case Source::NativeListing: return "native_listing";
    case Source::Store: return "store";
    case Source::Mux: return "mux";
  }
  // Reached only by a value outside the enumerators.
  return "registry";
}

void fold(SessionMap& sessions, const std::string& harness, const std::string& session_id, Source source,
          const std::optional<std::string>& registry_name, const std::vector<fs::path>& transcripts,
          std::optional<std::int64_t> age) {
  // Lowercase serves the matching only: "AB-1" and "ab-1" meet in one entry, whose session_id
  // keeps the spelling that came first.
  const std::string key = identity::ascii_lower(session_id);
  auto it = sessions.find(key);
  if (it == sessions.end()) {
    sessions.emplace(key, InventorySession{harness, session_id, registry_name, {source}, transcripts, age});
    return;
  }
  // A later source adds to the entry but never changes its harness or session id.
  InventorySession& s = it->second;
  if (std::find(s.sources.begin(), s.sources.end(), source) == s.sources.end()) s.sources.push_back(source);
  // The first known name wins; a source without names passes none and leaves it alone.
  if (!s.registry_name) s.registry_name = registry_name;
  for (const auto& t : transcripts)
    if (std::find(s.transcripts.begin(), s.transcripts.end(), t) == s.transcripts.end()) s.transcripts.push_back(t);
  // The smallest age belongs to the newest transcript: 40 and then 10 leaves 10, and a negative
  // age beats both.
  if (age && (!s.transcript_age_s || *age < *s.transcript_age_s)) s.transcript_age_s = age;
}

namespace {

std::int64_t now_secs() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // On overflow the sign of b gives the direction: taking away a negative number can only pass the
  // maximum, a positive one only the minimum.
  if (__builtin_sub_overflow(a, b, &out))
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// Seconds from the newest transcript to `now`; a transcript dated ahead gives a negative age.
std::optional<std::int64_t> age_of(const std::vector<fs::path>& paths, std::int64_t now) {
  std::optional<std::int64_t> newest;
  for (const auto& p : paths) {
    struct stat st {};
    // A transcript that cannot be examined, for example because it has just been removed, is
    // skipped; if none is left the age is absent, not zero.
    if (::stat(p.c_str(), &st) != 0) continue;
    const std::int64_t secs = st.st_mtim.tv_sec;
    if (secs < 0) continue;
    if (!newest || secs > *newest) newest = secs;
  }
  if (!newest) return std::nullopt;
  return saturating_sub(now, *newest);
}

// The home store first, then each isolated account's, each path once.
std::vector<fs::path> claude_roots(const std::optional<std::string>& home) {
  std::vector<fs::path> roots;
  if (home) roots.push_back(fs::path(*home) / ".claude" / "projects");
  for (const auto& account : claude_roster::isolated_account_dirs()) {
    fs::path candidate = account.second / "projects";
    // A linear search instead of a set keeps the order, so the home store stays at the front.
    if (std::find(roots.begin(), roots.end(), candidate) == roots.end()) roots.push_back(std::move(candidate));
  }
  return roots;
}

std::optional<std::string> unicode_home() {
  auto home = env::var("HOME");
  // A HOME that is not valid UTF-8 is treated like one that is not set.
  if (!home || !text::valid_utf8(*home)) return std::nullopt;
  return std::string(*home);
}

// Names that pass have at least six characters, so the `size() - 6` used to cut the suffix cannot
// wrap around.
bool has_jsonl_stem(const std::string& name) { return name.size() >= 6 && name.ends_with(".jsonl"); }

// Takes the session id from the end of a file name. "x-a1b2c3d4-0000-4000-8000-000000000001.jsonl"
// splits at its dashes into six pieces, and the last five, joined again, are the UUID. Otherwise a
// last piece of 32 hexadecimal digits is taken.
std::optional<std::string> codex_session_of(const std::string& name) {
  const std::string stem = name.substr(0, name.size() - 6);
  std::vector<std::string> pieces;
  size_t at = 0;
  while (true) {
    size_t dash = stem.find('-', at);
    pieces.push_back(stem.substr(at, dash == std::string::npos ? std::string::npos : dash - at));
    if (dash == std::string::npos) break;
    at = dash + 1;
  }
  // The loop below starts at size() - 5, which would wrap with fewer pieces. The check also covers
  // the 32-digit form, which therefore needs four pieces before it.
  if (pieces.size() < 5) return std::nullopt;
  std::string tail;
  for (size_t i = pieces.size() - 5; i < pieces.size(); ++i) tail += (tail.empty() ? "" : "-") + pieces[i];
  if (is_uuid_like(tail)) return identity::ascii_lower(tail);
  const std::string& last = pieces.back();
  // The unsigned char parameter matters: isxdigit is undefined for the negative values a plain
  // char may hold.
  if (last.size() == 32 && std::all_of(last.begin(), last.end(), [](unsigned char c) { return std::isxdigit(c); }))
    return identity::ascii_lower(last);
  return std::nullopt;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::optional<std::string>>>, std::string> read_claude_listing() {
  auto roster = claude_roster::ClaudeRoster::load_default();
  if (!roster) return Err("claude roster unreadable: " + roster.error().message());
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  // No registry name is taken from the roster, so the second member is always empty and fold keeps
  // a name found earlier.
  for (const auto& [key, worker] : roster->workers) out.emplace_back(worker.session_id, std::nullopt);
  return out;
}

Result<std::vector<std::pair<std::string, std::string>>, std::string> read_mux_members() {
  auto home = env::var("HOME");
  // Without HOME the path is relative to the working directory.
  const fs::path base = home ? fs::path(std::string(*home)) : fs::path(".");
  const fs::path path = state_layout::place(base / ".jiv", "squads.json");
  std::error_code ec;
  // A file that does not exist means no members, not an error. symlink_status does not follow a
  // link, so a dangling one still goes on to the read.
  if (!fs::exists(fs::symlink_status(path, ec))) return std::vector<std::pair<std::string, std::string>>{};
  // 64 shifted left by 20 is 67,108,864 bytes, the limit given to the read.
  constexpr std::size_t kSquadsCap = 64u << 20;
  auto text = safe_read::read_regular(path, kSquadsCap);
  if (!text) return Err("squads.json unreadable: " + text.error().message());
  // The last argument turns parse exceptions off; bad text gives a discarded value, which is
  // tested next.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return Err(std::string("squads.json malformed: not one JSON value"));
  std::vector<std::pair<std::string, std::string>> out;
  // Valid JSON of another shape yields an empty list, while text that is not JSON is an error and
  // marks the source incomplete.
  if (!doc.is_object()) return out;
  auto squads = doc.find("squads");
  if (squads == doc.end() || !squads->is_array()) return out;
  for (const auto& squad : *squads) {
    if (!squad.is_object()) continue;
    auto members = squad.find("members");
    if (members == squad.end() || !members->is_array()) continue;
    for (const auto& m : *members) {
      if (!m.is_object()) continue;
      auto tomb = m.find("tombstone");
      // Only a literal true drops the member; a missing or non-boolean tombstone keeps it.
      if (tomb != m.end() && tomb->is_boolean() && tomb->get<bool>()) continue;
      auto harness = m.find("harness");
      auto sid = m.find("harness_session_id");
      if (harness == m.end() || !harness->is_string() || sid == m.end() || !sid->is_string()) continue;
      // Empty ids would all share one key in fold and merge unrelated members into one session.
      if (sid->get_ref<const std::string&>().empty()) continue;
      out.emplace_back(harness->get<std::string>(), sid->get<std::string>());
    }
  }
  return out;
}

Result<StoreSessions, std::string> claude_store_sessions() {
  auto home = unicode_home();
  if (!home) return Err(std::string("no HOME"));
  const auto roots = claude_roots(home);
  StoreSessions out;
  // One readable root is enough for success. Roots that could not be listed are skipped here
  // without a message; root_coverage does its own count of what opens.
  bool any = false;
  for (const auto& root : roots) {
    auto listing = index_claude_store(root);
    if (!listing) continue;
    any = true;
    for (const auto& entry : *listing) {
      if (!has_jsonl_stem(entry.name)) continue;
      const std::string stem = entry.name.substr(0, entry.name.size() - 6);
      // A session with transcripts under several roots gets one entry that holds all their paths.
      if (is_uuid_like(stem)) out[identity::ascii_lower(stem)].push_back(entry.path);
    }
  }
  // `roots` cannot be empty here, since a known home always adds the first one, so front() is
  // valid.
  if (!any) return Err("claude store unreadable: " + roots.front().string());
  return out;
}

Result<StoreSessions, std::string> codex_store_sessions() {
  auto home = paths::codex_home();
  if (!home) return Err(std::string("no codex home"));
  const fs::path root = *home / "sessions";
  auto listing = index_tree(root, 0);
  if (!listing) return Err("codex store unreadable: " + root.string());
  StoreSessions out;
  for (const auto& entry : *listing) {
    if (!has_jsonl_stem(entry.name)) continue;
    if (auto sid = codex_session_of(entry.name)) out[*sid].push_back(entry.path);
  }
  return out;
}

Inventory census(const paths::AgentsHome& home) {
  return census_with(home, SourceReaders{read_claude_listing, read_mux_members, claude_store_sessions,
                                         codex_store_sessions});
}

Inventory census_with(const paths::AgentsHome& home, const SourceReaders& readers) {
  // Taken once, so the ages from both stores are measured against the same moment.
  const std::int64_t now = now_secs();
  Inventory inv;
  SessionMap sessions;

  auto reg = state::load_registry(home.registry_json());
  if (!reg) {
    inv.incomplete.emplace_back("registry", "registry unreadable: " + reg.error().message());
  } else {
    for (const auto& row : reg->agents) {
      // A row without a session id has no key to be folded under.
      if (!row.harness_session_id || row.harness_session_id->empty()) continue;
      fold(sessions, state::effective_harness(row), *row.harness_session_id, Source::Registry, row.name, {},
           std::nullopt);
    }
  }

  if (auto listing = readers.claude_listing(); !listing) {
    inv.incomplete.emplace_back("native-listing", listing.error());
  } else {
    for (const auto& [sid, name] : *listing) fold(sessions, "claude", sid, Source::NativeListing, name, {}, std::nullopt);
  }

  auto claude = readers.claude_store();
  auto codex = readers.codex_store();
  // Pointers avoid copying the results. The label names the source in `incomplete` and also
  // selects the harness below.
  const std::pair<const char*, Result<StoreSessions, std::string>*> stores[] = {{"store", &claude},
                                                                               {"codex-store", &codex}};
  for (const auto& [label, result] : stores) {
    if (!*result) {
      inv.incomplete.emplace_back(label, result->error());
      continue;
    }
    const std::string harness = std::string_view(label) == "store" ? "claude" : "codex";
    // The first star follows the pointer and the second unwraps the result, which is valid only
    // after the error check above.
    for (const auto& [sid, paths] : **result)
      fold(sessions, harness, sid, Source::Store, std::nullopt, paths, age_of(paths, now));
  }

  if (auto members = readers.mux_members(); !members) {
    inv.incomplete.emplace_back("mux", members.error());
  } else {
    for (const auto& [harness, sid] : *members) fold(sessions, harness, sid, Source::Mux, std::nullopt, {}, std::nullopt);
  }

  // The entries are moved out, so `sessions` must not be read after this loop.
  for (auto& [key, s] : sessions) inv.sessions.push_back(std::move(s));

  RootCoverage cov;
  // The roots are opened again here, apart from the readers, so the coverage describes the real
  // directories even when other readers are passed in.
  for (const auto& root : claude_roots(unicode_home())) {
    ++cov.configured;
    std::error_code ec;
    // The error_code form reports a missing or closed directory instead of throwing.
    fs::directory_iterator it(root, ec);
    if (!ec) ++cov.enumerated;
  }
  // Two roots of which one opens is incomplete, and so is having no roots at all, where 0 == 0
  // alone would pass.
  cov.complete = cov.configured != 0 && cov.enumerated == cov.configured;
  inv.root_coverage = cov;
  return inv;
}

Json inventory_json(const Inventory& inventory) {
  Json sessions = Json::array();
  for (const auto& s : inventory.sessions) {
    Json j = Json::object();
    j["harness"] = s.harness;
    j["session_id"] = s.session_id;
    // Absent values lose their key instead of becoming null, so a consumer has to test for
    // presence.
    if (s.registry_name) j["registry_name"] = *s.registry_name;
    Json sources = Json::array();
    for (auto src : s.sources) sources.push_back(std::string(source_text(src)));
    j["sources"] = std::move(sources);
    if (!s.transcripts.empty()) {
      Json t = Json::array();
      for (const auto& p : s.transcripts) t.push_back(p.string());
      j["transcripts"] = std::move(t);
    }
    if (s.transcript_age_s) j["transcript_age_s"] = *s.transcript_age_s;
    sessions.push_back(std::move(j));
  }
  Json out = Json::object();
  out["sessions"] = std::move(sessions);
  if (!inventory.incomplete.empty()) {
    Json inc = Json::array();
    // Each entry becomes a two-element array, the label first and then the message.
    for (const auto& [label, msg] : inventory.incomplete) inc.push_back(Json::array({label, msg}));
    out["incomplete"] = std::move(inc);
  }
  if (inventory.root_coverage) {
    const auto& c = *inventory.root_coverage;
    out["root_coverage"] = Json{{"complete", c.complete}, {"enumerated", c.enumerated}, {"configured", c.configured}};
  }
  return out;
}

}  // namespace jiv::gc_inventory
