/*
 * Answers a pull request's status from JSON rows on disk, and computes and stores a new row when
 * none will do. cached_status goes from cheap to costly: the newest fresh row, a degraded row
 * during a backoff, a read of the head, the row of the exact key, then the key's file lock and
 * live_through. The head, its state and the hold verdict go into the key, so a change in them
 * calls for another row. Processes meet only in the cache directory and the budget ledger, and
 * those that miss on one key together take turns at its lock.
 */
#include "pr_status/door/status_cache.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "github/facts/cache_key.h"
#include "github/facts/gh_probe.h"
#include "os/atomic_file/atomic_file.h"
#include "os/file_lock/file_lock.h"
#include "pr_status/compose/notes.h"
#include "pr_status/core/seams.h"
#include "pr_status/core/status_payload.h"
#include "pr_status/door/door.h"
#include "pr_status/door/run_door.h"
#include "pr_status/rows/rows.h"
#include "pr_watch/gh_budget/gh_budget.h"

namespace jiv::pr_status::cache {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The computation under a key's lock is bounded by its children's bounds, so a
// waiter is released when the holder finishes or dies (flock dies with it).
constexpr std::chrono::hours kLockWait{24};

// Wall-clock seconds, because a row's ts is compared by other processes and later runs, where a
// steady clock would mean nothing. A clock set before 1970 gives 0 instead of a negative age base.
double now_s() {
  const double s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s > 0 ? s : 0;
}

/// The checks reader the merge preview of PR `pr`'s status walks with: the
/// status door's, except for `pr` itself, whose read is the one under way (a
/// nested read would wait on its own key's lock); its checks stay unknown.
probe_set::ChecksReader checks_beside(std::uint64_t pr) {
  return [pr](const fs::path& cwd, std::uint64_t other) {
    if (other == pr) return authorized_merge::ChecksRead{};
    return status_checks(cwd, other);
  };
}

StatusAnswer answer_of(compose::ComposedStatus status, std::uint64_t calls) {
  return {std::move(status.value), status.code, std::move(status.notes), calls};
}

// Used when no row can be named or placed. It takes no lock, writes no row and has no earlier
// output to hand on, so each call pays the full gh cost.
StatusAnswer uncached(const fs::path& cwd, std::uint64_t pr, const std::string& slug) {
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  auto status = status_payload(probe, cwd, pr, Json(), slug, std::nullopt, std::nullopt, checks_beside(pr));
  return answer_of(std::move(status), probe.calls());
}

// A missing row and a row that serve refuses both give nullopt, so callers simply fall through to
// their next step.
std::optional<StatusAnswer> served(const std::optional<Json>& row, bool degrade, double now) {
  if (!row) return std::nullopt;
  auto s = serve(*row, degrade, now);
  if (!s) return std::nullopt;
  return into_answer(*s);
}

/// Whether the row describes the known head (any row does without one).
bool matches(const Json& row, const std::optional<std::string>& known) {
  if (!known) return true;
  if (!row.is_object()) return false;
  const Json* head = nullptr;
  if (auto out = row.find("output"); out != row.end() && out->is_object())
    if (auto h = out->find("head"); h != out->end()) head = &*h;
  // A row whose output has no string head never matches a known head.
  return head && head->is_string() && head->get<std::string>() == *known;
}

// A non-object, a missing key and a non-string value all give "", so callers need to test for
// emptiness alone.
std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// cached_status passes a non-empty key only while it holds that key's lock.
StatusAnswer live_through(const fs::path& cwd, std::uint64_t pr, const std::optional<Json>& prior,
                          const std::string& slug, const fs::path& dir, const std::string& key,
                          const std::optional<Json>& pulls, std::optional<gate_probes::HoldVerdict> hold) {
  pr_status_facts::RealGhProbe real;
  pr_status_facts::CountingProbe probe(real);
  auto status = status_payload(probe, cwd, pr, prior.value_or(Json()), slug, pulls, std::move(hold), checks_beside(pr));
  StatusAnswer answer = answer_of(std::move(status), 0);
  answer.gh_calls = probe.calls();
  // contains comes before the lookup because operator[] on a non-const Json would insert a null
  // member into the answer.
  const bool secondary = answer.code == 4 && answer.value.is_object() &&
                         answer.value.contains("rate_limit_class") && answer.value["rate_limit_class"] == "secondary";
  if (secondary) {
    // One refusal starts a backoff for every program of the machine.
    (void)gh_budget::record_refusal(gh_budget::ledger_path(), gh_budget::now_ms());
    // Leaving before the write also leaves the older rows in place, where a backoff can still
    // serve them degraded.
    return answer;
  }
  if (key.empty() || !answer.value.is_object()) return answer;
  Json row = Json::object();
  // Stamped after the computation, so a row's age counts from the end of the GitHub reads and not
  // from their start.
  row["ts"] = now_s();
  row["exit"] = answer.code;
  row["output"] = answer.value;
  // The first lookups of cached_status read rows without a lock, so the file has to appear whole.
  const fs::path target = dir / (key + ".json");
  // A failed write costs only a later recomputation; the answer stands.
  if (!atomic_file::write_file_atomic(target, row.dump(), 0666)) return answer;
  const std::string prefix_pr = std::to_string(pr);
  // Pruning waits for a successful write: a failed one keeps the older rows for a degraded answer.
  // Removal errors are dropped, as another process may have deleted the same file first.
  for (const auto& path : rows_newest_first(dir, rows::flat_slug(slug), prefix_pr))
    if (path.stem().string() != key) {
      std::error_code ec;
      fs::remove(path, ec);
    }
  return answer;
}

// With refresh every lookup that could answer from a row is skipped, the degraded ones included.
// Once the head is known, a refresh still takes the lock and hands the old output on as prior.
StatusAnswer cached_status(const std::string& cwd_text, std::optional<std::uint64_t> pr, bool refresh,
                           const std::optional<Json>& head) {
  const fs::path cwd = cwd_text;
  const auto slug = git_slug(cwd);
  // Rows are found by slug and PR number, so either one missing rules the cache out. A missing
  // number goes on as 0.
  if (!pr || !slug) return uncached(cwd, pr.value_or(0), "");
  const auto dir = agents_config::pr_status_cache_dir(cwd);
  if (!dir) return uncached(cwd, *pr, *slug);
  {
    std::error_code ec;
    fs::create_directories(*dir, ec);
  }
  double now = now_s();
  const std::string flat_slug = rows::flat_slug(*slug), pr_text = std::to_string(*pr);

  std::optional<std::string> known;
  // A head given with an empty head_sha makes known an empty string, not nullopt. Rows that name a
  // real head then fail matches, so the quick lookup below does not answer from them.
  if (head) known = member_text(*head, "head_sha");

  if (!refresh) {
    // No key is worked out here: the row's age, and its head when the caller gave one, decide
    // without any gh call.
    if (auto row = newest_row(*dir, flat_slug, pr_text); row && fresh(row_ts(*row), now) && matches(*row, known))
      if (auto a = served(row, false, now)) return *a;
    const auto budget = gh_budget::snapshot(gh_budget::ledger_path(), gh_budget::now_ms());
    if (budget.backoff_remaining_s >= 1) {
      if (auto row = newest_row(*dir, flat_slug, pr_text)) {
        // A stale row is served degraded whatever its head. A fresh row of head abc when def is
        // known falls through to the live road.
        const bool is_fresh = fresh(row_ts(*row), now);
        // A fresh row of another head is never the answer, not even in a backoff.
        if (!(is_fresh && known && !matches(*row, known)))
          if (auto a = served(row, !is_fresh, now)) return *a;
      }
    }
  }

  std::optional<Json> fresh_head;
  std::uint64_t head_calls = 0;
  // A head that the caller has already read saves the gh call; one with an empty head_sha is read
  // again here.
  if (head && !member_text(*head, "head_sha").empty()) {
    fresh_head = head;
  } else {
    pr_status_facts::RealGhProbe real;
    pr_status_facts::CountingProbe probe(real);
    auto read = read_head(probe, cwd, *slug, *pr);
    head_calls = probe.calls();
    if (read) fresh_head = std::move(*read);
  }
  if (!fresh_head) {
    // Without a head there is no key. The newest row may still answer, but only degraded, since
    // nothing confirms that it describes the current head.
    if (!refresh)
      if (auto a = served(newest_row(*dir, flat_slug, pr_text), true, now)) {
        a->gh_calls += head_calls;
        return *a;
      }
    // The empty key keeps this answer from being stored.
    auto a = live_through(cwd, *pr, std::nullopt, *slug, *dir, "", std::nullopt, std::nullopt);
    a.gh_calls += head_calls;
    return a;
  }

  std::optional<Json> pulls;
  if (auto it = fresh_head->find("pulls"); it != fresh_head->end()) pulls = *it;
  std::optional<gate_probes::HoldVerdict> hold;
  std::string hold_word = "unasked";
  // Only an open PR is asked about a hold; for other states the word stays "unasked". The reason
  // is part of the word, so a changed reason changes the key input too.
  if (member_text(*fresh_head, "state") == "OPEN") {
    hold = seams::hold_verdict(cwd, *pr, pulls);
    switch (hold->kind) {
      case gate_probes::HoldVerdict::Kind::clear:
        hold_word = "clear";
        break;
      case gate_probes::HoldVerdict::Kind::held:
        hold_word = "held:" + hold->reason;
        break;
      case gate_probes::HoldVerdict::Kind::unreadable:
        hold_word = "unreadable";
        break;
    }
  }

  Json key_input = Json::object();
  // A path may hold bytes that are not UTF-8, and nlohmann throws when it dumps such a string.
  key_input["cwd"] = text::utf8_lossy(cwd_text);
  key_input["pr"] = *pr;
  key_input["head_sha"] = member_text(*fresh_head, "head_sha");
  key_input["pr_state"] = member_text(*fresh_head, "state");
  key_input["slug"] = flat_slug;
  key_input["hold_probe_word"] = hold_word;
  const std::string key = member_text(pr_status_facts::status_cache_key(key_input), "key");

  auto with_head = [head_calls](StatusAnswer a) {
    a.gh_calls += head_calls;
    return a;
  };
  // Looking before locking lets a hit return without waiting for a computation under way.
  if (!refresh)
    if (auto row = read_row(*dir, key); row && fresh(row_ts(*row), now))
      if (auto a = served(row, false, now)) return with_head(std::move(*a));

  // The lock has a file of its own because the row may not exist yet and is replaced on each
  // write.
  auto lock = file_lock::lock_exclusive(*dir / (key + ".lock"), std::chrono::duration_cast<std::chrono::milliseconds>(kLockWait));
  if (!lock) {
    auto failed = compose::error_payload(pr_text, "status cache: " + lock.error().message(), "");
    return with_head(answer_of(std::move(failed), 0));
  }
  // Age does not matter for prior: even a stale output is handed to status_payload. It is read
  // under the lock, so no other holder is replacing it.
  std::optional<Json> prior;
  if (auto row = read_row(*dir, key); row && row->contains("output") && (*row)["output"].is_object())
    prior = (*row)["output"];
  if (!refresh) {
    // Whoever held the lock before us may have just written the row.
    now = now_s();
    // The clock was read again because the wait may have been long; against the old time, a row
    // written meanwhile would lie in the future.
    if (auto row = read_row(*dir, key); row && fresh(row_ts(*row), now))
      if (auto a = served(row, false, now)) return with_head(std::move(*a));
  }
  auto a = live_through(cwd, *pr, prior, *slug, *dir, key, pulls, std::move(hold));
  // Released only after live_through has stored the row, so the next holder finds it instead of
  // computing again.
  lock->release();
  return with_head(std::move(a));
}

}  // namespace jiv::pr_status::cache
