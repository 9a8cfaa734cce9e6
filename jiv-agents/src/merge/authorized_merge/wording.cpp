/*
 * Turns readings from GitHub, git, the journal and the backlog into the fixed verdicts, blocker
 * words and reasons that a merge decision reports. Most functions only map their arguments to a
 * value, testing cases in a fixed order where the first match wins. Two read stores instead: one
 * scans backlog rows for a PR number, the other walks the review journal line by line and filters
 * its rows by reviewer and by the local git head. An unreadable overlap blocks, a missing review
 * count is unknown, and an unreadable backlog yields no row.
 */
#include "merge/authorized_merge/wording.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "board/scope/scope.h"
#include "graph/api/typed_api.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::authorized_merge {

using json_text::Json;

namespace {

// A missing key, a string, a float such as 2.0 and an unsigned value above INT64_MAX all read as
// 0, so a malformed count cannot satisfy the positive tests in ci_blocker_word. The range test
// must precede the signed read, which would otherwise wrap.
std::int64_t int_or_zero(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

GateVerdict ci_base_verdict(std::uint64_t behind, const std::optional<std::vector<std::string>>& overlap) {
  // Checked before the overlap, because an unreadable overlap does not matter when the base has
  // nothing newer.
  if (behind == 0) return GateVerdict::pass();
  if (!overlap)
    return GateVerdict::block(
        fmt::format("ci_base_stale: PR is {} behind its base and the file overlap is unreadable", behind));
  if (overlap->empty()) return GateVerdict::pass();
  // The min keeps the end iterator inside a shorter list: four shared paths give the first three,
  // a single one gives just itself.
  std::vector<std::string> first(overlap->begin(), overlap->begin() + std::min<std::size_t>(3, overlap->size()));
  return GateVerdict::block(fmt::format(
      "ci_base_stale: PR is {} behind its base and the newer commits touch files it changes ({})", behind,
      fmt::join(first, ", ")));
}

std::string ci_blocker_word(std::string_view state, const Json* counts) {
  if (state != "red") return "ci_" + std::string(state);
  if (counts && counts->is_object()) {
    const auto unsettled = int_or_zero(*counts, "unsettled_fail"), fail = int_or_zero(*counts, "fail"),
               statuses = int_or_zero(*counts, "fail_statuses");
    // Every failure a cancelled run: a re-trigger, not a fix, is what it needs.
    if (unsettled > 0 && unsettled == fail) return "ci_cancelled_retrigger";
    // Reached only when the cancelled-run test did not match. Counts of unsettled_fail 2, fail 2
    // and fail_statuses 2 give the retrigger word, 1, 2 and 2 give commit_status_red, and a mix
    // such as 1, 3 and 2 falls through to ci_red.
    if (statuses > 0 && statuses == fail) return "commit_status_red";
  }
  return "ci_red";
}

std::string main_red_reason(std::string_view workflow, std::string_view sha, std::string_view repair) {
  // substr clamps to the length, so a sha shorter than eight characters is printed whole.
  return fmt::format("main is red: {} failed at {}; merges hold while main's latest settled run is red. {}", workflow,
                     sha.substr(0, 8), repair);
}

std::optional<Blocker> optional_reviews_blocker(std::optional<std::int64_t> count) {
  if (!count)
    return Blocker::unknown("optional_reviews_unknown",
                            "optional review findings unreadable; refusing to assume none unresolved");
  // Only an exact 0 clears the blocker; a negative count falls through to held.
  if (*count == 0) return std::nullopt;
  return Blocker::held("optional_reviews_unresolved", "optional review findings unresolved");
}

bool checkout_refused(std::string_view output) {
  const std::string lower = text::unicode_lower(output);
  return contains(lower, "is already used by worktree") || contains(lower, "already checked out");
}

Outcome classify_failure(std::string_view effect, std::string_view strategy, std::string_view output) {
  const std::string lower = text::unicode_lower(output);
  using K = Outcome::Kind;
  // The order of these tests is part of the result, since one output can hold several phrases.
  // Text naming both the rate limit and a protected branch must come out as held, the one kind
  // here that asks for a wait.
  if (contains(lower, "secondary rate limit"))
    return Outcome::of(K::held, fmt::format("GitHub secondary rate limit; wait out the backoff, then retry the {}: {}",
                                            effect, first_line(output)));
  if (contains(lower, "jiv/review-coverage"))
    return Outcome::of(K::failed,
                       "jiv/review-coverage is still required after its success status was published; GitHub may "
                       "not have observed the update yet - retry the merge");
  if (contains(lower, "not mergeable")) return Outcome::of(K::failed, "not mergeable (conflicts or base changed)");
  if (contains(lower, "protected")) return Outcome::of(K::failed, "branch protected");
  if (contains(lower, "required review")) return Outcome::of(K::failed, "required review pending");
  return Outcome::of(K::failed, fmt::format("gh {} with --{} failed (check the repo allows that merge method): {}",
                                            effect, strategy, first_line(output)));
}

std::optional<Json> pr_bound_entry(std::uint64_t pr) {
  auto rows = backlog::api::rows(org_board::scope::graph_json_path());
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto it = row.find("pr_number");
    if (it == row.end() || !it->is_number_integer()) continue;
    // Skipped before the signed read below, which would wrap such a value; a pr above INT64_MAX
    // therefore matches no row.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    const auto n = it->get<std::int64_t>();
    // The sign test guards the cast: -1 read as unsigned would equal a pr of 18446744073709551615.
    if (n >= 0 && static_cast<std::uint64_t>(n) == pr) return row;
  }
  return std::nullopt;
}

// Every local agent can journal review attestations, so a review counts only
// when it is not the PR author's own: a bot's or a human's review on GitHub
// that is not the author's approval, or a local attestation whose attesting
// session is proven to differ from a known author session. A row whose author
// cannot be told, or whose reviews are all the author's, covers nothing.
bool reviewed_beside_the_author(const Json& data) {
  const auto author = data.find("author_session_id");
  const bool author_known = author != data.end() && author->is_string() && !author->get_ref<const std::string&>().empty();
  const auto verdicts = data.find("verdicts");
  if (verdicts == data.end() || !verdicts->is_array()) return false;
  for (const auto& v : *verdicts) {
    if (!v.is_object() || v.value("verdict", Json()) != Json("reviewed")) continue;
    // Tested before the producer, so a GitHub review that is the author's own approval cannot
    // count. An absent key reads as null and does not exclude the entry.
    if (v.value("author_approval", Json()) == Json(true)) continue;
    const Json producer = v.value("producer", Json());
    if (producer == Json("github_app")) return true;
    if (producer == Json("local_attestation") && author_known &&
        v.value("attestation_origin", Json()) == Json("other_session"))
      return true;
  }
  return false;
}


// Accepted rows overwrite one another, so the last one in the journal wins. When git gives a head,
// rows for other heads are ignored; when it does not, the last accepted row decides whatever its
// head.
std::optional<std::string> covered_head_from_event(const std::filesystem::path& cwd) {
  const std::string journal = event_store::journal_text(paths::events_path(cwd), {"review_coverage"});
  std::optional<std::string> local;
  {
    bounded_cmd::Command cmd("git", {"rev-parse", "HEAD"});
    cmd.cwd = cwd;
    // A git that hangs is a head that cannot be read: the journal then decides alone.
    auto run = bounded_cmd::output_with_timeout(std::move(cmd), kLocalHeadSecs);
    if (run && !run->timed_out && run->success())
      local = std::string(text::trim(text::utf8_lossy(run->out), text::Blanks::Unicode));
  }
  std::string taken;
  std::string_view rest = journal;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto doc = json_text::parse(line);
    if (!doc || !doc->is_object()) continue;
    if (doc->value("type", Json()) != Json("review_coverage")) continue;
    const auto coverage = doc->value(Json::json_pointer("/data/coverage"), Json());
    const auto reviewed = doc->value(Json::json_pointer("/data/reviewed_count"), Json());
    if (coverage != Json("covered") || !reviewed.is_number_integer()) continue;
    // The value is read by its own signedness, so a huge unsigned count is not taken for a
    // negative one.
    if (!(reviewed.is_number_unsigned() ? reviewed.get<std::uint64_t>() > 0 : reviewed.get<std::int64_t>() > 0))
      continue;
    // The key is known to exist here, because the coverage value was found beneath it; the lookup
    // does not insert anything.
    if (!reviewed_beside_the_author((*doc)["data"])) continue;
    const auto head = doc->value(Json::json_pointer("/data/head_sha"), Json());
    const std::string h = head.is_string() ? head.get<std::string>() : std::string();
    if (!local || h == *local) taken = h;
  }
  if (taken.empty()) return std::nullopt;
  return taken;
}

}  // namespace jiv::authorized_merge
