/*
 * Answers whether a `gh` command may make a draft pull request, and turns existing drafts ready.
 * `run_door` picks the operation; both consult `law_authority` for an operator's permission and
 * `open_ready` for the project's setting, and a check settles on a subject such as
 * "pr-draft:o/r#12" before it reads the decision store. A check refuses a draft unless the setting
 * is off or the authority is "single", so doubt in the store ends in refusal. A flip runs `gh`
 * through `run_bounded` and journals success and failure alike, but journals nothing when a law
 * spares the draft or the rule is off.
 */
#include "pr_watch/draft_ready/draft_ready.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "backlog/pr_link/pr_link.h"
#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "config/agents_config/agents_config.h"
#include "feed/operator_witness/operator_witness.h"
#include "home/paths/paths.h"
#include "journal/events/events.h"
#include "merge/provenance/merge_provenance.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "plans/decision_index/decision_index.h"
#include "plans/law_match/law_match.h"

namespace jiv::pr_draft_ready {
namespace {

namespace fs = std::filesystem;
using Json = json_text::Json;

// A law's decision must equal this text byte for byte, although its subject is matched in any
// letter case. The command suggested by `refusal` spells out the same words, so the two must
// change together or the advice would record a law that grants nothing.
constexpr std::string_view kPermits = "draft permitted for this pull request";
// How long before a law's time stamp an operator prompt in its session proves the turn attended.
constexpr std::int64_t kAttendedWindowMs = 10 * 60 * 1000;

// A missing key, a value that is not a string and an empty string all come back as nullopt, so
// callers need only one fallback. A non-object is accepted too, which lets `flip_op` pass on a
// payload of any JSON type.
std::optional<std::string> text_at(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The subject is pasted into the suggested command exactly as the check looked it up, so a law
// recorded with that command is found by the next check of the same pull request or branch.
std::string refusal(const std::string& subject) {
  return "gh proxy: --draft refused (config.pr.open_ready): pull requests open ready for review, never draft. To "
         "grant this one, record the operator ruling from your own terminal: jiv inbox law set " +
         subject +
         " \"draft permitted for this pull request\" --rationale \"<why>\". To turn the rule off for this repo: "
         "config pr.open_ready = false.";
}

// An operator law counts only when an attended operator turn wrote it: recorded
// outside every agent session, or naming its session with an operator prompt
// submitted there within the ten minutes before it.
bool written_attended(const Json& row) {
  std::optional<std::string> session;
  if (auto trace = row.find("trace"); trace != row.end()) session = text_at(*trace, "actor_session");
  // No trace, or an empty session name in it, counts as recorded outside every session.
  if (!session) return true;
  auto ts = text_at(row, "ts");
  auto at = ts ? time_text::parse_rfc3339(*ts) : std::nullopt;
  // Without a readable time stamp the window cannot be placed, so a law that names a session is
  // not counted.
  if (!at) return false;
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
  // The window ends at the law itself: a law stamped 12:00:00 looks for a prompt from 11:50:00 to
  // 12:00:00 in the named session.
  return operator_witness::submitted_since(paths::AgentsHome::from_env().events_jsonl(), *session,
                                           ms - kAttendedWindowMs, ms);
}

// A flip may write only a journal the system keeps: the state home's or a
// repository space's `events.jsonl`; any other path would let a caller make a
// journal and its store wherever it likes.
bool journal_allowed(const fs::path& requested) {
  // Normalizing first folds ".." away, so the comparisons below see where the path leads by its
  // text: "/a/b/../events.jsonl" is judged as "/a/events.jsonl". Symbolic links are not resolved.
  const fs::path p = requested.lexically_normal();
  if (p.filename() != "events.jsonl" || !p.is_absolute()) return false;
  if (p == (decision_index::default_state_path() / "events.jsonl").lexically_normal()) return true;
  // The file must sit exactly one directory below the spaces root: "<root>/x/events.jsonl" passes,
  // "<root>/events.jsonl" and "<root>/x/y/events.jsonl" do not.
  return p.parent_path().parent_path() == paths::spaces_root_dir().lexically_normal();
}

// Takes the first all-digit word after the two command words. A number too large for 32 bits ends
// the search instead of passing to the next word, so "99999999999 5" yields no number rather than
// 5.
std::optional<std::uint32_t> pr_number_of(const std::vector<std::string>& words) {
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The empty test is needed because `all_of` is true for an empty word.
    if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), n);
    if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

Json admitted() { return Json{{"admitted", true}}; }

// `payload` must hold "check" as an array, which `run_door` has made sure of; the lookup on a
// const object does not create a missing key.
Json check_op(const Json& payload, const Limits& limits) {
  std::vector<std::string> words;
  for (const auto& w : payload["check"])
    if (w.is_string()) words.push_back(w.get<std::string>());
  // Repository and host options may stand before "pr" or between it and the subcommand, so they
  // are stripped in two passes. Afterwards {"pr", "--repo", "o/r", "create"} reads {"pr",
  // "create"}, and words[1] is the subcommand.
  words = command_args::strip(words);
  if (!words.empty() && words[0] == "pr") {
    auto rest = command_args::strip(std::vector<std::string>(words.begin() + 1, words.end()));
    rest.insert(rest.begin(), "pr");
    words = std::move(rest);
  }
  std::optional<fs::path> cwd;
  if (auto c = text_at(payload, "cwd")) cwd = *c;
  // Every command the proxy forwards passes here, so a merge it forwards
  // leaves its request in the trail, draft or not.
  merge_provenance::record_request(words, cwd, "gh_proxy");
  // Options are matched as bare words without knowing which take values, so a title of "--draft"
  // counts as the flag. The size test also guards words[0] and words[1] in the next condition.
  const bool draft_flag = words.size() >= 3 && std::any_of(words.begin() + 2, words.end(), [](const std::string& w) {
                            return w == "--draft" || w == "--draft=true";
                          });
  if (!draft_flag || words[0] != "pr" || (words[1] != "ready" && words[1] != "create")) return admitted();
  if (!open_ready(cwd)) return admitted();
  std::string subject = "pr-draft:";
  // Only a "ready" with a usable number is named by repository and number; a "create" has no
  // number yet, so it is named by its branch.
  if (auto number = words[1] == "ready" ? pr_number_of(words) : std::nullopt) {
    subject +=
        backlog::pr_link::resolve_current_repo_slug(cwd).value_or("unknown-repo") + "#" + std::to_string(*number);
  } else {
    // On a detached HEAD git succeeds but prints nothing, so an empty name is treated like a
    // failed run.
    auto branch = run_bounded({"git", "branch", "--show-current"}, cwd, limits.git);
    const std::string name(text::trim(branch.stdout_text));
    subject += branch.code == 0 && !name.empty() ? name : "unknown-branch";
  }
  // "unknown" refuses just as "none" does, so an unreadable or damaged store never admits a draft.
  if (law_authority(subject, cwd).word == "single") return admitted();
  return Json{{"admitted", false}, {"refusal", refusal(subject)}};
}

Json flip_op(const Json& flip, const Limits& limits) {
  // A missing or non-integer number stays 0 and is still used in the subject and the command.
  std::int64_t pr = 0;
  if (flip.is_object())
    if (auto it = flip.find("pr"); it != flip.end() && it->is_number_integer()) pr = it->get<std::int64_t>();
  const auto repo = text_at(flip, "repo");
  const std::string node = text_at(flip, "node").value_or("");
  std::optional<fs::path> cwd;
  if (auto c = text_at(flip, "cwd")) cwd = *c;
  const std::string subject = "pr-draft:" + repo.value_or("unknown-repo") + "#" + std::to_string(pr);
  // The law is asked before the setting, so a permitted draft is reported as "spared" even where
  // the rule is off.
  if (law_authority(subject, cwd).word == "single")
    return Json{{"outcome", "spared"}, {"receipt", "spared by operator ruling at " + subject}};
  if (!open_ready(cwd)) return Json{{"outcome", "stand_down"}, {"receipt", "open_ready=false; no flip"}};

  std::vector<std::string> argv{"gh", "pr", "ready", std::to_string(pr)};
  if (repo) argv.insert(argv.end(), {"--repo", *repo});
  auto ran = run_bounded(argv, cwd, limits.gh);
  const bool flipped = ran.code == 0;
  std::string error;
  if (!flipped) {
    std::string_view err = text::trim(ran.stderr_text);
    // Blank stderr falls back to stdout. The cut counts code points, not bytes, so it does not
    // split a character.
    error = std::string(text::first_code_points(err.empty() ? text::trim(ran.stdout_text) : err, 200));
  }
  Json data = Json::object();
  data["pr"] = pr;
  data["repo"] = repo.value_or("unknown-repo");
  data["node"] = node;
  data["outcome"] = flipped ? "flipped" : "error";
  if (!flipped) data["error"] = error;

  // A refused journal path does not stop the record: the event goes to the state home's journal
  // and the receipt names the path turned down.
  const fs::path home_journal = decision_index::default_state_path() / "events.jsonl";
  fs::path journal = home_journal;
  std::optional<std::string> refused;
  if (auto asked = text_at(flip, "journal")) {
    if (journal_allowed(*asked))
      journal = *asked;
    else
      refused = *asked;
  }
  // A failed write shows only in "journaled"; the outcome still tells what `gh` did.
  const bool journaled = events::EventEmitter(journal, "daemon").emit_fields("pr_watch_draft_flip", data).has_value();
  std::string receipt = flipped ? "flipped" : "flip refused: " + error;
  if (refused) receipt += " (journal " + *refused + " refused; wrote to the state home's journal)";
  return Json{{"outcome", flipped ? "flipped" : "error"}, {"receipt", receipt}, {"journaled", journaled}};
}

}  // namespace

namespace command_args {

// Stops at the first word that is not one of these options, so {"pr", "-R", "x"} is left whole.
std::vector<std::string> strip(const std::vector<std::string>& args) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& w = args[i];
    if (w == "--repo" || w == "-R" || w == "--hostname") {
      // An option with no value after it leaves no command, hence the empty list.
      if (i + 1 >= args.size()) return {};
      i += 2;
    } else if (w.starts_with("--repo=") || w.starts_with("--hostname=") || (w.starts_with("-R") && w.size() > 2)) {
      i += 1;
    } else {
      break;
    }
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

}  // namespace command_args

// An array under "check" wins over "flip" when both are present. A "check" of another type is
// passed over, and a request without a usable payload falls through to the error.
Json run_door(const Json& request, const Limits& limits) {
  const Json empty = Json::object();
  const Json* payload = &empty;
  if (request.is_object())
    if (auto it = request.find("pr_draft_ready"); it != request.end() && it->is_object()) payload = &*it;
  if (auto it = payload->find("check"); it != payload->end() && it->is_array()) return check_op(*payload, limits);
  if (auto it = payload->find("flip"); it != payload->end()) return flip_op(*it, limits);
  return Json{{"error", "pr_draft_ready needs a check or flip op"}};
}

// Narrows the live rows to the project, then to attended operator laws on the subject, and judges
// what is left by count before it reads the decision text.
Authority law_authority(std::string_view subject, const std::optional<fs::path>& cwd) {
  auto live = decision_index::default_store_live_counted();
  if (!live) return {"unknown", "decision probe failed for " + std::string(subject) + ": " + live.error()};
  // Only the laws of the checkout's project count; a checkout no project names keeps them all.
  if (auto project = law_match::resolve_project(cwd, law_match::settings_sources()))
    decision_index::retain_in_scope(live->rows, *project);
  // These point into `live->rows`, so rows must be filtered by scope before this and left
  // unchanged afterwards.
  std::vector<const Json*> matching;
  for (const auto& row : live->rows) {
    auto s = text_at(row, "subject");
    auto source = row.find("authority_source");
    if (decision_index::is_law(row) && s && text::ascii_iequals(*s, subject) && source != row.end() &&
        *source == "operator" && written_attended(row))
      matching.push_back(&row);
  }
  // Damage is tested before the count: a damaged row may have been another law on this subject, so
  // even one good match proves nothing.
  if (live->damaged > 0)
    return {"unknown", "decision probe: " + std::to_string(live->damaged) + " damaged " +
                           (live->damaged == 1 ? "row" : "rows") + " for " + std::string(subject)};
  if (matching.empty()) return {"none", ""};
  // Two laws conflict even when both say the same.
  if (matching.size() > 1) return {"unknown", "decision probe: conflicting law rows for " + std::string(subject)};
  auto decision = matching[0]->find("decision");
  if (decision == matching[0]->end() || !decision->is_string())
    return {"unknown", "decision probe: single law row carries no decision for " + std::string(subject)};
  return {*decision == kPermits ? "single" : "none", ""};
}

// Only boolean false or the exact string "false" turns the rule off; "False", 0, a missing setting
// or no directory leave it on.
bool open_ready(const std::optional<fs::path>& cwd) {
  if (!cwd) return true;
  auto v = agents_config::config_lookup(*cwd, {"pr", "open_ready"});
  if (!v) return true;
  if (auto b = v->as_bool()) return *b;
  if (auto s = v->as_string()) return *s != "false";
  return true;
}

RunOutput run_bounded(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd,
                      std::chrono::seconds limit) {
  // `argv` must not be empty: `at(0)` throws on an empty list.
  bounded_cmd::Command cmd(argv.at(0), std::vector<std::string>(argv.begin() + 1, argv.end()));
  cmd.cwd = cwd;
  // A helper the child leaves behind may hold its pipes; once the child is gone the rest of its group goes too.
  cmd.linger_after_exit = std::chrono::milliseconds(200);
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), static_cast<std::uint64_t>(limit.count()));
  if (!ran) return {127, "", ""};
  if (ran->timed_out) return {124, "", "timed out"};
  // A child ended by a signal has no exit code.
  auto code = ran->exit_code();
  if (!code) return {127, "", ""};
  // Output is made valid UTF-8 because parts of it end up in JSON, whose serializer rejects
  // invalid bytes by default.
  return {*code, text::utf8_lossy(ran->out), text::utf8_lossy(ran->err)};
}

}  // namespace jiv::pr_draft_ready
