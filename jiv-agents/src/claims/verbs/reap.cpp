/*
 * Command-line flags become a list of claims directories, which are reaped one after another until
 * a shared deadline. Each directory goes through claim_store::reap_in_directory with a witness
 * factory that tells it whether a claim's session still lives, and the per-directory reports are
 * summed into one JSON object. The flags are parsed completely before any directory is touched, so
 * a bad flag deletes nothing. The cargo pass uses the same store call on a fixed set of keys, with
 * a shorter budget and no session witness.
 */
#include "claims/verbs/reap.h"

#include <algorithm>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "claims/verbs/session_witness.h"
#include "claims/store/claim_db.h"
#include "claims/store/claims_root.h"

namespace jiv::claim_verbs {

namespace fs = std::filesystem;
using claims::ClaimRecord;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::uint64_t kDefaultBudgetSecs = 60;
constexpr std::uint64_t kCargoBudgetSecs = 5;
// Far beyond any run, yet a deadline this far ahead still fits the monotonic clock.
constexpr std::uint64_t kLongestBudgetSecs = 100ULL * 366 * 24 * 3600;

// The clamp keeps the addition from overflowing: the longest budget is 3,162,240,000 s, about
// 3.2e18 ns, below the 9.2e18 a signed 64-bit nanosecond count can hold. Zero seconds gives a
// deadline that has passed by the time it is checked.
Clock::time_point deadline_after(std::uint64_t secs) {
  return Clock::now() + std::chrono::seconds(std::min(secs, kLongestBudgetSecs));
}

// A missing or non-integer count reads as 0, so the sums do not depend on every report carrying
// every field.
std::uint64_t count_at(const Json& report, const char* key) {
  auto it = report.find(key);
  return it != report.end() && it->is_number_integer() ? it->get<std::uint64_t>() : 0;
}

// Either directory is left out when it cannot be resolved, so the list may be empty. Both may also
// name the same directory; reap_roots removes the duplicate.
std::vector<fs::path> default_roots() {
  std::vector<fs::path> roots;
  if (auto global = claims_root::global_claims_root()) roots.push_back(*global / ".jiv" / "claims");
  // A key of no global family resolves to the working directory's own claims.
  if (auto local = claims_root::claims_dir("local-probe", std::nullopt)) roots.push_back(*local);
  return roots;
}

}  // namespace

// The factory and the witnesses it makes hold `deferred` by reference, so the counter must outlive
// them all.
claim_store::WitnessFactory reap_witness_factory(std::optional<Clock::time_point> deadline, std::uint64_t& deferred) {
  return [deadline, &deferred](const std::vector<ClaimRecord>& batch) -> std::optional<claims::SessionWitness> {
    // These pointers borrow from `batch` and are used to prime the witness for the whole batch at
    // once.
    std::vector<const ClaimRecord*> refs;
    refs.reserve(batch.size());
    for (const auto& r : batch) refs.push_back(&r);
    auto witness = session_witness_primed_within(refs, deadline).first;
    // The primed witness is captured by value, because the returned function is called after this
    // factory call has ended.
    return claims::SessionWitness([witness, &deferred](const ClaimRecord& rec) {
      auto answer = witness(rec);
      // A session not settled before the deadline is kept as live: the claim stays
      // and the run reports it as deferred rather than decided.
      if (answer.kind == claims::SessionLiveness::Kind::Live && answer.basis == "reap-deadline-kept") ++deferred;
      return answer;
    });
  };
}

Json reap_roots(const std::vector<fs::path>& given, bool apply, const std::optional<std::string>& key,
                std::uint64_t budget_secs) {
  std::vector<fs::path> roots = given.empty() ? default_roots() : given;
  // Sorting puts equal paths side by side, which std::unique needs. Equality is by spelling, so
  // two different spellings of one directory both stay.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  claim_store::rotate_by_clock_seconds(roots);  // runs cut short by the budget start at different roots
  // The deadline is fixed once, so a slow directory uses up time that the later ones would have
  // had.
  const auto deadline = deadline_after(budget_secs);

  std::uint64_t scanned = 0, would_reap = 0, reaped = 0, deferred = 0;
  auto failed = Json::array(), root_errors = Json::array(), listed = Json::array();
  for (const auto& root : roots) listed.push_back(text::utf8_lossy(root.string()));
  for (const auto& root : roots) {
    // A fresh counter for each directory lets its deadline-kept claims be added to that
    // directory's own deferred count before the totals are taken.
    std::uint64_t kept_by_deadline = 0;
    auto factory = reap_witness_factory(deadline, kept_by_deadline);
    auto report = claim_store::reap_in_directory(root, apply, factory, factory,
                                                 key ? std::optional<std::string_view>(*key) : std::nullopt, deadline);
    if (!report) {
      // One unreadable directory is noted with its path and the loop goes on, so the others are
      // still reaped.
      root_errors.push_back(text::utf8_lossy(root.string()) + ": " + report.error());
      continue;
    }
    (*report)["deferred"] = count_at(*report, "deferred") + kept_by_deadline;
    scanned += count_at(*report, "scanned");
    would_reap += count_at(*report, "would_reap");
    reaped += count_at(*report, "reaped");
    deferred += count_at(*report, "deferred");
    if (auto it = report->find("reap_failed"); it != report->end() && it->is_array())
      for (const auto& entry : *it) failed.push_back(entry);
  }

  // The keys are printed in the order they are inserted here, since the JSON type keeps insertion
  // order.
  Json out;
  out["apply"] = apply;
  out["scanned"] = scanned;
  out["would_reap"] = would_reap;
  out["reaped"] = reaped;
  out["deferred"] = deferred;
  out["reap_failed"] = std::move(failed);
  out["root_errors"] = std::move(root_errors);
  out["roots"] = std::move(listed);
  return out;
}

int run_claim_reap(std::span<const std::string> args) { return run_claim_reap(args, std_streams::out(), std_streams::err()); }

// The word after a value flag is taken as its value whatever it looks like: "--key --apply" looks
// for the key "--apply" and leaves deletion off. A repeated --key or --budget-secs replaces the
// earlier one, while directories accumulate.
int run_claim_reap(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  bool apply = false;
  std::optional<std::string> key;
  std::vector<fs::path> roots;
  std::uint64_t budget = kDefaultBudgetSecs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool has_value = i + 1 < args.size();
    if (word == "--apply") {
      apply = true;
    } else if (word == "--json" || word == "-J") {
      // The report is JSON in any case.
    } else if (word == "--key" || word == "--root" || word == "--claims-dir") {
      if (!has_value) return 2;
      const std::string& value = args[++i];
      if (word == "--key")
        key = value;
      else if (word == "--root")
        roots.push_back(fs::path(value) / ".jiv" / "claims");
      else
        roots.emplace_back(value);
    } else if (word == "--budget-secs") {
      // The index moves on only after the value has parsed; "7s", "-7" and a missing word all end
      // in the same message.
      auto secs = has_value ? text::parse_decimal<std::uint64_t>(args[i + 1]) : std::nullopt;
      if (!secs) {
        err << "jiv-agents: claim reap: --budget-secs requires whole seconds\n";
        return 2;
      }
      budget = *secs;
      ++i;
    } else {
      err << "jiv-agents: claim reap: unknown flag " << word << "\n";
      return 2;
    }
  }
  auto report = reap_roots(roots, apply, key, budget);
  out << json_text::compact_dumps(report, false) << "\n";
  // Only directories that could not be processed change the exit code; single claims that failed
  // to be deleted are listed under reap_failed and still give 0.
  return report["root_errors"].empty() ? 0 : 1;
}

std::uint64_t reap_dead_cargo_claims() {
  auto dir = claims_root::claims_dir("build:cargo", std::nullopt);
  if (!dir) return 0;
  const auto deadline = deadline_after(kCargoBudgetSecs);
  std::vector<std::string> keys = {"build:cargo", "build:cargo:1", "build:cargo:2"};
  // If the run claims cannot be listed, the fixed slot keys are still tried.
  if (auto runs = claim_store::rows_in(*dir, "test:cargo-run:"))
    for (const auto& r : *runs) keys.push_back(r.key);
  // No session witness: a cargo run's claim stands or falls with its process and its expiry.
  const claim_store::WitnessFactory none = [](const std::vector<ClaimRecord>&) {
    return std::optional<claims::SessionWitness>();
  };
  std::uint64_t freed = 0;
  // Each key gets its own pass under the common deadline, and a pass that fails adds nothing to
  // the count.
  for (const auto& key : keys)
    if (auto report = claim_store::reap_in_directory(*dir, true, none, none, key, deadline))
      freed += count_at(*report, "reaped");
  return freed;
}

}  // namespace jiv::claim_verbs
