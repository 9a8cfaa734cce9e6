/*
 * Decides whether automation may act on a pull request, and turns off auto-merge when the operator
 * records a hold. One check compares the pull's head and base repositories and the author's
 * association; the other looks for hold rulings on the pull's subject. Both answer clear, refused
 * or unknown, and a read that fails gives unknown, never clear. The outside check may refuse from
 * a cached record but reads GitHub before it clears. The hold check reads live rulings first, then
 * the full set to see who lifted an earlier hold.
 */
#include "merge/admission/admission.h"

#include <array>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "feed/operator_witness/operator_witness.h"
#include "home/paths/paths.h"
#include "plans/decision_index/decision_index.h"
#include "config/agents_config/agents_settings.h"
#include "evidence/scrape/scrape.h"
#include "merge/grants/grant_queue.h"
#include "merge/holds/disarm.h"
#include "base/text/visible.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::pr_admission {

namespace {

// Hold subjects have the form pr-hold:owner/repo#number. hold_target parses this form and pr_hold
// builds it, so the two must change together.
constexpr std::string_view kHoldPrefix = "pr-hold:";
// Compared as a whole string. A ruling on the same subject with other wording, such as a release,
// does not count as a hold.
constexpr std::string_view kHoldDecision = "do not merge this pull request";
constexpr unsigned kGhSecs = 60;

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// A leading dash is refused so that a part cannot read as an option, and a leading dot rules out
// "." and "..". An empty part fails as well.
bool name_part(std::string_view s) {
  if (s.empty() || s.front() == '-' || s.front() == '.') return false;
  for (char c : s)
    if (!name_char(c)) return false;
  return true;
}

}  // namespace

// Turns a subject such as pr-hold:owner/repo#42 into the repository owner/repo and the number 42.
// Anything that does not fit gives none, which after_record takes as nothing to do.
std::optional<HoldTarget> hold_target(std::string_view subject) {
  if (!subject.starts_with(kHoldPrefix)) return std::nullopt;
  subject.remove_prefix(kHoldPrefix.size());
  std::size_t hash = subject.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view repo = subject.substr(0, hash);
  std::string_view number = subject.substr(hash + 1);
  // The split is at the first slash. A second one would land in the repository part, where
  // name_part rejects it.
  std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos || !name_part(repo.substr(0, slash)) || !name_part(repo.substr(slash + 1)))
    return std::nullopt;
  auto n = text::parse_decimal<std::uint64_t>(number);
  if (!n || *n == 0) return std::nullopt;
  // The number goes to gh as the decimal it parsed to, never as typed.
  return HoldTarget{std::string(repo), std::to_string(*n)};
}

// An error here means gh could not be run or ran out of time. A run that finished with a failure
// is still a result, with success false and its standard output followed by its error output.
Result<GhRun, std::string> real_gh(const std::array<std::string, 6>& args, unsigned limit_secs) {
  bounded_cmd::Command gh{"gh", std::vector<std::string>(args.begin(), args.end())};
  auto out = bounded_cmd::output_with_timeout_result(std::move(gh), limit_secs);
  if (!out) return Err(out.error().message());
  if (out->timed_out) return Err("gh timed out after " + std::to_string(limit_secs) + "s");
  return GhRun{out->success(), text::utf8_lossy(out->out) + text::utf8_lossy(out->err)};
}

// None means the ruling was not an operator's hold on a readable subject. Otherwise the text
// reports the outcome, and a failed gh run yields the command to run by hand instead of an error.
std::optional<std::string> after_record(std::string_view subject, std::string_view decision,
                                        const std::optional<std::string>& authority_source) {
  // Comparing against a filled optional also rejects a ruling with no authority source.
  if (authority_source != std::optional<std::string>("operator") || decision != kHoldDecision) return std::nullopt;
  auto target = hold_target(subject);
  if (!target) return std::nullopt;
  const std::string& slug = target->repository;
  const std::string& n = target->number;
  // The reason may be gh's own output, so its control characters are made visible. The repository
  // and number need no such step because hold_target limits their characters.
  auto by_hand = [&](std::string_view why) {
    return "pr-hold: " + text::visible_controls(why) + "; run gh pr merge " + n + " --repo " + slug +
           " --disable-auto by hand if auth or network failed";
  };
  auto run = real_gh({"pr", "merge", n, "--repo", slug, "--disable-auto"}, kGhSecs);
  if (!run) return by_hand(run.error());
  if (!run->success) {
    // Only the last line of the output is kept. One line ending is removed first, since otherwise
    // the search for the last line feed would find the final one and leave nothing: "a\nb\n"
    // becomes "b".
    std::string_view out = run->output;
    if (out.ends_with("\r\n"))
      out.remove_suffix(2);
    else if (out.ends_with('\n'))
      out.remove_suffix(1);
    if (auto nl = out.rfind('\n'); nl != std::string_view::npos) out.remove_prefix(nl + 1);
    return by_hand(text::trim(out));
  }
  return "pr-hold: disabled an armed auto-merge on " + slug + "#" + n;
}

namespace {

// Follows nested keys and returns text only. A missing key, a step that is not an object, and a
// final value that is null or not a string all give none.
std::optional<std::string> text_at(const json_text::Json& v, std::initializer_list<const char*> path) {
  const json_text::Json* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

}  // namespace

// None means the pull request counts as inside, which takes both a head repository equal to the
// base and an accepted association. Otherwise the text completes the sentence "is from ..." in the
// refusal that decide builds.
std::optional<std::string> outside_reason(const json_text::Json& pr) {
  auto head = text_at(pr, {"head", "repo", "full_name"});
  auto base = text_at(pr, {"base", "repo", "full_name"});
  // A null or absent head repository ends up here, because text_at gives none for both.
  if (!head) return "the head repository is gone (a deleted fork)";
  if (!base || *head != *base)
    return "the head repository " + text::visible_controls(*head) + " is not the base repository " +
           (base ? text::visible_controls(*base) : std::string("(unknown)"));
  auto assoc = text_at(pr, {"author_association"});
  if (assoc && (*assoc == "MEMBER" || *assoc == "OWNER" || *assoc == "COLLABORATOR")) return std::nullopt;
  return "the author association " + (assoc ? text::visible_controls(*assoc) : std::string("(none)")) +
         " is not MEMBER, OWNER or COLLABORATOR";
}

}  // namespace jiv::pr_admission

namespace jiv::pr_admission {

namespace {

namespace fs = std::filesystem;
using json_text::Json;

// Like text_at, but returns a copy of a value of whatever type, with null standing for a path that
// does not exist.
Json value_at(const Json& v, std::initializer_list<const char*> path) {
  const Json* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return *at;
}

// A run that ended without an exit code is reported as -1.
std::string exit_word(const bounded_cmd::Output& o) { return std::to_string(o.exit_code().value_or(-1)); }

std::string stderr_text(const bounded_cmd::Output& o) { return text::visible_controls(text::trim(o.err)); }

// The verdict of the outside rule on a pull object, fetched or rebuilt from the cache.
AdmissionAnswer decide(const Json& pull, std::uint64_t number) {
  // Without a base repository there is nothing to compare, so the answer is unknown and not a
  // refusal. A damaged cache record, rebuilt with nulls, also stops here, which sends
  // outside_pr_in on to the live read.
  if (!value_at(pull, {"base", "repo", "full_name"}).is_string())
    return {AdmissionAnswer::Kind::unknown, "outside_pr: the pulls object named no base repo"};
  auto reason = outside_reason(pull);
  if (!reason) return {AdmissionAnswer::Kind::clear, {}};
  // The login and association are used for the message alone; the verdict has already been
  // reached.
  const Json login = value_at(pull, {"user", "login"});
  const Json assoc = value_at(pull, {"author_association"});
  return {AdmissionAnswer::Kind::refused,
          "outside_pr: PR #" + std::to_string(number) + " is from " + *reason + " by " +
              (login.is_string() ? text::visible_controls(login.get<std::string>()) : std::string("unknown")) + " (" +
              (assoc.is_string() ? text::visible_controls(assoc.get<std::string>()) : std::string("NONE")) +
              "); fleet automation never merges, heals, binds or reviews an outside pull request. Worth-pursuing "
              "work is rebuilt from its backlog node: see docs/architecture/authorized-merge.md \"Outside pull "
              "requests\""};
}

// Keeps just the four values that decide reads. A new input to the verdict must be added here and
// in pull_from_record, or a cached pull would be judged without it.
Json origin_record(const Json& pull) {
  Json r = Json::object();
  r["head_repo"] = value_at(pull, {"head", "repo", "full_name"});
  r["base_repo"] = value_at(pull, {"base", "repo", "full_name"});
  r["author_association"] = value_at(pull, {"author_association"});
  r["login"] = value_at(pull, {"user", "login"});
  return r;
}

// Rebuilds the nested shape of a pull object so that cached and fetched data go through the same
// decide. Absent members, or a record that is not an object, become nulls.
Json pull_from_record(const Json& r) {
  auto member = [&](const char* k) { return r.is_object() && r.contains(k) ? r[k] : Json(nullptr); };
  Json pull = Json::object();
  pull["head"]["repo"]["full_name"] = member("head_repo");
  pull["base"]["repo"]["full_name"] = member("base_repo");
  pull["author_association"] = member("author_association");
  pull["user"]["login"] = member("login");
  return pull;
}

// Saving is best effort: each failure returns quietly, and the caller still has its answer from
// the fetched pull.
void store_record(const fs::path& file, const Json& pull) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return;
  // The record is written under a .tmp name in the same directory and then renamed, so a reader
  // does not find a half-written .json file.
  fs::path tmp = file;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << origin_record(pull).dump();
    // Data that could not be written must not replace an earlier good record, so a failed flush
    // returns before the rename.
    if (!out.flush()) return;
  }
  fs::rename(tmp, file, ec);
  if (ec) fs::remove(tmp, ec);
}

}  // namespace

// For owner/repo and 7 the file is owner--repo--7.json. Replacing the slash keeps the cache one
// directory deep; a slug without a slash has no cache file.
std::optional<fs::path> cache_path(const fs::path& dir, std::string_view slug, std::uint64_t pr) {
  const auto slash = slug.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return dir / (std::string(slug.substr(0, slash)) + "--" + std::string(slug.substr(slash + 1)) + "--" +
                std::to_string(pr) + ".json");
}

std::optional<fs::path> origin_cache_dir(const fs::path& dir) {
  auto status = agents_config::pr_status_cache_dir(dir);
  if (!status) return std::nullopt;
  // A path with a trailing slash has an empty file name, and its parent is the same directory.
  // Stripping that first makes both /x/status and /x/status/ lead to /x/pr-origin.
  fs::path p = *status;
  while (!p.empty() && p.filename().empty()) p = p.parent_path();
  return p.parent_path() / "pr-origin";
}

// Tries the cached record first and then asks the GitHub API. The cache directory is a parameter,
// so a caller can choose it or pass none to go without a cache.
AdmissionAnswer outside_pr_in(const std::optional<fs::path>& cache_dir, const PrRef& pr) {
  const auto slug = merge_grant::repo_slug_from_pr_url(pr.url);
  if (!slug) return {AdmissionAnswer::Kind::unknown, "outside_pr: the PR URL named no repository"};
  const auto file = cache_dir ? cache_path(*cache_dir, *slug, pr.number) : std::nullopt;
  if (file) {
    std::ifstream in(*file, std::ios::binary);
    if (in) {
      std::ostringstream buf;
      buf << in.rdbuf();
      // A record that does not parse is ignored and the live read takes over.
      auto cached = json_text::parse(buf.str());
      if (cached) {
        // Only a refusal is taken from the cache; anything else is read live.
        auto answer = decide(pull_from_record(*cached), pr.number);
        if (answer.kind == AdmissionAnswer::Kind::refused) return answer;
      }
    }
  }
  const std::string path = "repos/" + *slug + "/pulls/" + std::to_string(pr.number);
  auto run = bounded_cmd::output_with_timeout_result(bounded_cmd::Command{"gh", {"api", path}}, kAdmissionSecs);
  if (!run) return {AdmissionAnswer::Kind::unknown, "outside_pr: gh api spawn failed: " + run.error().message()};
  if (run->timed_out)
    return {AdmissionAnswer::Kind::unknown,
            "outside_pr: gh api " + path + " timed out after " + std::to_string(kAdmissionSecs) + "s"};
  if (!run->success())
    return {AdmissionAnswer::Kind::unknown,
            "outside_pr: gh api " + path + " exited " + exit_word(*run) + ": " + stderr_text(*run)};
  std::string parse_error;
  auto pull = json_text::parse(run->out, &parse_error);
  if (!pull) return {AdmissionAnswer::Kind::unknown, "outside_pr: gh api pulls json: " + parse_error};
  // The record is stored whatever the verdict will be. It holds the facts and not the answer, so a
  // later call applies the current rule to them again.
  if (file) store_record(*file, *pull);
  return decide(*pull, pr.number);
}

AdmissionAnswer outside_pr(const fs::path& dir, const PrRef& pr) { return outside_pr_in(origin_cache_dir(dir), pr); }

// Returns the id of the first hold in the reply, none when there is no hold, and an error when the
// reply lacks a decisions array. The error keeps a broken reply from looking like an absence of
// holds.
Result<std::optional<std::string>, std::string> held(std::string_view decisions_stdout) {
  auto reply = json_text::parse(decisions_stdout);
  if (!reply || !reply->is_object() || !reply->contains("decisions") || !(*reply)["decisions"].is_array())
    return Err(std::string("malformed decisions payload"));
  for (const auto& row : (*reply)["decisions"]) {
    if (!row.is_object()) continue;
    auto d = row.find("decision");
    if (d == row.end() || !d->is_string() || d->get<std::string>() != kHoldDecision) continue;
    auto id = row.find("decision_id");
    // A hold whose id is missing or not text still counts; placeholder words take the id's place
    // so the result is not mistaken for none.
    return std::optional<std::string>(id != row.end() && id->is_string() ? id->get<std::string>() : "unreadable id");
  }
  return std::optional<std::string>();
}

namespace {

// One read of the subject's law rulings in `state` through the decisions verb:
// its standard output, or the Unknown answer of a read that failed.
Result<std::string, AdmissionAnswer> decisions_read(const fs::path& dir, const std::string& subject, const char* state) {
  bounded_cmd::Command cmd{scrape::jiv_bin(), {"backlog", "decisions", subject, "--lane", "law", "--state", state, "--json"}};
  // The verb runs in the caller's directory, not in that of this process.
  cmd.cwd = dir;
  auto run = bounded_cmd::output_with_timeout_result(std::move(cmd), kAdmissionSecs);
  if (!run) return Err(AdmissionAnswer{AdmissionAnswer::Kind::unknown, "pr_hold: " + run.error().message()});
  if (run->timed_out)
    return Err(AdmissionAnswer{AdmissionAnswer::Kind::unknown,
                               "pr_hold: the decisions read timed out after " + std::to_string(kAdmissionSecs) + "s"});
  if (!run->success())
    return Err(AdmissionAnswer{AdmissionAnswer::Kind::unknown,
                               "pr_hold: the decisions read exited " + exit_word(*run) + ": " + stderr_text(*run)});
  return std::move(run->out);
}

// Lower-cases ids so that a superseded_by value and a decision_id match whatever their letter
// case. A missing or non-text member gives the empty string.
std::string lower_text(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? text::ascii_lower(it->get_ref<const std::string&>()) : std::string();
}

}  // namespace

// Looks through all rulings of a subject for a hold that was superseded without a valid release.
// Returns that hold's id, or none when each superseded hold was lifted by a ruling that passes
// both tests below.
Result<std::optional<std::string>, std::string> held_past_release(std::string_view all_stdout,
                                                                  const fs::path& journal) {
  auto reply = json_text::parse(all_stdout);
  if (!reply || !reply->is_object() || !reply->contains("decisions") || !(*reply)["decisions"].is_array())
    return Err(std::string("malformed decisions payload"));
  const Json& rows = (*reply)["decisions"];
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    auto d = row.find("decision");
    if (d == row.end() || !d->is_string() || d->get<std::string>() != kHoldDecision) continue;
    const std::string by = lower_text(row, "superseded_by");
    // A hold that names no successor is skipped, since this function judges releases and pr_hold
    // has already looked for live holds.
    if (by.empty()) continue;
    // Stays null when the superseding ruling is not among the rows, and the hold then still
    // stands. If several rows share the id, the last one is taken.
    const Json* release = nullptr;
    for (const auto& r : rows)
      if (r.is_object() && lower_text(r, "decision_id") == by) release = &r;
    // Any agent can write a superseding ruling; only the operator's own, in an
    // attended turn, lifts the operator's hold.
    if (release && decision_index::is_law(*release) && operator_witness::attended_row(*release, journal)) continue;
    auto id = row.find("decision_id");
    return std::optional<std::string>(id != row.end() && id->is_string() ? id->get<std::string>() : "unreadable id");
  }
  return std::optional<std::string>();
}

// Refuses when a live hold exists or an earlier one was not properly released. It clears the pull
// only after both reads succeed and neither shows a standing hold.
AdmissionAnswer pr_hold(const fs::path& dir, const PrRef& pr) {
  const auto slug = merge_grant::repo_slug_from_pr_url(pr.url);
  if (!slug) return {AdmissionAnswer::Kind::unknown, "pr_hold: the PR URL named no repository"};
  // Must be spelled as the holds are recorded, for example pr-hold:owner/repo#7, because the
  // rulings are looked up by this subject.
  const std::string subject = std::string(kHoldPrefix) + *slug + "#" + std::to_string(pr.number);
  auto live = decisions_read(dir, subject, "live");
  if (!live) return live.error();
  auto hold = held(*live);
  // A reply that cannot be understood ends the check as unknown, so it does not pass for "no
  // hold".
  if (!hold) return {AdmissionAnswer::Kind::unknown, "pr_hold: " + hold.error()};
  if (!*hold) {
    // A hold the live read no longer shows may have been lifted by a ruling
    // that is not the operator's: every ruling of the subject is read too.
    auto all = decisions_read(dir, subject, "all");
    if (!all) return all.error();
    auto past = held_past_release(*all, paths::AgentsHome::from_env().events_jsonl());
    if (!past) return {AdmissionAnswer::Kind::unknown, "pr_hold: " + past.error()};
    if (!*past) return {AdmissionAnswer::Kind::clear, {}};
    // From here a hold found in the full set is handled like a live one: same disarming, same
    // refusal.
    hold = std::move(past);
  }
  // The hold must not be outrun by a merge already queued to land on green.
  if (pr.auto_merge) (void)merge_hold::disarm_automerge(pr.number, dir);
  // The disarm result is dropped above because the refusal stands either way. The id comes from
  // stored data and is printed twice below, so its control characters are made visible first.
  const std::string id = text::visible_controls(**hold);
  return {AdmissionAnswer::Kind::refused, "pr_hold: the owner holds PR #" + std::to_string(pr.number) + " (" + id +
                                              "); release: jiv backlog decide '" + subject +
                                              "' 'release' --authority operator --supersedes " + id};
}

}  // namespace jiv::pr_admission
