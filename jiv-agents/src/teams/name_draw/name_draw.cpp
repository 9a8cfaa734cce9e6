/*
 * Draws an unused name for a succession from a pool held in embedded text. Settling gates on the
 * payload and the answer, then either adds the result to the answer or turns it into a declined
 * one. A draw has two routes: a proposal that matches the pending draw is claimed again and handed
 * back, while a new draw takes the history lock, filters the pool against used names, claims a
 * random candidate and appends it to the history. Names are compared, claimed and recorded in
 * ASCII lower case, so letter case never makes two names distinct.
 */
#include "teams/name_draw/name_draw.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "os/entropy/entropy.h"
#include "os/file_lock/file_lock.h"
#include "teams/names/team_names.h"

namespace jiv::embedded {
// Comma-separated names. Without extern, a const at namespace scope would have internal linkage
// and could not refer to a definition elsewhere.
extern const std::string_view name_pool_txt;
}

namespace jiv::name_draw {

using json_text::Json;

namespace {

// 24 h × 60 min × 60 s × 1000 ms.
constexpr std::int64_t kClaimTtlMs = 86'400'000;

Result<uint64_t, std::string> entropy_u64() {
  uint64_t r = 0;
  if (int e = entropy::fill(&r, sizeof r); e != 0)
    return Err(std::string("entropy unavailable for the name draw: ") + std::strerror(e));
  return r;
}

/// An unbiased index below n: values in the incomplete top block are drawn again.
Result<size_t, std::string> random_index(size_t n) {
  // The limit is a multiple of n, so every remainder is equally likely below it. For n = 10, kMax
  // ends in 5 and the limit in 0, so the top six values are drawn again. n must not be zero, which
  // the caller ensures by refusing an empty candidate list first.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = kMax - (kMax % n);
  while (true) {
    JIV_ASSIGN_OR_RETURN(uint64_t r, entropy_u64());
    if (r >= limit) continue;
    return static_cast<size_t>(r % n);
  }
}

}  // namespace

const std::vector<std::string>& name_pool() {
  // Built once on the first call; later calls return the same vector, so references to it stay
  // valid.
  static const std::vector<std::string> pool = [] {
    std::vector<std::string> out;
    std::string_view text = embedded::name_pool_txt;
    size_t start = 0;
    while (start < text.size()) {
      size_t comma = text.find(',', start);
      // The last name needs no trailing comma: the end of the text closes it, and start then
      // passes text.size() and ends the loop. Blank pieces are dropped, so "a,,b" gives two names.
      if (comma == std::string_view::npos) comma = text.size();
      auto name = text::trim(text.substr(start, comma - start));
      if (!name.empty()) out.emplace_back(name);
      start = comma + 1;
    }
    return out;
  }();
  return pool;
}

Result<void, std::string> claim_name(const std::string& name, const std::optional<std::filesystem::path>& claims_root) {
  claims::AcquireOpts opts;
  opts.ttl_ms = kClaimTtlMs;
  opts.reason = "successor name draw; a name is used once";
  opts.root = claims_root;
  // The key is lower case, so "AIDA" and "aida" contend for one claim. The holder names the host
  // and not the process, which lets the same host claim a name again.
  const std::string key = "name:" + team_names::ascii_lower(name);
  auto outcome = claims::acquire_with_session_witness(key, "team-names@" + claims::hostname(), opts, nullptr);
  if (outcome.acquired()) return {};
  if (auto* other = std::get_if<claims::HeldByOther>(&outcome.value))
    return Err("the name " + team_names::display(name) + " is claimed by " + other->holder + " on another host");
  return Err(std::get<claims::AcquireOutcome::Error>(outcome.value).message);
}

Result<std::string, std::string> draw_successor_name(const std::filesystem::path& team_names,
                                                     const std::filesystem::path& registry, const std::string& scope,
                                                     const std::optional<std::string>& proposed, bool redraw,
                                                     const std::optional<std::filesystem::path>& claims_root,
                                                     std::chrono::milliseconds lock_wait) {
  const std::string canon = territory::canonical_scope(scope);
  JIV_ASSIGN_OR_RETURN(auto pending, team_names::pending_draw(team_names, scope));
  // A missing proposal and a blank one both become empty here and lead to a new draw.
  const std::string wanted = proposed ? std::string(text::trim(*proposed, text::Blanks::Unicode)) : std::string();
  if (!wanted.empty() && !redraw) {
    if (!pending)
      return Err("no successor name is drawn over " + canon +
                 " yet; drop --name to take the machine's draw, or pass --name redraw to draw one now");
    // Accepting takes no history lock and appends nothing, since the draw is already recorded;
    // only the claim is taken again. The caller's spelling is returned, not the display form.
    if (team_names::ascii_lower(wanted) == team_names::ascii_lower(*pending)) {
      JIV_TRY(claim_name(wanted, claims_root));
      return wanted;
    }
    const std::string shown = team_names::display(*pending);
    return Err("the machine draws successor names; the draw over " + canon + " is " + shown + ". Accept it (--name " +
               shown + ") or ask for a redraw (--name redraw)");
  }

  // Held from the used-name read through the history append, so two draws on one
  // home never pick the same free name. The wait is bounded: a draw stuck behind a
  // hung holder answers an error instead of hanging the spawn.
  auto lock_path = team_names::history_path(team_names);
  // Appends to the file name itself, giving name_history.json.lock beside the history.
  lock_path += ".lock";
  auto lock = file_lock::lock_exclusive(lock_path, lock_wait);
  if (!lock) return Err("state io error: " + lock.error().text);

  JIV_ASSIGN_OR_RETURN(auto used, team_names::used_names(team_names, registry, claims_root));
  std::vector<std::string> candidates;
  for (const auto& n : name_pool())
    if (!used.count(team_names::ascii_lower(n))) candidates.push_back(n);
  if (candidates.empty()) return Err(std::string("the name pool is exhausted; extend NAME_POOL in name_draw"));
  // A claim can still be refused after the filter, so a few picks are tried: 5 with 40 free names,
  // 2 with 2. Picks come from the full candidate list each time, so a refused name can come up
  // again.
  const size_t attempts = std::min<size_t>(5, candidates.size());
  std::optional<std::string> drawn;
  std::string last_error;
  for (size_t i = 0; i < attempts && !drawn; ++i) {
    JIV_ASSIGN_OR_RETURN(size_t index, random_index(candidates.size()));
    auto claimed = claim_name(candidates[index], claims_root);
    if (claimed)
      drawn = candidates[index];
    else
      last_error = claimed.error();
  }
  if (!drawn) return Err("every drawn name is claimed on another host (" + last_error + "); ask for another redraw");
  // Recorded only after the claim succeeds, so a refused pick leaves no history entry. The
  // canonical scope is stored, so "b, a" and "a,b" share one draw.
  team_names::NameHistoryEntry entry{team_names::ascii_lower(*drawn), canon, std::nullopt, "drawn",
                                     time_text::now_rfc3339_like()};
  JIV_TRY(team_names::history_append_locked(team_names, entry));
  return team_names::display(*drawn);
}

void settle_draw(const Json& payload, Json& answer, const std::filesystem::path& team_names) {
  if (!payload.is_object()) return;
  // The mere presence of a plan stops the draw, even when its value is null, whereas slot_probe
  // stops it only when it is true.
  if (payload.contains("plan")) return;
  if (payload.contains("slot_probe") && payload["slot_probe"] == true) return;
  if (!(payload.contains("succession") && payload["succession"] == true)) return;
  if (!(answer.is_object() && answer.contains("outcome") && answer["outcome"] == "succeeded")) return;
  // Optional fields of the wrong type count as absent: no claims root, an empty scope, no
  // proposal, no redraw.
  std::optional<std::filesystem::path> claims_root;
  if (payload.contains("claims_root") && payload["claims_root"].is_string())
    claims_root = payload["claims_root"].get<std::string>();
  const std::string scope =
      payload.contains("scope") && payload["scope"].is_string() ? payload["scope"].get<std::string>() : std::string();
  std::optional<std::string> proposed;
  if (payload.contains("proposed_name") && payload["proposed_name"].is_string() &&
      !text::trim(payload["proposed_name"].get<std::string>(), text::Blanks::Unicode).empty())
    proposed = payload["proposed_name"].get<std::string>();
  const bool redraw = payload.contains("redraw") && payload["redraw"].is_boolean() && payload["redraw"].get<bool>();
  auto result =
      draw_successor_name(team_names, team_names.parent_path() / "registry.json", scope, proposed, redraw, claims_root);
  // A refusal replaces the outcome and adds its text; other keys in the answer stay as they were.
  if (!result) {
    answer["outcome"] = "declined";
    answer["refusal"] = result.error();
    return;
  }
  answer["draw"] = Json{{"name", *result}};
}

}  // namespace jiv::name_draw
