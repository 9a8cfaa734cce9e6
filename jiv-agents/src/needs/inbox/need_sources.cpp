/*
 * Gathers the needs from several sources into one list and then decides which still stand. The
 * journals and the ledger go through the fold first; carve-outs, stale claims and refused workers
 * are appended after it in that order. The builders that take their rows and clock as arguments
 * hold the rules, while the collector and the claim scan do the reading. The live pass has to run
 * last, since it overwrites the flag on the whole list.
 */
#include "needs/inbox/need_sources.h"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"
#include "claims/store/classify.h"
#include "claims/store/lease.h"
#include "claims/store/probes.h"
#include "claims/verbs/session_witness.h"
#include "daemon/context/registry_access.h"
#include "daemon/list_rows/list_rows.h"
#include "evidence/truth_probe/truth_probe.h"
#include "home/paths/paths.h"
#include "journal/event_rows/event_rows.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "needs/held/held.h"
#include "needs/inbox/args.h"
#include "needs/inbox/fold.h"
#include "os/safe_read/safe_read.h"
#include "registry/row/registry_doc.h"

namespace jiv::needs {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The same week in two units: carve-out times are compared in seconds, claim times in
// milliseconds.
constexpr std::uint64_t kWeekSecs = 604800;
constexpr std::int64_t kWeekMs = 604800000;

// A failed read becomes an empty string, so the caller sees a source without rows and goes on.
std::string text_file(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kStoreDocCap);
  return text ? std::move(*text) : std::string();
}

// Every stored event of each journal, the journal imported into its store first.
std::string journal_lines(const std::vector<fs::path>& journals) {
  std::string out;
  for (const auto& journal : journals) {
    // A journal that fails to import or to be queried is skipped alone; the others still reach the
    // fold.
    if (!event_store::import_all(journal)) continue;
    auto rows = event_store::query_events(journal, event_store::EventQuery::of_types({}));
    if (!rows) continue;
    for (const auto& line : event_rows::event_lines_of(*rows)) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

// These kinds stand whatever the claims say, even without a node. A new kind left out of this list
// is live only through its node's claim.
bool always_live(std::string_view kind) {
  return kind == "stale_claims" || kind == "mail_question" || kind == "carveout_stale" ||
         kind == "worker_refused" || kind == "operator_question" || kind == "mail_delivery_miss";
}

}  // namespace

// Walks the text line by line, counting the rows with a readable time and remembering the
// earliest. Lines that are blank, not JSON objects or without a usable ts are passed over. The
// count covers young rows too: ages of 8, 3 and 10 days give 3 rows, oldest 10d.
std::optional<NeedItem> carveout_age_item(std::string_view text, std::uint64_t now) {
  std::size_t counted = 0;
  std::optional<std::pair<std::uint64_t, std::string>> oldest;
  std::size_t start = 0;
  // The bound is inclusive, and the last line sets start to size + 1 to end the loop. For "a\n"
  // the second round starts at 2, sees an empty line and moves start to 3.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line, text::Blanks::Unicode);
    if (line.empty()) continue;
    auto row = json_text::parse(line);
    if (!row || !row->is_object()) continue;
    auto ts = row->find("ts");
    if (ts == row->end() || !ts->is_string()) continue;
    auto secs = row_seconds(ts->get_ref<const std::string&>());
    if (!secs) continue;
    // A backfill row is neither counted nor able to become the oldest.
    if (auto kind = row->find("kind"); kind != row->end() && kind->is_string() && *kind == "backfill") continue;
    ++counted;
    // On a tie the earlier row stays the oldest.
    if (!oldest || *secs < oldest->first) oldest = {*secs, ts->get<std::string>()};
  }
  if (!oldest) return std::nullopt;
  // Both values are unsigned, so a row dated after now would wrap to a huge age; it is clamped to
  // 0 instead.
  const std::uint64_t age = now > oldest->first ? now - oldest->first : 0;
  if (age < kWeekSecs) return std::nullopt;
  NeedItem item;
  item.kind = "carveout_stale";
  item.session_id = "carveouts";
  item.ts = oldest->second;
  item.evidence = fmt::format("{} unharvested carve-out(s), oldest {}d - jiv backlog retro sweep-carveouts --apply",
                              counted, age / 86400);
  return item;
}

// Only claims in state Stale are counted and compared; an older claim in another state changes
// neither the count nor the age. The week applies to the oldest alone, so once it is reached the
// count includes younger stale claims.
std::optional<NeedItem> stale_claim_item(const std::vector<ClaimAge>& ages, std::int64_t now_ms) {
  const ClaimAge* oldest = nullptr;
  std::size_t count = 0;
  for (const auto& a : ages) {
    if (a.state != claims::ClaimState::Stale) continue;
    ++count;
    // The strict comparison keeps the first claim on a tie. The pointer refers into ages, which is
    // not changed while it is in use.
    if (!oldest || a.acquired_at < oldest->acquired_at) oldest = &a;
  }
  if (!oldest) return std::nullopt;
  // The subtraction is signed, so a claim acquired after now gets a negative age and yields no
  // item.
  const std::int64_t age = now_ms - oldest->acquired_at;
  if (age < kWeekMs) return std::nullopt;
  NeedItem item;
  item.kind = "stale_claims";
  item.session_id = "claims";
  // A time before 1970 cannot be cast to unsigned seconds, so ts then stays empty while the
  // evidence is still written.
  if (oldest->acquired_at >= 0)
    item.ts = time_text::rfc3339_like_from_secs(static_cast<std::uint64_t>(oldest->acquired_at / 1000));
  item.evidence = fmt::format("{} stale claim(s), oldest {}d ({}, holder {})", count, age / 86400000, oldest->key,
                              oldest->holder);
  return item;
}

// Reads the claim rows, keeps the two wanted key prefixes, and classifies each kept row using a
// process probe and a session witness. The result follows the order of the rows read.
std::vector<ClaimAge> scan_claim_ages() {
  auto base = claims_root::global_claims_root();
  if (!base) return {};
  const fs::path dir = *base / ".jiv" / "claims";
  auto rows = claim_store::rows_in(dir, std::nullopt);
  // A directory that cannot be read is reported on stderr and gives an empty list, so the listing
  // itself goes on.
  if (!rows) {
    std::string line = fmt::format("claim ages {}: {}\n", dir.string(), rows.error());
    std::fwrite(line.data(), 1, line.size(), stderr);
    return {};
  }
  // Filtering comes before the witness is primed, so it is primed for the kept claims only.
  std::vector<claims::ClaimRecord> kept;
  for (auto& r : *rows)
    if (r.key.starts_with("node:") || r.key.starts_with("dispatch:")) kept.push_back(std::move(r));
  auto [witness, last] = claim_verbs::session_witness_primed_for(kept);
  // The classifier takes the witness by pointer, so this object has to outlive the loop.
  const claims::SessionWitness as_store_witness = witness;
  const claims::ProcessProbe probe = [](std::int64_t pid) { return claims::probe_pid(pid); };
  std::vector<ClaimAge> out;
  out.reserve(kept.size());
  for (const auto& r : kept) {
    auto state = claims_classify::classify_with_basis_and_exclusivity(r, std::nullopt, probe,
                                                                      claims_classify::Exclusivity::Unknown,
                                                                      &as_store_witness)
                     .first;
    out.push_back(ClaimAge{r.key, r.holder, r.acquired_at, state});
  }
  return out;
}

// Works in two passes: the first collects distinct handles in row order for a single call to ask,
// the second looks up the answer for each row. Rows that share a handle therefore share one answer
// but still get an item each.
std::vector<NeedItem> refused_worker_items_with(const std::vector<state::RegistryEntry>& rows, const TruthAsk& ask,
                                                const std::string& now_ts) {
  std::vector<std::string> handles;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    std::string h = daemon::list_rows::registry_truth_handle(row);
    // The set takes a copy of the handle, which leaves h free to be moved into the list.
    if (seen.insert(h).second) handles.push_back(std::move(h));
  }
  // No rows, no question to ask.
  const truth_probe::ProbeResult answer = handles.empty() ? truth_probe::ProbeResult{} : ask(handles);
  std::vector<NeedItem> out;
  for (const auto& row : rows) {
    auto it = answer.truth.find(daemon::list_rows::registry_truth_handle(row));
    // A handle missing from the answer becomes a null pointer, and progress_from_truth still
    // decides that row, along with whether the answer was truncated.
    const truth_probe::TruthProbe* truth = it == answer.truth.end() ? nullptr : &it->second;
    auto progress = daemon::list_rows::progress_from_truth(truth, answer.truncated, daemon::effective_harness(row),
                                                           row.route_settings_path);
    if (progress.first != "refused") continue;
    // The text stands unless the truth holds an object whose model is a string, so a refusal
    // without an observed model can still be worded.
    std::string model = "unknown model";
    if (truth && truth->observed_model.is_object())
      if (auto m = truth->observed_model.find("model"); m != truth->observed_model.end() && m->is_string())
        model = m->get<std::string>();
    NeedItem item;
    item.kind = "worker_refused";
    item.session_id = row.harness_session_id ? *row.harness_session_id : row.name;
    item.name = row.name;
    item.title = fmt::format("{} refused: answering as {}", row.name, model);
    item.ts = now_ts;
    item.evidence = fmt::format("{} is alive and reachable but answering as {}, not a claude model", row.name, model);
    out.push_back(std::move(item));
  }
  return out;
}

// The branches are tried in order: kind first, then missing node, then the claim. The lookup is
// thus made only for items that need it, once per item even when nodes repeat.
void apply_live(std::vector<NeedItem>& items, const std::function<claims::ClaimState(const std::string& key)>& claim_state) {
  for (auto& item : items) {
    if (always_live(item.kind)) {
      item.live = true;
    } else if (!item.node) {
      item.live = false;
    } else {
      auto s = claim_state("node:" + *item.node);
      item.live = s == claims::ClaimState::Live || s == claims::ClaimState::Suspect;
    }
  }
}

std::vector<NeedItem> collect_needs_items(const fs::path& home, const std::vector<fs::path>& journals,
                                          const fs::path& ledger, std::uint64_t since, std::uint64_t fires_floor,
                                          const fs::path& cwd) {
  std::vector<NeedItem> items = fold(journal_lines(journals), text_file(ledger), since, fires_floor);

  auto root = paths::canonical_repo_root(cwd);
  const fs::path carveouts = (root ? *root : fs::path()) / ".jiv" / "carveouts.jsonl";
  if (auto item = carveout_age_item(text_file(carveouts), now_secs())) items.push_back(std::move(*item));

  if (claims_root::global_claims_root()) {
    const std::int64_t now_ms = static_cast<std::int64_t>(time_text::now_epoch_ms());
    if (auto item = stale_claim_item(scan_claim_ages(), now_ms)) items.push_back(std::move(*item));
  }

  // A registry that does not load skips this step and keeps the items gathered so far.
  if (auto registry = daemon::load_registry_asserted(home / "registry.json")) {
    auto refused = refused_worker_items_with(
        registry->agents,
        [](const std::vector<std::string>& handles) {
          return truth_probe::family1_truth_probe_many_measured_within(handles, std::nullopt);
        },
        time_text::now_rfc3339_like());
    for (auto& item : refused) items.push_back(std::move(item));
  }

  // Runs after the last append, because items added later would keep the default of false.
  apply_live(items, [](const std::string& key) { return claims::status(key, std::nullopt).first; });
  return items;
}

}  // namespace jiv::needs
