/*
 * Finds a session's row in a registry listing, sorts agent statuses into live or not, and turns a
 * team scope into the path of its manifest, refusing a scope that is empty or holds a separator.
 */
#include "teams/lead_state/lead_state.h"

#include "base/text/text.h"

namespace jiv::lead_state {

namespace {

// An absent id matches nothing, not even an empty `id`.
bool holds(const std::optional<std::string>& v, std::string_view id) { return v && *v == id; }

bool any_session(const state::RegistryEntry& r, std::string_view id) {
  return holds(r.harness_session_id, id) || holds(r.cc_session_id, id) || holds(r.session_id, id);
}

}  // namespace

const state::RegistryEntry* find_by_session(const std::vector<state::RegistryEntry>& rows, std::string_view id,
                                            const std::optional<std::string>& harness) {
  if (!harness || *harness == "claude") {
    // Full matches over all rows are tried first, so a row whose short id is merely a prefix
    // cannot win over an exact match further down.
    for (const auto& r : rows)
      if (any_session(r, id)) return &r;
    if (id.size() > 7)
      for (const auto& r : rows)
        if (r.harness && *r.harness == "claude" && !r.short_id.empty() && id.substr(0, r.short_id.size()) == r.short_id)
          return &r;
    return nullptr;
  }
  for (const auto& r : rows)
    if (r.harness && *r.harness == *harness && any_session(r, id)) return &r;
  return nullptr;
}

bool live_status(state::AgentStatus s) {
  using S = state::AgentStatus;
  return s == S::Spawning || s == S::Ready || s == S::Idle || s == S::Busy || s == S::Live || s == S::Restarting;
}

Result<std::filesystem::path, std::string> manifest_path(const std::filesystem::path& space, std::string_view scope) {
  std::string_view s = text::trim(scope);
  // The trimmed text is tested, and ".." is refused anywhere in it, so `a..b` fails as well as
  // `../a`.
  if (s.empty() || s.find("..") != std::string_view::npos || s.find('/') != std::string_view::npos ||
      s.find('\\') != std::string_view::npos || s.find('\0') != std::string_view::npos)
    return tl::make_unexpected("unsafe lead scope for manifest path: " + text::debug_quoted(s));
  return space / "leads" / (std::string(s) + ".md");
}

}  // namespace jiv::lead_state
