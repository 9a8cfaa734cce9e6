// The frame the three migration verbs share: flags, dry run or guarded apply,
// and the one-line receipt.

#include <cstdio>

#include <fmt/format.h>

#include "backlog/migrations/migrations.h"
#include "base/time_text/time_text.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"

namespace jiv::backlog::migrations {

namespace {

constexpr auto kLockWait = std::chrono::seconds(30);
// Marks an error as coming from the store. `dry_run` and `apply` put it in front, and `finish`
// strips it again and uses it to choose exit code 1 over 2, so a refusal by a migration must not
// begin with it.
constexpr std::string_view kStorePrefix = "store: ";

const char* const kPrioritiesHelp =
    "Usage: jiv backlog migrate-priorities [OPTIONS]\n"
    "\n"
    "  Dry-run or apply the explicit legacy p0 re-band migration.\n"
    "\n"
    "Options:\n"
    "  --apply     Apply the idempotent p0 to p1 migration.\n"
    "  --rollback  Restore rows changed by the migration.\n"
    "  -h, --help  Show this message and exit.";

const char* const kDifficultyHelp =
    "Usage: jiv backlog migrate-difficulty [OPTIONS]\n"
    "\n"
    "  Dry-run or apply the difficulty migrations.\n"
    "\n"
    "Options:\n"
    "  --apply     Move each model_tier band onto difficulty and drop the retired\n"
    "              key.\n"
    "  --backfill  Backfill missing bands from size, priority, or type.\n"
    "  -h, --help  Show this message and exit.";

const char* const kUpdatedAtHelp =
    "Usage: jiv backlog migrate-updated-at [OPTIONS]\n"
    "\n"
    "  Dry-run or apply the one-shot __updated_at residue migration.\n"
    "\n"
    "Options:\n"
    "  --apply     Remove the proven-unread __updated_at field from candidate rows.\n"
    "  -h, --help  Show this message and exit.";

bool given(const std::vector<std::string>& flags, std::string_view f) {
  for (const auto& x : flags)
    if (x == f) return true;
  return false;
}

// Read inside the migration lambdas, so a retried apply stamps its history entries with the time
// of that attempt.
std::string now_isoformat() { return time_text::isoformat(time_text::now()); }

Outcome dry_run(const Migration& m) {
  auto rows = graph_store::read_rows(settings::graph_path());
  if (!rows) return Err(std::string(kStorePrefix) + rows.error().message());
  // `live` points into `rows`, which must therefore outlive the call to `m`. The rows are a local
  // copy that is never written back.
  LiveRows live = live_of(*rows);
  return m(live, false);
}

// Runs `m` with apply on inside the guarded mutation; a retried write runs it
// again on fresh rows, and the last run's record is what the verb reports.
Outcome apply(const Migration& m) {
  // Filled by the step through its reference capture and overwritten by each attempt, so a receipt
  // from an abandoned attempt does not survive a later one.
  std::optional<Outcome> recorded;
  graph_store::MutationStep step =
      [&](graph_store::Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
    // Rebuilt in each attempt because the pointers are good only for the rows handed to that
    // attempt.
    LiveRows live = live_of(rows);
    recorded = m(live, true);
    // A refusal writes nothing.
    return recorded->has_value() ? graph_store::StepAnswer::write : graph_store::StepAnswer::no_change;
  };
  auto out = graph_store::mutate_rows(settings::graph_path(), kLockWait, std::nullopt, nullptr, step);
  // Checked before `recorded`: the migration may have produced a receipt in memory although the
  // write failed, and that receipt must not be reported as done.
  if (!out) return Err(std::string(kStorePrefix) + out.error().message());
  // Covers a mutation that succeeds without calling the step, where reading `recorded` would be
  // undefined.
  if (!recorded) return Err(std::string(kStorePrefix) + "the migration never ran");
  return *recorded;
}

Outcome run_mode(const Migration& m, bool applying) { return applying ? apply(m) : dry_run(m); }

}  // namespace

// Returns either the accepted flags or an exit code, and an exit code means the verb is finished
// and its text already printed. Arguments are taken from left to right and the first help flag or
// unknown argument decides: `--apply -h` prints help and gives 0, while `--bogus -h` gives 2.
std::variant<std::vector<std::string>, int> parse_flags(std::string_view verb, const std::vector<std::string>& args,
                                                        const std::vector<std::string>& accepted,
                                                        std::string_view help) {
  std::vector<std::string> flags;
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      // The precision is needed because a string_view need not end in a null byte.
      std::fprintf(stdout, "%.*s\n", static_cast<int>(help.size()), help.data());
      return 0;
    }
    bool known = false;
    // Matches whole arguments, so `--apply=1` is not known and is reported as no such option.
    for (const auto& f : accepted) known = known || a == f;
    if (known) {
      flags.push_back(a);
      continue;
    }
    // An empty argument is tested for first, and is reported as an extra argument.
    std::string msg = !a.empty() && a[0] == '-' ? fmt::format("No such option: {}", a)
                                                : fmt::format("Got unexpected extra argument ({})", a);
    std::fprintf(stderr, "Usage: jiv backlog %.*s [OPTIONS]\nTry 'jiv backlog %.*s -h' for help.\n\nError: %s\n",
                 static_cast<int>(verb.size()), verb.data(), static_cast<int>(verb.size()), verb.data(), msg.c_str());
    return 2;
  }
  return flags;
}

// A receipt goes to stdout as one line of JSON with sorted keys and gives 0. An error goes to
// stderr and gives 1 if the store failed, or 2 if the migration refused.
int finish(std::string_view verb, const Outcome& outcome) {
  if (outcome) {
    std::string line = json_text::python_dumps(sorted_json(*outcome));
    std::fprintf(stdout, "%s\n", line.c_str());
    return 0;
  }
  const std::string& text = outcome.error();
  bool store = text.rfind(kStorePrefix, 0) == 0;
  std::string shown = store ? text.substr(kStorePrefix.size()) : text;
  std::fprintf(stderr, "jiv backlog %.*s: %s\n", static_cast<int>(verb.size()), verb.data(), shown.c_str());
  return store ? 1 : 2;
}

int run_migrate_priorities(const std::vector<std::string>& args) {
  constexpr std::string_view verb = "migrate-priorities";
  auto parsed = parse_flags(verb, args, {"--apply", "--rollback"}, kPrioritiesHelp);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const auto& flags = std::get<std::vector<std::string>>(parsed);
  bool applying = given(flags, "--apply"), rollback = given(flags, "--rollback");
  // The parser accepts each flag by itself, so the clash has to be caught here, before any rows
  // are read.
  if (applying && rollback) {
    std::fprintf(stderr, "Error: --apply and --rollback are mutually exclusive\n");
    return 2;
  }
  // Rollback has no dry run: it goes straight to `apply` and its lambda ignores the mode argument.
  if (rollback)
    return finish(verb, apply([](LiveRows& rows, bool) { return rollback_legacy_p0(rows, now_isoformat()); }));
  return finish(
      verb, run_mode([](LiveRows& rows, bool on) { return migrate_legacy_p0(rows, on, now_isoformat()); }, applying));
}

int run_migrate_difficulty(const std::vector<std::string>& args) {
  constexpr std::string_view verb = "migrate-difficulty";
  auto parsed = parse_flags(verb, args, {"--apply", "--backfill"}, kDifficultyHelp);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const auto& flags = std::get<std::vector<std::string>>(parsed);
  // `--backfill` chooses the migration and `--apply` chooses the mode, so `--backfill` alone is
  // still a dry run. Both lambdas are wrapped in Migration because their types differ and the
  // conditional needs a common one.
  Migration m = given(flags, "--backfill")
                    ? Migration([](LiveRows& rows, bool on) { return backfill_difficulty(rows, on, now_isoformat()); })
                    : Migration([](LiveRows& rows, bool on) { return migrate_model_tier(rows, on, now_isoformat()); });
  return finish(verb, run_mode(m, given(flags, "--apply")));
}

int run_migrate_updated_at(const std::vector<std::string>& args) {
  constexpr std::string_view verb = "migrate-updated-at";
  auto parsed = parse_flags(verb, args, {"--apply"}, kUpdatedAtHelp);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  const auto& flags = std::get<std::vector<std::string>>(parsed);
  // This migration takes no time, as it leaves no history entry.
  return finish(
      verb, run_mode([](LiveRows& rows, bool on) { return migrate_updated_at(rows, on); }, given(flags, "--apply")));
}

std::string active_backend_name() { return settings::tracker_backend(); }

}  // namespace jiv::backlog::migrations
