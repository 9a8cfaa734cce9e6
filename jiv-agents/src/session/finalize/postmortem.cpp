/*
 * Turns a finished session into one Markdown document and, when that lies under the state root's
 * postmortems directory, one line in a corrections log. write_postmortem settles the path first,
 * then gathers the last message and two git listings, classifies the reason, writes the file and
 * only then appends the line. A failure to settle the path or write the file is returned as the
 * error. Missing git output or a missing transcript becomes a placeholder, and a failed log write
 * is dropped.
 */
#include "session/finalize/postmortem.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "home/state_layout/state_layout.h"
#include "os/atomic_file/atomic_file.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "session/finalize/note_file.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/handoffs_dir.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::finalize {

namespace fs = std::filesystem;

namespace {

// Both paragraphs must hold the {reason} mark: with_reason replaces its first occurrence, and
// string::replace throws std::out_of_range when find returns npos.
constexpr std::string_view kStuckParagraph =
    "A `{reason}` terminal means `jiv-agents loop-check` saw no forward progress (or the budget cap tripped) and let "
    "the session exit. Review the last message and working tree above: was the agent blocked on an external "
    "dependency, looping without committing, or done but unable to emit a promise? Feed recurring patterns back into "
    "the rules.";

constexpr std::string_view kCompletionParagraph =
    "A `{reason}` terminal means this session completed - a clean completion still belongs in the corpus the "
    "autocorrect monthly review reads, not only a stuck one (: a failure-only sample writes rules in a predictable, "
    "overcautious direction). Review the last message above for anything the pre-promise memory pass should have "
    "captured and check it against the blocklist in skills/target/references/pre-promise.md before promoting it - do "
    "not write an env-dependent finding, a negative tool claim, a transient error, or an unresolved failure dressed up "
    "as a validated workflow.";

constexpr const char* kNoTranscript = "(transcript unavailable)";

// A session that ended without shipping: stopped early or cancelled.
bool is_stuck(std::string_view reason) {
  // The result has two layers: it may be an error, or a success that holds no outcome. Either one
  // counts as not stuck, so such a reason gets the completion eval.
  auto outcome = run_outcome::classify_legacy(reason);
  if (!outcome || !*outcome) return false;
  const auto kind = (*outcome)->kind;
  return kind == run_outcome::RunOutcome::Kind::stopped || kind == run_outcome::RunOutcome::Kind::cancelled;
}

std::string with_reason(std::string_view paragraph, std::string_view reason) {
  std::string out(paragraph);
  const std::string_view mark = "{reason}";
  out.replace(out.find(mark), mark.size(), reason);
  return out;
}

std::string filled_or(const std::optional<std::string>& out, const char* fallback) {
  // Blankness is judged on the trimmed text, but the text is returned untrimmed: a status line
  // such as " M f1.txt" needs its leading space. No output and blank output both give the
  // fallback.
  return out && !text::trim(*out).empty() ? *out : fallback;
}

// True when `file` lies under `root`, whole component by whole component.
bool under(const fs::path& root, const fs::path& file) {
  // Normalising is textual, so ".." parts are resolved without reading the disk or following
  // links. Comparing components keeps "/s/postmortems2/a.md" out of "/s/postmortems", which a
  // plain string prefix test would let in.
  const fs::path r = root.lexically_normal(), f = file.lexically_normal();
  auto fi = f.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // the trailing separator of a root ending in "/"
    if (fi == f.end() || *fi != *ri) return false;
    ++fi;
  }
  return true;
}

std::string corrections_summary(std::string message) {
  // Line breaks become blanks so that the log keeps one entry per line: "a\nb\nc" gives "a b c".
  for (char& c : message)
    if (c == '\n' || c == '\r') c = ' ';
  // The cut to 80 comes before the trim, so leading blanks use up part of the 80 and the summary
  // may be shorter. A message that is blank in that stretch gives "-".
  std::string_view cut = text::trim(text::first_code_points(message, 80), text::Blanks::Unicode);
  return cut.empty() ? "-" : std::string(cut);
}

// Nothing here fails the writer: a log that cannot be made or written only
// misses the line.
void append_corrections_line(const fs::path& postmortem, const std::string& reason, const std::string& message,
                             const std::optional<fs::path>& home) {
  const auto log = corrections_log_path(home);
  if (!log) return;
  // This root follows JIV_HOME and the home alone. A directory from POSTMORTEMS_DIR or the
  // settings earns a line only when it lies beneath it. With neither JIV_HOME nor a home there is
  // no line, even if POSTMORTEM_CORRECTIONS_LOG is set.
  fs::path root;
  if (auto jiv_home = env::var("JIV_HOME"))
    root = fs::path(*jiv_home) / "postmortems";
  else if (home)
    root = *home / ".jiv" / "postmortems";
  else
    return;
  if (!under(root, postmortem)) return;

  std::error_code ec;
  if (!fs::is_regular_file(*log, ec)) {
    if (log->has_parent_path()) fs::create_directories(log->parent_path(), ec);
    (void)atomic_file::write_new_file(*log, "", 0600);
  }
  const std::string line = time_text::now_rfc3339_ms() + " | S1 | target-postmortem | " + postmortem.string() + " | " +
                           reason + ": " + corrections_summary(message) + "\n";
  // Opened without creating it, and refused unless it is a regular file: a FIFO
  // or device planted there must not hold the writer.
  auto fd = safe_read::open_regular(*log, O_WRONLY | O_APPEND, 0600);
  if (!fd) return;
  (void)atomic_file::write_all(*fd, line);
  ::close(*fd);
}

}  // namespace

fs::path resolve_postmortems_dir(const std::optional<fs::path>& explicit_dir, const std::optional<fs::path>& settings,
                                 const fs::path& cwd, const std::optional<fs::path>& home) {
  if (explicit_dir) return *explicit_dir;
  if (auto env_dir = env_dir_unless_null("POSTMORTEMS_DIR")) return fs::path(*env_dir);
  if (auto configured = configured_notes_dir("postmortems_dir", settings, cwd, home)) return *configured;
  // JIV_HOME is not read here, though the log's root prefers it, so with JIV_HOME set elsewhere a
  // document in this default place gets no corrections line.
  return (home ? *home : cwd) / ".jiv" / "postmortems";
}

std::optional<fs::path> corrections_log_path(const std::optional<fs::path>& home) {
  if (auto set = env::var("POSTMORTEM_CORRECTIONS_LOG")) return fs::path(*set);
  fs::path root;
  if (auto jiv_home = env::var("JIV_HOME"))
    root = fs::path(*jiv_home);
  else if (home)
    root = *home / ".jiv";
  else
    return std::nullopt;
  return state_layout::place(root, "corrections.log");
}

Result<std::string, std::string> write_postmortem(const PostmortemRequest& req) {
  auto path = dated_note_path(resolve_postmortems_dir(req.explicit_dir, req.settings, req.cwd, req.home),
                              req.session_id, ".md");
  if (!path) return tl::make_unexpected(path.error());
  const fs::path& file = *path;

  const auto& f = req.fields;
  std::optional<std::string> last;
  // Both the path and the callback may be unset; calling an empty std::function would throw.
  if (req.transcript && req.last_assistant_text) last = req.last_assistant_text(*req.transcript);
  const std::string message = last.value_or(kNoTranscript);
  const std::string commits = filled_or(git_capture(req.cwd, {"log", "--oneline", "-10"}), "(log unavailable)");
  const std::string tree = filled_or(git_capture(req.cwd, {"status", "--short"}), "(clean)");
  const bool stuck = is_stuck(req.reason);

  std::string doc;
  // Sixteen code points cover the time stamp of an id such as 20260105T093000Z-wx12-0a1b2c, giving
  // 20260105T093000Z.
  doc += std::string("# ") + (stuck ? "Postmortem" : "Completion eval") + ": " +
         std::string(text::first_code_points(req.session_id, 16)) + "\n\n";
  doc += "- session: `" + req.session_id + "`\n";
  doc += "- termination: **" + req.reason + "**" + (stuck ? " (stuck: exited without shipping)" : "") + "\n";
  doc += "- node: `" + f.graph_node_id.value_or("-") + "`\n";
  doc += "- plan: `" + f.plan_path.value_or("-") + "`\n";
  doc += "- feature: " + f.input.value_or("Untitled") + "\n";
  doc += "- generated: " + time_text::now_rfc3339_ms() + " (mechanical, by `jiv-agents finalize`)\n\n";
  doc += "## Last assistant message\n\n```\n" + message + "\n```\n\n";
  doc += "## Recent commits\n\n```\n" + commits + "\n```\n\n";
  doc += "## Working tree\n\n```\n" + tree + "\n```\n\n";
  doc += std::string("## ") + (stuck ? "Triage" : "Eval") + "\n\n";
  doc += with_reason(stuck ? kStuckParagraph : kCompletionParagraph, req.reason) + "\n";

  // Returning here keeps the log from listing a document that was not written.
  if (auto w = write_note(file, doc); !w) return tl::make_unexpected(w.error());
  append_corrections_line(file, req.reason, message, req.home);
  return text::utf8_lossy(file.string());
}

}  // namespace jiv::finalize
