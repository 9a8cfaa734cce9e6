/*
 * Builds a ReviewInputs in one pass: the journal paths first, since the settings loader reports a
 * broken file to them, then the combined settings, and from those the reviewer lists and flags.
 * Explicit arguments win over the defaults found under the project or the home. The repository
 * identity is left out of that pass and looked up when first asked for. The session id in the
 * target manifest is read by a separate function.
 */
#include "loopcheck/engine/review_inputs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "claims/store/holder_identity.h"
#include "home/paths/paths.h"
#include "loopcheck/engine/loopcheck.h"
#include "loopcheck/engine/manifest.h"
#include "os/safe_read/safe_read.h"
#include "session/lifecycle/finalize_util.h"

namespace jiv::loopcheck::review_inputs {

namespace fs = std::filesystem;

namespace {

bool set_and_nonempty(const std::optional<std::vector<std::string>>& v) { return v && !v->empty(); }
bool set_and_nonempty(const std::optional<std::string>& v) { return v && !v->empty(); }

// Matches null in any letter case, so a manifest that spells out an absent value as NULL is not
// taken to hold a session id.
bool is_null_word(std::string_view v) {
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != "null"[i]) return false;
  return true;
}

}  // namespace

const std::string& ReviewInputs::repo() const {
  // A failed lookup is kept as an empty string, so it is not repeated on the next call.
  if (!repo_) repo_ = finalize::repo_identity_from_git_remote(dir).value_or("");
  return *repo_;
}

ReviewInputs resolve_review_inputs(const fs::path& dir, const std::optional<fs::path>& events,
                                   const std::optional<fs::path>& global_events,
                                   const std::optional<fs::path>& settings_path,
                                   const std::optional<fs::path>& global_settings_path,
                                   const std::optional<std::string>& author_harness) {
  ReviewInputs in;
  in.dir = dir;
  in.events_path = events ? *events : paths::events_path(dir);
  // Without a home there is no global journal of the user's own: events then
  // go to the project journal alone.
  in.global_events_path = global_events ? *global_events : default_global_events_path().value_or(in.events_path);

  // The explicit settings file alone, else the project file laid over the
  // global one (the user's own; none without a home).
  const auto& project = in.events_path;
  const auto& global = in.global_events_path;
  if (settings_path) {
    in.settings = settings::load_settings_file(*settings_path, project, global);
  } else {
    settings::Settings g;
    std::optional<fs::path> global_file = global_settings_path;
    if (!global_file)
      if (auto home = paths::user_home()) global_file = *home / ".jiv" / "config.toml";
    if (global_file) g = settings::load_settings_file(*global_file, project, global);
    // The second argument of overlay wins, so the project file must stay in that place.
    in.settings = settings::overlay(std::move(g), settings::load_settings_file(dir / ".jiv" / "config.toml", project, global));
  }
  const auto& s = in.settings;

  // No argument means the harness is detected, the word none records that there is none, and other
  // text is taken as given.
  if (!author_harness) {
    in.author_harness = claims::resolve_harness();
  } else if (*author_harness == "none") {
    in.author_harness_none = true;
  } else {
    in.author_harness = *author_harness;
  }

  // Later repeats are dropped and the first places kept: a, b, a becomes a, b.
  for (const auto& r : s.reviewers)
    if (std::find(in.local_reviewers.begin(), in.local_reviewers.end(), r) == in.local_reviewers.end())
      in.local_reviewers.push_back(r);
  if (set_and_nonempty(s.peer_identity)) in.optional_reviewer_logins.push_back(*s.peer_identity);
  for (const auto& p : s.peers)
    if (set_and_nonempty(p.identity)) in.optional_reviewer_logins.push_back(*p.identity);

  in.optional_apps_set = set_and_nonempty(s.optional_apps);
  // Peers that all carry an identity do not set this flag by themselves; a peer without one does,
  // but only while no general peer_identity is set.
  in.reviewers_configured =
      set_and_nonempty(s.required_bots) || in.optional_apps_set || !s.reviewers.empty() ||
      (!s.peer_identity && std::any_of(s.peers.begin(), s.peers.end(), [](const auto& p) { return !p.identity; }));
  // Normalizing drops a leading slash, so "/code-review" counts too.
  in.code_review_listed = std::any_of(s.reviewers.begin(), s.reviewers.end(),
                                      [](const std::string& r) { return settings::normalize_reviewer(r) == "code-review"; });
  in.self_review_required = s.self_review_required.value_or(true);
  in.github_approval_satisfies = s.github_approval_satisfies.value_or(true);
  return in;
}

std::optional<std::string> resolve_manifest_author(const fs::path& dir) {
  // The copy in the worktree space comes first; the one under .jiv is tried after any read
  // failure, not just for a missing file.
  auto text = safe_read::read_regular(paths::worktree_space_dir(dir) / "target-state.md", std::size_t{16} << 20);
  if (!text) text = safe_read::read_regular(dir / ".jiv" / "target-state.md", std::size_t{16} << 20);
  if (!text) return std::nullopt;
  auto id = settings::scan_manifest_field(*text, "harness_session_id");
  if (!id || is_null_word(*id)) return std::nullopt;
  return id;
}


}  // namespace jiv::loopcheck::review_inputs
