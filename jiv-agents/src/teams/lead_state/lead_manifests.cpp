/*
 * Reads team manifests without changing them and answers questions about the sessions they name.
 * collect_lead_manifests walks the leads directory of each space under a root, and its entries are
 * what superseded_manifests compares to find those outdated by a newer manifest of the same
 * session. row_holds_manifest_live_team_cached asks instead whether a registry row's session is
 * named in its own space, reading that space once per cache. Files that cannot be read are skipped
 * or give an empty result, so nothing here reports an error.
 */
#include <algorithm>

#include "base/text/text.h"
#include "drivers/claude/claude_adopt.h"
#include "home/paths/paths.h"
#include "lead/termination/lead_termination.h"
#include "os/safe_read/safe_read.h"
#include "teams/lead_state/lead_state.h"

namespace jiv::lead_state {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadCap = std::size_t{16} << 20;

// A failed read and text that is not UTF-8 look the same to the callers: no text.
std::optional<std::string> read_text(const fs::path& p) {
  auto t = safe_read::read_regular(p, kReadCap);
  if (!t || !text::valid_utf8(*t)) return std::nullopt;
  return std::move(*t);
}

// The entries of a directory sorted by path; none when it cannot be listed.
std::optional<std::vector<fs::path>> sorted_entries(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  // A failure partway through keeps the entries listed so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the last extension only and minds case, so a.md.lock and c.MD are left out.
bool is_manifest_name(const fs::path& p) { return p.extension() == ".md"; }

}  // namespace

// Gives equal keys to scopes that list the same ids in another order or spacing: "web, api" and
// "api,web" both become "api,web". Empty pieces are dropped, duplicates are kept.
std::string territory_key(std::string_view scope) {
  std::vector<std::string> ids;
  for (;;) {
    const size_t comma = scope.find(',');
    if (auto id = text::trim(scope.substr(0, comma)); !id.empty()) ids.emplace_back(id);
    if (comma == std::string_view::npos) break;
    scope.remove_prefix(comma + 1);
  }
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

std::optional<LeadManifestIdentity> read_manifest_identity(const fs::path& path) {
  auto text_in = read_text(path);
  if (!text_in) return std::nullopt;
  auto m = lead_termination::parse_lead_manifest(*text_in);
  if (!m) return std::nullopt;
  LeadManifestIdentity id;
  // An empty string leaves the member unset, so callers need not tell a blank field from a missing
  // one.
  if (!m->harness_session_id.empty()) id.session = m->harness_session_id;
  if (!m->shape.empty()) id.shape = m->shape;
  id.team_on_manifest = claude_adopt::manifest_field(*text_in, "role_scope").has_value();
  return id;
}

std::vector<ManifestEntry> collect_lead_manifests(const fs::path& root) {
  std::vector<ManifestEntry> out;
  auto spaces = sorted_entries(root);
  if (!spaces) return out;
  for (const auto& space : *spaces) {
    auto files = sorted_entries(space / "leads");
    if (!files) continue;
    for (const auto& f : *files) {
      if (!is_manifest_name(f)) continue;
      if (auto t = read_text(f)) out.push_back({f, std::move(*t)});
    }
  }
  return out;
}

std::set<fs::path> superseded_manifests(const std::vector<ManifestEntry>& entries) {
  struct Newest {
    std::string created_at;
    std::vector<fs::path> paths;
  };
  std::map<std::string, Newest> newest;
  std::vector<fs::path> naming;
  for (const auto& e : entries) {
    auto session = claude_adopt::manifest_field(e.text, "harness_session_id");
    if (!session) continue;
    naming.push_back(e.path);
    // Compared as text, which follows time order only while the stamps share one format. A missing
    // stamp becomes empty and sorts before any other.
    const std::string created = claude_adopt::manifest_field(e.text, "created_at").value_or("");
    // The first manifest of a session starts its group; a later stamp replaces the group, an equal
    // one joins it, an older one changes nothing. Stamps 1, 3, 3 leave the two with 3.
    auto [it, fresh] = newest.try_emplace(*session, Newest{created, {e.path}});
    if (fresh) continue;
    if (created > it->second.created_at)
      it->second = Newest{created, {e.path}};
    else if (created == it->second.created_at)
      it->second.paths.push_back(e.path);
  }
  std::set<fs::path> kept;
  for (const auto& [session, n] : newest) kept.insert(n.paths.begin(), n.paths.end());
  std::set<fs::path> out;
  // Manifests that name no session were not put in this list, so they are not reported as
  // superseded.
  for (const auto& p : naming)
    if (!kept.count(p)) out.insert(p);
  return out;
}

bool row_holds_manifest_live_team_cached(const state::RegistryEntry& row, HolderCache& cache) {
  // Falls back only when the harness session is unset; a blank one is still chosen and ends in
  // false.
  const auto& held = row.harness_session_id ? row.harness_session_id : row.cc_session_id;
  const std::string session(held ? text::trim(*held) : std::string_view{});
  if (session.empty()) return false;
  const std::string_view cwd = text::trim(row.cwd);
  if (cwd.empty()) return false;
  const fs::path leads = paths::space_dir(fs::path(cwd)) / "leads";
  auto it = cache.find(leads);
  if (it == cache.end()) {
    // Stored even when it stays empty, so a space without manifests is also read just once per
    // cache.
    std::set<std::string> sessions;
    if (auto files = sorted_entries(leads))
      for (const auto& f : *files) {
        if (!is_manifest_name(f)) continue;
        auto t = read_text(f);
        if (!t) continue;
        if (auto s = claude_adopt::manifest_field(*t, "harness_session_id"); s && !text::trim(*s).empty())
          sessions.emplace(text::trim(*s));
      }
    it = cache.emplace(leads, std::move(sessions)).first;
  }
  return it->second.count(session) > 0;
}

}  // namespace jiv::lead_state
