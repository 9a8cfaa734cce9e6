/*
 * Gathers what is known about a finished session and writes it as one Markdown note.
 * `write_handoff` settles the note's path first, then reads the pull request, the diffstat, the
 * commits, the cost and the head commit, and finally writes the whole text at once. Each of those
 * reads has a replacement text, so just an unusable path or a failed write makes the handoff fail.
 * `session_cost_text` follows the same rule and explains most failures on standard error.
 */
#include "session/finalize/handoff.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "session/finalize/front_end.h"
#include "session/finalize/note_file.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/handoffs_dir.h"

namespace jiv::finalize {

namespace fs = std::filesystem;

namespace {

// Used in messages alone; `session_cost_args` spells the module name itself, so the two have to be
// changed together.
constexpr const char* kCostModule = "jiv.cost._session_cost";

std::string or_dash(const std::optional<std::string>& v) { return v ? *v : "-"; }

// The first read when it succeeds with something in it, else the second when it
// succeeds at all, else the fallback.
std::string first_filled(const fs::path& cwd, const std::vector<std::string>& first,
                         const std::vector<std::string>& second, const char* fallback) {
  // A read that succeeds but holds just blanks, as when HEAD has nothing beyond origin/main, also
  // moves on to the second.
  if (auto out = git_capture(cwd, first); out && !text::trim(*out).empty()) return *out;
  if (auto out = git_capture(cwd, second)) return *out;
  return fallback;
}

}  // namespace

std::string session_cost_text(const fs::path& cwd, const std::string& cost_key, const ModuleRunner& run_module) {
  static const std::string kUnavailable = "(unavailable)";
  // An unset runner is treated like an unknown key, since calling an empty std::function would
  // throw.
  if (cost_key.empty() || !run_module) return kUnavailable;
  auto run = run_module(cwd, session_cost_args(cost_key));
  if (!run) {
    std::fprintf(stderr, "finalize: handoff cost: %s spawn failed: %s\n", kCostModule, run.error().message().c_str());
    return kUnavailable;
  }
  // The time limit is tested along with the exit, and named first in the message, because a killed
  // run has no exit code or useful error text to show.
  if (run->timed_out || !run->success()) {
    const std::string why = run->timed_out ? std::string("timed out")
                                           : std::string(text::trim(text::utf8_lossy(run->err), text::Blanks::Unicode));
    std::fprintf(stderr, "finalize: handoff cost: %s exit %s: %s\n", kCostModule, exit_code_text(*run).c_str(),
                 why.c_str());
    return kUnavailable;
  }
  nlohmann::json doc;
  // The parser throws on malformed text, empty output included; catching it here keeps a bad
  // answer from costing the whole note.
  try {
    doc = nlohmann::json::parse(run->out);
  } catch (const nlohmann::json::parse_error& e) {
    std::fprintf(stderr, "finalize: handoff cost: %s emitted non-JSON: %s\n", kCostModule, e.what());
    return kUnavailable;
  }
  // From here on the module ran and gave valid JSON, so an answer without a numeric cost is passed
  // over without a message.
  if (!doc.is_object()) return kUnavailable;
  auto it = doc.find("cost_usd");
  if (it == doc.end() || !it->is_number()) return kUnavailable;
  char buf[64];
  // Integers are converted as well: 3 becomes "$3.00" and 2.675001 becomes "$2.68".
  std::snprintf(buf, sizeof buf, "$%.2f", it->get<double>());
  return buf;
}

Result<std::string, std::string> write_handoff(const HandoffRequest& req, const NoteReaders& readers) {
  // Resolved before any read, so a directory that cannot be made ends the call without asking git,
  // the pull request reader or the cost module.
  auto path = dated_note_path(resolve_handoffs_dir(req.explicit_dir, req.settings, req.cwd, req.home), req.session_id,
                              "-handoff.md");
  if (!path) return tl::make_unexpected(path.error());
  const fs::path& file = *path;

  const auto& f = req.fields;
  const std::string title = f.input.value_or("Untitled");
  const std::optional<std::string> pr = readers.pr_url ? readers.pr_url(req.cwd) : std::nullopt;
  // Three dots compare HEAD with its merge base, leaving out what origin/main gained since. The
  // second range needs at least six commits in a linear history.
  const std::string diffstat = first_filled(req.cwd, {"diff", "--stat", "origin/main...HEAD"},
                                            {"diff", "--stat", "HEAD~5..HEAD"}, "(diff unavailable)");
  // Two dots list the commits that HEAD has and origin/main lacks. The second read takes up to ten
  // and works in a shorter history too.
  const std::string commits = first_filled(req.cwd, {"log", "--oneline", "origin/main..HEAD"},
                                           {"log", "--oneline", "-10"}, "(log unavailable)");
  const std::string cost = session_cost_text(req.cwd, req.cost_key, readers.run_module);
  const std::string commit = git_capture(req.cwd, {"rev-parse", "HEAD"}).value_or("-");
  // Both idempotency keys carry the first seven characters of the commit; with no commit the "-"
  // passes through and they read `pr_create:-` and `merge:-`.
  const std::string short_commit = text::utf8_lossy(text::first_code_points(commit, 7));

  std::string doc;
  doc += "# Session handoff: " + title + "\n\n";
  doc += "- session: `" + req.session_id + "`\n";
  doc += "- node: `" + or_dash(f.graph_node_id) + "`\n";
  doc += "- plan: `" + or_dash(f.plan_path) + "`\n";
  doc += "- PR: " + or_dash(pr) + "\n";
  doc += "- completed_commit: `" + commit + "`\n";
  doc += "- idempotency_keys: `pr_create:" + short_commit + "`, `merge:" + short_commit + "`\n";
  doc += "- cost: " + cost + "\n";
  doc += "- generated: " + time_text::now_rfc3339_ms() + " (mechanical, by `jiv-agents finalize`)\n\n";
  doc += "## Files changed (origin/main...HEAD)\n\n```\n" + diffstat + "\n```\n\n";
  doc += "## Commits\n\n```\n" + commits + "\n```\n";

  if (auto w = write_note(file, doc); !w) return tl::make_unexpected(w.error());
  return text::utf8_lossy(file.string());
}

}  // namespace jiv::finalize
