/*
 * Decides whether a watched worker has passed a limit and, if so, words one message about it and
 * gets it to someone. Both checks take a NoteSubject snapshot, read the worker's checkout through
 * the injected CommandRunner, and return false as soon as there is nothing to say; otherwise they
 * hand the finished text to note_owner. Neither check remembers that it fired, so the caller has
 * to record a true result. Readings are optionals: a range or diff command that exits non-zero
 * leaves its reading absent, not zero. Times arrive as Unix seconds and become milliseconds only
 * for the dependencies that want them.
 */
#include "arms/burn_watch/owner_notes.h"

#include <cstdio>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "board/scope/scope.h"
#include "feed/fleet_task/fleet_task.h"
#include "fleet/test_run/build_wait.h"
#include "mail/inject/send_receipt.h"
#include "pr/push/gh_checks.h"
#include "pr_watch/gh_budget/gh_budget.h"
#include "spawn/gate/provider_cap.h"
#include "teams/territory/compile.h"
#include "teams/territory/territory.h"

namespace jiv::burn_watch::arm {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Judged by output alone: no non-blank line gives none, several lines give the last.
std::optional<std::string> line_of(const CommandRunner& run, const std::vector<std::string>& argv, const std::string& cwd) {
  const CommandResult r = run(argv, cwd);
  return first_line(r.out);
}

// Yields a short ref such as origin/main, which the callers splice into their commit ranges.
// Nothing here fetches, so the base is the remote branch as the checkout last saw it.
std::optional<std::string> base_of(const NoteSubject& who, const NoteDeps& deps) {
  return line_of(deps.run, {"git", "rev-parse", "--abbrev-ref", "origin/HEAD"}, who.cwd);
}

// Whole minutes, rounded toward zero: a wait that began 119 s ago reads as 1. None means no wait
// was reported, which the callers keep apart from a wait of 0 minutes.
std::optional<std::int64_t> build_door_minutes(const NoteSubject& who, std::int64_t now_ms, const NoteDeps& deps) {
  auto since = deps.build_wait_since_ms(who.cwd);
  if (!since) return std::nullopt;
  return (now_ms - *since) / 60'000;
}

// Signed overflow would be undefined, so a value too large to scale is pinned to the int64 limit
// on its own side.
std::int64_t ms_of(std::int64_t secs) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(secs, std::int64_t{1000}, &out))
    return secs < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// {"a", "b"} gives "a; b". An empty list gives an empty string, so capability_note puts its own
// wording in place of an empty list of other readings.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

// The callback wins outright when set: if it answers none, `owner` is not tried as a second
// choice.
std::optional<std::string> owner_for(const NoteSubject& who) { return who.owner_of ? who.owner_of() : who.owner; }

// A plain substring search. capability_note looks for fixed phrases from its own trigger
// sentences, so a change to a trigger's wording needs the same change in the matching call here.
bool mentions(const std::vector<std::string>& texts, std::string_view what) {
  for (const auto& t : texts)
    if (t.find(what) != std::string::npos) return true;
  return false;
}

}  // namespace

std::optional<std::string> first_line(std::string_view text) {
  // The same line a mail send's receipt is read from.
  std::string line = mail_inject::mail_send_receipt(text);
  if (line.empty()) return std::nullopt;
  return line;
}

// Heads are kept in a set per workflow name, so a re-run on the same commit adds nothing: failures
// on a, b and b count as 2.
std::optional<std::pair<std::string, std::uint64_t>> red_rounds(const json& runs) {
  if (!runs.is_array()) return std::nullopt;
  std::map<std::string, std::set<std::string>> heads;
  for (const auto& r : runs) {
    if (!r.is_object() || pr_push::rest_bucket(r) != "fail") continue;
    auto name = r.find("name");
    auto sha = r.find("head_sha");
    // get<std::string>() throws on another JSON type, so the types are checked first and a
    // malformed run is passed over without losing the rest.
    if (name == r.end() || sha == r.end() || !name->is_string() || !sha->is_string()) continue;
    heads[name->get<std::string>()].insert(sha->get<std::string>());
  }
  // Stays none when no run failed, so a count that is present is at least 1.
  std::optional<std::pair<std::string, std::uint64_t>> best;
  // Names in byte order: a later name with the same count replaces the earlier.
  for (const auto& [name, shas] : heads)
    if (!best || shas.size() >= best->second) best = std::pair{name, static_cast<std::uint64_t>(shas.size())};
  return best;
}

// Works backwards from the word: cut the text there, drop the spaces, then walk left over the
// digits. In " 3 files changed, 120 insertions(+)" the part before "insertion" ends in "120".
// Passing the singular matches "1 insertion" as well. When the word is absent the whole line is
// kept, and its closing ")" stops the walk at once, giving 0.
std::uint64_t diff_lines(std::string_view text, std::string_view word) {
  std::string_view head = text.substr(0, text.find(word));
  while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back()))) head.remove_suffix(1);
  std::size_t start = head.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(head[start - 1]))) --start;
  std::uint64_t n = 0;
  for (char c : head.substr(start)) {
    if (__builtin_mul_overflow(n, std::uint64_t{10}, &n) || __builtin_add_overflow(n, std::uint64_t(c - '0'), &n))
      return 0;
  }
  return n;
}

std::string query_value(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned because isalnum is undefined for negative values, and a negative byte would index
  // outside the hex table.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: "/" is 0x2F, so c >> 4 picks "2" and c & 15 picks "F", giving %2F.
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Once the cache is built, later calls only search it and ignore the directory, registry and rows
// passed in. Use a fresh cache when any of those may have changed.
std::optional<std::string> node_owner(const fs::path& config_dir, const fs::path& registry,
                                      const std::vector<nlohmann::ordered_json>& rows, OwnerCache& cache,
                                      const std::string& node) {
  if (!cache.owners) {
    auto teams = territory::live_teams(registry);
    if (!teams) return std::nullopt;
    auto projects = org_board::scope::project_map(config_dir);
    // A missing project map is replaced by an empty one, so it does not stop the owners from being
    // worked out.
    const territory::ProjectMap map = projects ? projects : territory::ProjectMap(std::map<std::string, std::string>{});
    cache.owners = territory::node_owners(*teams, rows, map).owners;
  }
  auto it = cache.owners->find(node);
  if (it == cache.owners->end()) return std::nullopt;
  return it->second;
}

// The two outlets are tried in order, and the return after an accepted mail keeps the note from
// also being filed. A refused task is reported on stderr and not passed back to the caller.
void note_owner(const fs::path& home, const CommandRunner& run, const std::optional<std::string>& owner,
                const std::string& note, const std::string& cwd, const std::string& node, const std::string& title,
                const std::string& command) {
  if (owner) {
    const CommandResult sent = run({"jiv", "agents", "mail", "send", "--from-name", std::string(kLane), "--origin",
                                    "scheduler", "--to-lead", *owner, note},
                                   fs::path());
    if (mail_inject::mail_send_accepted(sent.status, sent.out)) return;
  }
  // The title takes part in telling tasks apart. Both checks put the node in it with a different
  // phrase, so two nodes, or the two kinds of note for one node, do not collapse into one task.
  auto filed = fleet_task::file_once(provider_cap::questions_path(home), std::string(kLane), title, cwd, note, command,
                                     node);
  if (!filed) std::fprintf(stderr, "burn-watch: task refused: %s\n", filed.error().c_str());
}

// The runner keeps its default. The two lookups have none, and calling an empty std::function
// throws, so a NoteDeps built by hand must fill them too.
NoteDeps live_note_deps() {
  NoteDeps d;
  d.gh_hold_s = [](std::int64_t now_ms) { return gh_budget::snapshot(gh_budget::ledger_path(), now_ms).backoff_remaining_s; };
  d.build_wait_since_ms = test_run::build_wait_since_ms;
  return d;
}

// Takes all the readings first and compares them afterwards, because the note also lists those
// that did not pass their limit. A threshold of 0 switches its trigger off.
bool capability_note(const fs::path& home, const NoteSubject& who, const BurnThresholds& t, std::int64_t now,
                     const NoteDeps& deps) {
  const std::int64_t now_ms = ms_of(now);
  const auto base = base_of(who, deps);

  std::optional<std::pair<std::string, std::uint64_t>> red;
  // No request is spent on a worker without a PR or while the hold has seconds left; red then
  // stays none and cannot trigger.
  if (who.pr_number && *who.pr_number != 0 && deps.gh_hold_s(now_ms) <= 0) {
    if (auto branch = line_of(deps.run, {"git", "rev-parse", "--abbrev-ref", "HEAD"}, who.cwd)) {
      // The branch travels as one query value: git allows "&", "#", "?" and
      // "%" in a branch name, which would otherwise change the request.
      const CommandResult r = deps.run(
          {"gh", "api",
           "repos/{owner}/{repo}/actions/runs?branch=" + query_value(*branch) + "&status=failure&per_page=100"},
          who.cwd);
      if (r.status == 0) {
        auto doc = json_text::parse(r.out);
        if (doc && doc->is_object())
          if (auto runs = doc->find("workflow_runs"); runs != doc->end() && runs->is_array())
            red = red_rounds(*runs);
      }
    }
  }

  std::optional<std::uint32_t> merges;
  std::optional<std::uint64_t> lines;
  if (base) {
    // Two dots select merges reachable from HEAD but not from the base. The cap bounds the number
    // of git show calls below and also the count, which cannot pass 20.
    const CommandResult list = deps.run({"git", "rev-list", "--merges", "--max-count=20", *base + "..HEAD"}, who.cwd);
    if (list.status == 0) {
      std::uint32_t n = 0;
      std::string_view rest = list.out;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view sha = text::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (sha.empty()) continue;
        // --remerge-diff redoes the merge and compares it with the recorded result. A clean merge
        // therefore prints no file names, and only one whose result was changed by hand is
        // counted.
        const CommandResult shown =
            deps.run({"git", "show", "--remerge-diff", "--format=", "--name-only", std::string(sha)}, who.cwd);
        if (!text::trim(shown.out).empty()) ++n;
      }
      merges = n;
    }
    // Three dots diff from the merge base, so commits that only the base has gained do not count
    // as the worker's lines. 120 insertions and 4 deletions make 124.
    const CommandResult stat = deps.run({"git", "diff", "--shortstat", *base + "...HEAD"}, who.cwd);
    if (stat.status == 0) lines = diff_lines(stat.out, "insertion") + diff_lines(stat.out, "deletion");
  }
  std::optional<std::int64_t> hours;
  if (who.execute_start) hours = (now - *who.execute_start) / 3600;
  const auto door = build_door_minutes(who, now_ms, deps);

  // Limits are inclusive: 2 changed lines trip a threshold of 2. The test for 0 is needed because
  // any count would satisfy it.
  std::vector<std::string> triggers;
  if (t.escalate_red_rounds != 0 && red && red->second >= t.escalate_red_rounds)
    triggers.push_back(red->first + " red on " + std::to_string(red->second) + " heads (threshold " +
                       std::to_string(t.escalate_red_rounds) + ")");
  if (t.escalate_conflict_merges != 0 && merges && *merges >= t.escalate_conflict_merges)
    triggers.push_back(std::to_string(*merges) + " merges of the base needed a resolution (threshold " +
                       std::to_string(t.escalate_conflict_merges) + ")");
  if (t.escalate_diff_lines != 0 && lines && *lines >= t.escalate_diff_lines)
    triggers.push_back(std::to_string(*lines) + " changed lines against the base (threshold " +
                       std::to_string(t.escalate_diff_lines) + ")");
  // The threshold is widened to a signed type, so a start time later than now gives negative hours
  // that stay below it.
  if (t.escalate_hours >= 1 && hours && *hours >= static_cast<std::int64_t>(t.escalate_hours))
    triggers.push_back(std::to_string(*hours) + "h on the node (threshold " + std::to_string(t.escalate_hours) + "h)");
  if (t.escalate_slot_wait_minutes >= 1 && door && *door >= static_cast<std::int64_t>(t.escalate_slot_wait_minutes))
    triggers.push_back(std::to_string(*door) + "m waiting at the cargo build door (threshold " +
                       std::to_string(t.escalate_slot_wait_minutes) + "m)");
  if (triggers.empty()) return false;

  std::vector<std::string> others;
  if (!red)
    others.push_back("red rounds unread");
  else if (!mentions(triggers, red->first))
    others.push_back(red->first + " red on " + std::to_string(red->second) + " heads");
  if (merges && !mentions(triggers, "merges of the base")) others.push_back(std::to_string(*merges) + " merges of the base");
  if (lines && !mentions(triggers, "changed lines")) others.push_back(std::to_string(*lines) + " changed lines");
  if (hours && !mentions(triggers, "h on the node")) others.push_back(std::to_string(*hours) + "h on the node");
  if (door && !mentions(triggers, "cargo build door"))
    others.push_back(std::to_string(*door) + "m at the cargo build door");

  const std::string harness = who.harness.value_or("unknown");
  // What the session was seen running outranks the configured model, and the requested one comes
  // last.
  const std::string model = who.observed_model ? *who.observed_model
                            : who.model        ? *who.model
                                               : who.requested_model.value_or("unknown");
  const std::string note = std::string(kNotice) + " node " + who.node + ", session " + who.session + " on " + harness +
                           " / " + model + ": " + joined(triggers) + ". Other readings: " +
                           (others.empty() ? std::string("no other reading") : joined(others)) +
                           ". The team chooses the destination: `skills/target/scripts/handoff.sh --harness <harness> "
                           "--model <model>` (docs/architecture/target-self-handoff.md). Nothing was moved. This note "
                           "is sent once per worker.";
  note_owner(home, deps.run, owner_for(who), note, who.cwd, who.node, "capability escalation for " + who.node,
             "skills/target/scripts/handoff.sh");
  return true;
}

// The limit and the clock are tested before any command runs, so a worker still within its time
// costs no git call. A git reading that cannot be taken ends in false, not in a note.
bool first_edit_note(const fs::path& home, const NoteSubject& who, const BurnThresholds& t, std::int64_t now,
                     const NoteDeps& deps) {
  if (t.first_edit_minutes < 1 || !who.started_at) return false;
  // Rounded down: 1199 s reads as 19 and 1200 s as 20, so a 20-minute limit trips at exactly 20
  // minutes.
  const std::int64_t minutes = (now - *who.started_at) / 60;
  if (minutes < static_cast<std::int64_t>(t.first_edit_minutes)) return false;
  const auto base = base_of(who, deps);
  if (!base) return false;
  const CommandResult count = deps.run({"git", "rev-list", "--count", *base + "..HEAD"}, who.cwd);
  if (count.status != 0) return false;
  auto n = first_line(count.out);
  if (!n) return false;
  // The count is checked as text, so its size cannot overflow. One leading plus is dropped,
  // anything but digits is refused, and a non-zero digit means there are commits: "0" goes on,
  // "12" stops.
  std::string_view digits = *n;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  if (digits.find_first_not_of('0') != std::string_view::npos) return false;
  // Porcelain output is empty only for a clean tree. By default it lists untracked files too, so a
  // new file not yet added already counts as an edit.
  const CommandResult status = deps.run({"git", "status", "--porcelain"}, who.cwd);
  if (status.status != 0 || !text::trim(status.out).empty()) return false;
  const auto door = build_door_minutes(who, ms_of(now), deps);
  const std::string gate =
      door ? std::to_string(*door) + "m waiting at the cargo build door" : "none measurable without the transcript";
  const std::string harness = who.harness.value_or("unknown");
  const std::string note = std::string(kNotice) + " Stuck: node " + who.node + ", session " + who.session + " on " +
                           harness + " has made no edit " + std::to_string(minutes) +
                           "m after its execute phase opened (no commit past " + *base + ", clean tree in " + who.cwd +
                           "). Gate it is on: " + gate + ". Read it with `jiv agents logs " + who.session +
                           "`. The deadline is " + std::to_string(t.first_edit_minutes) +
                           "m; this note is sent once per worker.";
  note_owner(home, deps.run, owner_for(who), note, who.cwd, who.node, "no first edit on " + who.node,
             "jiv agents logs " + who.session);
  return true;
}

}  // namespace jiv::burn_watch::arm
