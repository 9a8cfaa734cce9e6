/*
 * Builds the list of pull requests that may be merged now, in two passes. The first walks the
 * graph rows, picks the candidates, asks verdict_for_pr about those with a usable URL and root,
 * and queues the granted ones in rotated order. The second, in queue_op, looks up the manifest
 * bound to each queued node, drops the entries it refuses or cannot settle, and moves their
 * counts. Claims, roots and settings come in as functions, so the first pass can run without a
 * real repository; roots and settings are remembered for the length of one walk.
 */
#include "merge/grants/grant_queue.h"

#include <algorithm>
#include <map>

#include "base/text/text.h"
#include "home/paths/paths.h"
#include "merge/grants/bound_manifest.h"
#include "merge/grants/git_budget.h"

namespace jiv::merge_grant {

using json_text::Json;

namespace {

// The pointer leads into the row itself, so it is valid only while the row is alive and unchanged.
const std::string* text_at(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool text_is(const Json& row, const char* key, std::initializer_list<std::string_view> words) {
  const std::string* t = text_at(row, key);
  return t && std::find(words.begin(), words.end(), *t) != words.end();
}

// Takes integers only: 9.0 gives none, and so does a number above INT64_MAX, which does not fit
// the result. A negative number passes, but verdict_for_pr then finds no node for it.
std::optional<std::int64_t> pr_number_of(const Json& row) {
  auto it = row.find("pr_number");
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// Asks only whether a non-null grant exists. A malformed or refused one still makes the node a
// candidate, so it shows up in the counts instead of vanishing.
bool carries_grant(const Json& row) {
  auto sessions = row.find("sessions");
  if (sessions == row.end() || !sessions->is_array()) return false;
  return std::any_of(sessions->begin(), sessions->end(), [](const Json& s) {
    if (!s.is_object()) return false;
    const std::string* phase = text_at(s, "phase");
    auto g = s.find("merge_grant");
    return phase && *phase == "execute" && g != s.end() && !g->is_null();
  });
}

std::int64_t count_of(const Json& verdicts, const char* state) {
  auto it = verdicts.find(state);
  return it != verdicts.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

std::optional<std::string> repo_slug_from_pr_url(std::string_view url) {
  // find gives npos when the mark is absent, and substr then keeps the whole text.
  url = url.substr(0, url.find('?'));
  url = url.substr(0, url.find('#'));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const auto at = url.rfind("/pull/");
  if (at == std::string_view::npos) return std::nullopt;
  // What follows "/pull/" must parse as a number to its end, so ".../pull/12/files" gives none; a
  // leading sign is accepted.
  if (!text::parse_decimal<std::int64_t>(url.substr(at + 6), {.plus = true, .minus = true})) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = url.substr(0, at);
  // Empty pieces are skipped: "web//o//r" gives web, o and r, and the last two make "o/r".
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto piece = rest.substr(0, slash);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (pieces.size() < 2) return std::nullopt;
  return std::string(pieces[pieces.size() - 2]) + "/" + std::string(pieces.back());
}

Json queue_from_entries(const std::vector<Json>& rows, const std::function<claims::ClaimState(std::string_view)>& claim_of,
                        const std::function<std::optional<std::filesystem::path>(const Json&)>& root_of,
                        const std::function<LiveConfig(const std::filesystem::path&)>& config_of, std::uint64_t rotate,
                        const Witness& witness) {
  std::map<std::string, std::int64_t> counts{{"granted", 0}, {"held", 0}, {"refused", 0}, {"absent", 0}, {"unknown", 0}};
  // Keyed by the cwd text. A failed lookup is remembered as well, so a directory without a root is
  // tried once per walk.
  std::map<std::string, std::optional<std::filesystem::path>> roots;
  std::map<std::filesystem::path, LiveConfig> configs;
  std::uint64_t candidates = 0;
  Json queue = Json::array();
  for (const auto& row : rows) {
    if (!row.is_object() || text_is(row, "status", {"done", "superseded"})) continue;
    const auto pr = pr_number_of(row);
    if (!pr || text_is(row, "merge_status", {"merged", "closed"}) || !carries_grant(row)) continue;
    ++candidates;
    const std::string* url = text_at(row, "pr_url");
    const auto slug = url ? repo_slug_from_pr_url(*url) : std::nullopt;
    // Without a slug the PR could match a node of another repository on its number alone. The
    // budget is asked again for each row, so candidates reached after it is used up count as
    // unknown.
    if (!slug || git_budget_s() == 0) {
      ++counts["unknown"];
      continue;
    }
    const std::string cwd = text_at(row, "cwd") ? *text_at(row, "cwd") : std::string();
    auto cached = roots.find(cwd);
    if (cached == roots.end()) cached = roots.emplace(cwd, root_of(row)).first;
    if (!cached->second) {
      ++counts["unknown"];
      continue;
    }
    const std::filesystem::path root = *cached->second;
    // All rows go in, not just this one, so that two nodes carrying the same PR are found
    // ambiguous and neither is queued. The settings are read only if the verdict gets as far as
    // asking for them.
    const Verdict v = verdict_for_pr(
        rows, *pr, slug, claim_of,
        [&] {
          auto c = configs.find(root);
          if (c == configs.end()) c = configs.emplace(root, config_of(root)).first;
          return c->second;
        },
        witness);
    ++counts[v.state];
    if (v.state != "granted") continue;
    Json entry = Json::object();
    entry["node_id"] = v.node_id ? Json(*v.node_id) : Json(nullptr);
    entry["pr"] = *pr;
    entry["repo_slug"] = *slug;
    entry["cwd"] = text::utf8_lossy(root.native());
    Json grant = Json::object();
    // The approved flag is not copied, as only approved grants get here.
    for (const char* key : {"source", "recorded_by", "recorded_at"})
      grant[key] = v.grant && v.grant->contains(key) ? v.grant->at(key) : Json(nullptr);
    entry["grant"] = std::move(grant);
    queue.push_back(std::move(entry));
  }
  // An empty queue must skip this, because the remainder by its size would divide by zero. With 3
  // entries a rotate of 4 moves 1 place, so callers may count up without knowing the length.
  if (!queue.empty()) {
    auto& items = queue.get_ref<Json::array_t&>();
    std::rotate(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(rotate % items.size()), items.end());
  }
  Json doc = Json::object();
  doc["candidates"] = candidates;
  Json verdicts = Json::object();
  // Written in this fixed order, since the map would give them alphabetically. A state added to
  // verdict_for_pr has to be added here too, or it is counted but not shown.
  for (const char* state : {"granted", "held", "refused", "absent", "unknown"}) verdicts[state] = counts[state];
  doc["verdicts"] = std::move(verdicts);
  doc["queue"] = std::move(queue);
  return doc;
}

Json queue_op(const Result<std::vector<Json>, std::string>& rows, std::uint64_t rotate,
              std::chrono::steady_clock::time_point start) {
  const auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  // No counts and no queue are given here, so a failed read cannot pass for an empty queue.
  if (!rows) {
    Json doc = Json::object();
    doc["error"] = "graph unreadable: " + rows.error();
    doc["elapsed_ms"] = elapsed();
    return doc;
  }
  Json doc = queue_from_entries(
      *rows, node_claim,
      [](const Json& row) -> std::optional<std::filesystem::path> {
        const std::string* cwd = text_at(row, "cwd");
        if (!cwd) return std::nullopt;
        return paths::canonical_repo_root(*cwd);
      },
      live_config, rotate, journal_witness());
  std::int64_t refused_by_manifest = 0, unreadable_manifest = 0;
  Json kept = Json::array();
  // This runs after the rotation, so rotate counts places among all granted entries, including
  // those dropped here. With rotate 1, 21, 22, 23 becomes 22, 23, 21, and a refusal of 22 leaves
  // 23, 21.
  for (auto& entry : doc["queue"]) {
    const std::string cwd = text_at(entry, "cwd") ? *text_at(entry, "cwd") : std::string();
    const std::string node = text_at(entry, "node_id") ? *text_at(entry, "node_id") : std::string();
    const BoundPosture posture = bound_fold(cwd, node);
    switch (posture.kind) {
      // Moving leaves a hollow entry in the old array, which is replaced as a whole below.
      case BoundPosture::Kind::Unbound: kept.push_back(std::move(entry)); break;
      case BoundPosture::Kind::Approves:
        write_provenance(entry, posture.manifest);
        kept.push_back(std::move(entry));
        break;
      case BoundPosture::Kind::Refuses: ++refused_by_manifest; break;
      case BoundPosture::Kind::UnreadableOrAmbiguous: ++unreadable_manifest; break;
    }
  }
  doc["queue"] = std::move(kept);
  Json& verdicts = doc["verdicts"];
  // A drop only moves a count, so the sum still equals candidates: 3 granted and 1 refused become
  // 2 and 2 after one refusal.
  verdicts["granted"] = count_of(verdicts, "granted") - refused_by_manifest - unreadable_manifest;
  verdicts["refused"] = count_of(verdicts, "refused") + refused_by_manifest;
  verdicts["unknown"] = count_of(verdicts, "unknown") + unreadable_manifest;
  doc["elapsed_ms"] = elapsed();
  return doc;
}

}  // namespace jiv::merge_grant
