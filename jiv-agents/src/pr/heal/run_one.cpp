/*
 * Takes one pull request from its number to an exit status. run_one reads the PR, turns its
 * failing checks into findings and, in report mode, just prints them. In apply mode the same
 * vector passes through the rerun, fixer, body and commit steps, then comes the report and, if
 * something was committed, the push. The findings are the shared state: a step that cannot do its
 * part overwrites a remedy with an Escalate, and report derives the status from what is left. The
 * order matters, because later steps read the remedies as earlier ones left them.
 */
#include "pr/heal/run_one.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "board/pr_closure/pr_closure.h"
#include "journal/event_rows/event_rows.h"
#include "loopcheck/coverage/awaiting_merge.h"
#include "merge/admission/admission.h"
#include "merge/gates/repo_slug.h"
#include "pr/check_supersession/check_supersession.h"
#include "pr/heal/internal/text_of.h"
#include "pr/heal_extract/heal_extract.h"
#include "pr/push/gh_checks.h"
#include "pr/push/history.h"
#include "pr/push/push_verb.h"
#include "pr/push/run_labeled.h"
#include "pr/push/stamps.h"
#include "pr_status/core/failure_details.h"
#include "pr_watch/gh_budget/gh_budget.h"

namespace jiv::heal {

namespace fs = std::filesystem;
using json_text::Json;
using namespace std::chrono_literals;
using internal::kLabel;
using internal::text_at;
using internal::trimmed;

namespace {

// An error means the command gave no result; a non-zero exit arrives as a value with success
// false, which is why callers test both r and r->success.
Result<pr_push::LabeledOutput, std::string> run(const std::string& program, const std::vector<std::string>& args,
                                                const fs::path& cwd, std::chrono::nanoseconds timeout) {
  return pr_push::run_labeled(kLabel, program, args, cwd, timeout);
}

std::string porcelain(const Args& a) { return pr_push::porcelain(a.git, a.cwd); }

// ---- the apply steps ----

void rerun_step(const Args& a, const std::string& head, std::vector<Finding>& findings,
                std::vector<std::string>& issued) {
  // Keys of earlier runs come from the journal, those of this run from issued. Both are checked,
  // so a run gets at most one rerun per head even when two findings share its id.
  const auto journaled = event_rows::journal_rerun_keys(journal_path(a.events_file));
  const std::string short_sha = head.substr(0, 12);
  for (auto& f : findings) {
    // Rerun and RerunFailed carry their run id. An Escalate is upgraded to a rerun too when its
    // class is rerunnable and its link names a run, so such a failure is rerun once before a
    // person is asked.
    std::optional<std::string> id;
    if (auto* r = std::get_if<Rerun>(&f.remedy)) id = r->run_id;
    else if (auto* r = std::get_if<RerunFailed>(&f.remedy)) id = r->run_id;
    else if (std::holds_alternative<Escalate>(f.remedy) && rerunnable_class(f.cls)) id = extract::run_id(f.link);
    if (!id) continue;
    const std::string key = head + ":" + *id;
    const bool whole = std::holds_alternative<Rerun>(f.remedy);
    if (std::find(journaled.begin(), journaled.end(), key) != journaled.end() ||
        std::find(issued.begin(), issued.end(), key) != issued.end()) {
      if (whole) {
        f.remedy = Escalate{fmt::format(
            "the run was cancelled and a rerun was already issued for sha {}; if it is still red it reached a real "
            "verdict: fix it or rerun by hand",
            short_sha)};
      } else {
        // e points into the remedy being replaced, so its text is formatted into the new string
        // before the assignment destroys it.
        const auto* e = std::get_if<Escalate>(&f.remedy);
        f.remedy = Escalate{fmt::format("failed twice on the same sha {}; a rerun already ran. {}", short_sha,
                                        e ? e->text : std::string())};
      }
      continue;
    }
    std::vector<std::string> args = {"run", "rerun", *id};
    if (!whole) args.push_back("--failed");
    // The budget is asked before gh starts. A held command records no key, so a later run can
    // still issue this rerun.
    if (auto held = budget_refusal(args)) {
      f.remedy = Escalate{*held};
      continue;
    }
    auto r = run(a.gh, args, a.cwd, command_timeout(a));
    if (!r) {
      f.remedy = Escalate{fmt::format("gh run rerun {} failed: {}", *id, r.error())};
    } else if (!r->success) {
      f.remedy = Escalate{fmt::format("gh run rerun {} refused: {}", *id, trimmed(r->err))};
    } else {
      // Recorded only once gh accepted the rerun; a key for a refused one would block the next
      // attempt.
      issued.push_back(key);
      if (whole) f.remedy = Rerun{*id};
      else f.remedy = RerunFailed{*id};
    }
  }
}

void fixer_step(const Args& a, std::vector<Finding>& findings, std::vector<std::string>& fixed) {
  // Fix commands run first, then the verify commands, and the first failure ends the list. A
  // finding stays Auto, and its class enters fixed, only when the commands succeed and git status
  // reads differently afterwards.
  for (auto& f : findings) {
    auto* fix = std::get_if<Auto>(&f.remedy);
    if (!fix) continue;
    const std::string before = porcelain(a);
    std::optional<Cmd> failed;
    std::vector<Cmd> cmds = fix->fix;
    cmds.insert(cmds.end(), fix->verify.begin(), fix->verify.end());
    for (const auto& c : cmds) {
      if (c.argv.empty()) continue;
      std::vector<std::string> rest(c.argv.begin() + 1, c.argv.end());
      auto r = run(seam_bin(a.bin_dir, c.argv.front()), rest, c.dir.empty() ? a.cwd : a.cwd / c.dir,
                   command_timeout(a));
      if (!r || !r->success) {
        // Keeps the failing command, which may be a verify step, so the message names what to run
        // by hand.
        failed = c;
        break;
      }
    }
    if (failed) {
      f.remedy = Escalate{"the automatic fix did not succeed; run it by hand: " + failed->render()};
      continue;
    }
    // Unchanged status output leaves nothing to commit for this finding; keeping it Auto would
    // report a cure for a check that stays red.
    if (porcelain(a) == before) {
      f.remedy = Escalate{
          "the remedy ran clean and changed nothing, so this red does not reproduce here; compare toolchains, or "
          "re-read after the next run: " +
          (fix->fix.empty() ? std::string() : fix->fix.front().render())};
      continue;
    }
    fixed.push_back(f.cls);
  }
}

// A body file of this run's own in the checkout's .jiv directory, never a
// fixed name another process could have placed first.
Result<fs::path, std::string> write_body_file(const fs::path& cwd, const std::string& body) {
  std::error_code ec;
  const fs::path dir = cwd / ".jiv";
  fs::create_directories(dir, ec);
  std::string tmpl = (dir / "heal-pr-body-XXXXXX.md").string();
  // mkstemps replaces the six X characters in place, hence the writable tmpl, and 3 is the length
  // of the .md suffix it must leave alone. Afterwards tmpl holds the real path.
  int fd = ::mkstemps(tmpl.data(), 3);
  if (fd < 0) return Err("write body file: " + std::error_code(errno, std::generic_category()).message());
  std::size_t done = 0;
  // write may take fewer bytes than offered, so the loop continues from done.
  while (done < body.size()) {
    auto n = ::write(fd, body.data() + done, body.size() - done);
    if (n < 0) {
      // errno is saved first because close and remove can overwrite it before the message is
      // built.
      const int e = errno;
      ::close(fd);
      fs::remove(tmpl, ec);
      return Err("write body file: " + std::error_code(e, std::generic_category()).message());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return fs::path(tmpl);
}

void body_step(const Args& a, const std::string& pr, const PrFacts& facts, std::vector<Finding>& findings, Io io) {
  // Nodes the findings ask for come first, then those the body already claims, without duplicates.
  // The old closure lines are dropped from the body below, so a claim not collected here would be
  // missing from the new trailer. A finding for ef-34ab and a body line for ab-12cd give ef-34ab,
  // ab-12cd.
  std::vector<std::string> nodes = edit_body_nodes(findings);
  for (const auto& line : internal::lines_of(facts.body)) {
    std::string_view l = line;
    // A body with CRLF line ends can leave a carriage return here, which is not part of the last
    // token.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto rest = org_board::pr_closure::closure_line_rest(l);
    if (!rest) continue;
    auto tokens = org_board::pr_closure::parse_line_tokens(*rest);
    if (!tokens) continue;
    for (auto& t : *tokens)
      if (std::find(nodes.begin(), nodes.end(), t) == nodes.end()) nodes.push_back(t);
  }
  if (nodes.empty()) return;

  // Failures are gathered here rather than returned, so one place at the end prints the reason and
  // escalates the findings.
  std::optional<std::string> error;
  std::vector<std::string> args = {"do", "pr", "closure-trailer", nodes.front()};
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    args.push_back("--extra");
    args.push_back(nodes[i]);
  }
  auto trailer = run(seam_bin(a.bin_dir, "jiv"), args, a.cwd, 60s);
  if (!trailer || !trailer->success || trimmed(trailer->out).empty()) {
    error = "could not generate a closure trailer for " + text::join(nodes, ", ");
  }
  if (!error) {
    // Trailing whitespace is cut so that exactly one blank line separates the text from the
    // trailer.
    std::string kept = text::join(body_without_trailer_lines(facts.body), "\n");
    while (!kept.empty() && std::isspace(static_cast<unsigned char>(kept.back()))) kept.pop_back();
    const std::string body = kept + "\n\n" + trimmed(trailer->out) + "\n";
    auto file = write_body_file(a.cwd, body);
    if (!file) {
      error = file.error();
    } else {
      std::vector<std::string> edit = {"pr", "edit", pr, "--body-file", file->string()};
      if (auto held = budget_refusal(edit)) {
        error = *held;
      } else {
        auto r = run(a.gh, edit, a.cwd, 60s);
        if (!r) {
          error = r.error();
        } else if (!r->success) {
          error = "gh pr edit refused the body";
        }
      }
      // Runs whether gh succeeded, failed or was held by the budget, so the body file does not
      // outlive its use.
      std::error_code ec;
      fs::remove(*file, ec);
    }
  }
  if (!error) return;
  io.err << "pr-heal: body edit failed: " << *error << "\n";
  for (auto& f : findings)
    if (auto* e = std::get_if<EditBody>(&f.remedy))
      f.remedy = Escalate{fmt::format("the body edit failed ({}); add it by hand: {}", *error, edit_body_cmd(e->nodes))};
}

bool commit_step(const Args& a, const std::vector<std::string>& fixed, std::vector<Finding>& findings, Io io) {
  // run_one has refused a dirty tree, so tracked changes seen here arose during this apply run and
  // add -u may stage them all. Untracked files are left out.
  if (fixed.empty() || porcelain(a).empty()) return false;
  (void)run(a.git, {"add", "-u"}, a.cwd, 60s);
  auto r = run(a.git, {"commit", "-m", "style: heal " + text::join(fixed, ", ")}, a.cwd, 60s);
  if (r && r->success) return true;
  io.err << "pr-heal: the fix is in the worktree but git commit failed: " << (r ? trimmed(r->err) : std::string())
         << "\n";
  // Fixers that failed are Escalate already, so the Auto remedies still here are those whose
  // changes sit uncommitted.
  for (auto& f : findings)
    if (std::holds_alternative<Auto>(f.remedy)) f.remedy = Escalate{"the remedy ran but git commit failed; commit and push by hand"};
  return false;
}

int push_step(const Args& a, const std::string& pr, const std::string& head, int status, Io io) {
  // head is the PR's sha as read at the start, not the new commit. A successful push keeps the
  // report's status, a run in flight or unreadable checks give 2, and any other outcome gives 4
  // with the commit left in the checkout.
  pr_push::PushCtx ctx;
  ctx.git_bin = a.git;
  ctx.gh_bin = a.gh;
  ctx.jiv_bin = seam_bin(a.bin_dir, "jiv");
  ctx.cwd = a.cwd;
  ctx.stamps_dir = pr_push::default_stamps_dir();
  auto outcome = pr_push::guarded_push(ctx, head, io.err);
  if (std::holds_alternative<pr_push::Pushed>(outcome)) {
    io.out << "pushed once\n";
    return status;
  }
  if (std::holds_alternative<pr_push::InFlight>(outcome)) {
    io.out << "run in flight; commit kept local, not pushing; rerun after jiv do pr wait " << pr << "\n";
    return 2;
  }
  if (auto* u = std::get_if<pr_push::ChecksUnreadable>(&outcome)) {
    io.out << "could not re-read checks (" << text::visible_controls(u->error) << "); commit kept local, not pushing\n";
    return 2;
  }
  io.err << "pr-heal: the fix is committed but the push failed\n";
  return 4;
}

}  // namespace

// A gh that ran but exited non-zero is still an answer, with success false and its stderr kept.
Result<pr_status_facts::GhAnswer, std::string> HealProbe::run_gh(const std::vector<std::string>& args,
                                                                 const fs::path& dir) const {
  auto r = run(gh_, args, dir, 60s);
  if (!r) return Err(r.error());
  return pr_status_facts::GhAnswer{r->out, r->success, r->err};
}

// The slash of the slug becomes two hyphens, so O/R gives O--R. cached_job_log splits the key
// again, so both must agree on the separator.
std::optional<std::string> origin_slug_key(const Args& a) {
  auto r = run(a.git, {"remote", "get-url", "origin"}, a.cwd, 60s);
  if (!r || !r->success) return std::nullopt;
  auto slug = merge_gates::repo_slug_from_origin(trimmed(r->out));
  if (!slug) return std::nullopt;
  std::string key;
  for (char c : *slug) {
    if (c == '/') key += "--";
    else key += c;
  }
  return key;
}

std::string cached_job_log(const Args& a, const std::optional<std::string>& key, const std::string& job_id) {
  if (key) {
    // Splits at the first double hyphen: my-org--a--b is owner my-org and repository a--b. Without
    // a usable key the log is read through gh's own {owner}/{repo} placeholders.
    if (auto cut = key->find("--"); cut != std::string::npos) {
      auto log = pr_status::job_log(HealProbe(a.gh), a.cwd, *key, key->substr(0, cut), key->substr(cut + 2), job_id);
      if (!log) return "log unavailable: " + log.error();
      return *log;
    }
  }
  auto log = pr_push::gh_api(a.gh, a.cwd, "repos/{owner}/{repo}/actions/jobs/" + job_id + "/logs", {});
  if (!log) return "log unavailable: " + log.error();
  return *log;
}

Result<std::vector<Finding>, std::string> findings_for(const Args& a, const std::string& head_sha,
                                                       std::optional<std::vector<std::string>> main_red,
                                                       std::optional<Json> rows, Io io) {
  if (!rows) {
    auto read = pr_push::read_checks(a.gh, a.cwd, head_sha);
    if (!read) return Err(read.error());
    rows = std::move(*read);
  }
  if (!main_red) {
    main_red = loopcheck::awaiting_merge::main_head_failing_checks(a.gh, a.cwd);
    if (!main_red) {
      // Unreadable is not the same as nothing red: the note tells the reader, then an empty list
      // lets classification go on with no row inherited.
      io.out << "note: could not read main's HEAD, so no row can be shown as inherited; a failure below may be main's "
                "rather than this PR's\n";
      main_red = std::vector<std::string>{};
    }
  }
  const auto key = origin_slug_key(a);
  std::vector<Finding> out;
  // Superseded rows go before the filter for failures; filtering first would let an old failure
  // stand for a check that has since passed.
  for (const auto& row : failing_rows(check_supersession::latest_per_name(*rows))) {
    const std::string name = text_at(row, "name");
    std::string log;
    // A timeout text stands in for the log, so none is fetched. A row without a job id gets a
    // fixed text and is still classified.
    if (auto t = row.find("timeout"); t != row.end() && t->is_string()) {
      log = t->get<std::string>();
    } else if (auto job = pr_push::job_id(text_at(row, "link"))) {
      log = cached_job_log(a, key, *job);
    } else {
      log = "log unavailable: not an Actions job";
    }
    log = strip_timestamps(log);
    const std::string bucket = text_at(row, "bucket");
    const std::string link = text_at(row, "link");
    out.push_back(classify(Ctx{name, log, bucket, link}, *main_red));
  }
  return out;
}

Result<PrFacts, std::string> read_pr(const Args& a, const std::string& pr) {
  // The parsed number, not the given text, goes into the path: +7 asks for pulls/7, and 7/../../x
  // is refused before gh is called.
  auto number = text::parse_decimal<std::uint64_t>(pr);
  if (!number) return Err("not a pull request number: " + text::visible_controls(pr));
  auto body = pr_push::gh_api(a.gh, a.cwd, "repos/{owner}/{repo}/pulls/" + std::to_string(*number), {});
  if (!body) return Err(body.error());
  Json doc;
  try {
    doc = Json::parse(*body);
  } catch (const std::exception& e) {
    return Err(std::string("pr json: ") + e.what());
  }
  // Points into doc. Each level is type-checked, so JSON of another shape ends in the error below
  // rather than in a throw.
  const Json* sha = nullptr;
  if (doc.is_object())
    if (auto h = doc.find("head"); h != doc.end() && h->is_object())
      if (auto s = h->find("sha"); s != h->end() && s->is_string()) sha = &*s;
  if (!sha) return Err(std::string("pr json carried no head sha"));
  PrFacts f;
  f.head_sha = sha->get<std::string>();
  f.head_ref = text_at(doc["head"], "ref");
  f.body = text_at(doc, "body");
  if (auto b = doc.find("base"); b != doc.end()) f.base_ref = text_at(*b, "ref");
  f.outside = pr_admission::outside_reason(doc);
  // GitHub sends null until it has worked out mergeability; unset here means unknown, not false.
  if (auto m = doc.find("mergeable"); m != doc.end() && m->is_boolean()) f.mergeable = m->get<bool>();
  return f;
}

// Inherited findings do not count. In a dry run any other finding returns true, after apply only
// an Escalate does, so a single Rerun gives true before and false after.
bool report(const std::vector<Finding>& findings, bool dry_run, bool one_line, std::ostream& out) {
  if (dry_run) out << "dry run: nothing was changed, nothing was pushed\n";
  bool own = false, escalation = false;
  for (const auto& f : findings) {
    std::string detail = f.detail();
    if (one_line) {
      detail = detail.substr(0, detail.find('\n'));
      if (!detail.empty() && detail.back() == '\r') detail.pop_back();
    }
    out << text::visible_controls(f.check) << "  " << f.cls << "  " << kind_word(f.remedy) << "  "
        << text::visible_controls(detail, text::LineFeeds::Keep) << "\n";
    if (!std::holds_alternative<Inherited>(f.remedy)) own = true;
    if (std::holds_alternative<Escalate>(f.remedy)) escalation = true;
  }
  return own && (dry_run || escalation);
}

// An unreadable budget is a refusal too, so a caller goes ahead only on a clear admission.
std::optional<std::string> budget_refusal(const std::vector<std::string>& gh_args) {
  auto admission = gh_budget::admit(gh_budget::ledger_path(), gh_args, gh_budget::now_ms(), gh_budget::cap_from_env());
  if (!admission) return "budget unreadable (" + admission.error() + "); retry later";
  if (admission->admitted) return std::nullopt;
  return fmt::format("budget held; retry after {}s", admission->retry_after_s);
}

OneRun run_one(const Args& a, const std::string& pr, Io io) {
  auto facts = read_pr(a, pr);
  if (!facts) {
    io.err << "pr-heal: " << text::visible_controls(facts.error()) << "\n";
    // GitHub's "Not Found", with a space, matches neither form, so a missing PR gives 4 and a
    // missing gh 127.
    const bool missing = facts.error().find("No such file") != std::string::npos ||
                         facts.error().find("NotFound") != std::string::npos;
    return {missing ? 127 : 4, {}};
  }
  if (facts->outside) {
    io.out << "skip outside: " << *facts->outside << "\n";
    return {0, {}};
  }
  if (a.apply) {
    auto branch = run(a.git, {"rev-parse", "--abbrev-ref", "HEAD"}, a.cwd, 60s);
    const std::string on = branch && branch->success ? trimmed(branch->out) : std::string();
    auto status = run(a.git, {"status", "--porcelain"}, a.cwd, 60s);
    // A status read that fails counts as dirty, because the later commit stages every tracked
    // change and must not sweep in unrelated work.
    const bool dirty = !status || !trimmed(status->out).empty() || !status->success;
    std::vector<std::string> reasons;
    if (on != facts->head_ref)
      reasons.push_back(fmt::format("on branch {}, the PR's head is {}", text::visible_controls(on),
                                    text::visible_controls(facts->head_ref)));
    if (dirty) reasons.push_back("the worktree has uncommitted changes");
    if (!reasons.empty()) {
      io.err << "pr-heal: refusing to apply: " << text::join(reasons, "; ") << "\n";
      return {3, {}};
    }
  }
  auto findings = findings_for(a, facts->head_sha, std::nullopt, std::nullopt, io);
  if (!findings) {
    io.err << "pr-heal: " << text::visible_controls(findings.error()) << "\n";
    return {4, {}};
  }
  if (!a.apply) return {report(*findings, true, a.all, io.out) ? 1 : 0, {}};

  OneRun result;
  // Goes first because it looks at Escalate remedies; escalations written later by the fixers or
  // the body edit are thus not considered for a rerun.
  rerun_step(a, facts->head_sha, *findings, result.rerun_keys);
  std::vector<std::string> fixed;
  fixer_step(a, *findings, fixed);
  body_step(a, pr, *facts, *findings, io);
  const bool committed = commit_step(a, fixed, *findings, io);
  // Comes after the commit, whose failure can still turn Auto into Escalate, and before the push,
  // which replaces the status unless it succeeds.
  result.status = report(*findings, false, a.all, io.out) ? 1 : 0;
  if (committed) result.status = push_step(a, pr, facts->head_sha, result.status, io);
  return result;
}

}  // namespace jiv::heal
