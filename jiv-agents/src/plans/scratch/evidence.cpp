/*
 * Supplies the evidence for reporting scratch files that keep recurring in the same shape: a table
 * of shapes and their remedies, a fingerprint that ignores literals, Git blob ids, the report
 * text, and the reading and writing of related records. A fingerprint passes the text through one
 * replacement after another and hashes what remains, while both Git helpers split the command's
 * output with the same line reader. Git and journal failures come back as empty containers, so a
 * caller cannot tell them from a run that found nothing. Nothing is kept between calls except the
 * constant table and the compiled patterns, built on first use.
 */
#include "plans/scratch/evidence.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/digest/sha256.h"
#include "base/regex/regex_engine.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/import.h"
#include "journal/event_store/query.h"
#include "journal/events/events.h"
#include "os/bounded_cmd/bounded_cmd.h"

// POSIX leaves this declaration to the program; it is passed to posix_spawnp so that git runs with
// this process's environment.
extern char** environ;

namespace jiv::scratch {

namespace fs = std::filesystem;

// The "unknown" row must stay last, because remedy() returns the final row for a shape it does not
// find. The table is static, so references to its rows stay valid after the call.
const std::vector<Remedy>& remedies() {
  // A probe pairs the arguments of a help command with a pattern to look for in help text.
  // Patterns such as (?im)^\s*ci\s want the word at the start of a line with a blank after it, so
  // "  ci  status" matches and "  circle" does not. The closing flag is true in exactly the rows
  // that have a probe; keep the two in step when adding a row.
  static const std::vector<Remedy> table = {
      {"longtext_arg", "Long text through a positional arg",
       "existing: --body-file on mail send/reply and backlog note, --details-file on backlog idea/update, "
       "--prompt-file on agents spawn",
       "low", std::nullopt, false},
      {"jiv_wrap_json", "Wrap an jiv verb to parse its output",
       "JSON-stdout contract: every -J verb prints exactly one document, [] on empty; documented envelope keys; "
       "--timeout on mail send/ask (rank 1)",
       "low", Probe{{"agents", "mail", "send", "--help"}, R"(--timeout\b)"}, true},
      {"ci_probe", "CI state for a commit, main, or PR",
       "no verb today: jiv do ci status <sha|main|pr> --watch is the asked remedy; do pr status is PR-keyed and "
       "carries no per-check names (rank 4)",
       "medium", Probe{{"help", "do", "--all"}, R"((?im)^\s*ci\s)"}, true},
      {"pr_threads", "PR review threads: list, reply, resolve",
       "no verb today: jiv do pr threads list|reply|resolve (rank 11)", "medium",
       Probe{{"do", "pr", "--help"}, R"((?im)^\s*threads\s)"}, true},
      {"gate_wait", "Wait for the spawn gate, then spawn", "existing: agents spawn --wait; hidden agents gate-status",
       "low", std::nullopt, false},
      {"liveness", "Is this worker alive",
       "no verb today: jiv agents liveness <handle> -J with transcript mtime + pid and a self-row positive control "
       "(rank 2)",
       "medium", Probe{{"help", "agents", "--all"}, R"((?im)^\s*liveness\s)"}, true},
      {"transcript", "Transcript search and tail", "existing: agents peek --grep with -A/--all", "low", std::nullopt,
       false},
      {"events", "Events journal query",
       "flag: --last / field-exclude on doctor event find; jiv review prior-head as the named verb the review skill "
       "calls (rank 7)",
       "low", Probe{{"doctor", "event", "find", "--help"}, R"(--last\b)"}, true},
      {"file_patch", "Programmatic source patch", "none: harness bypass-mode policy, not an jiv cause", "medium",
       std::nullopt, false},
      {"git_wrap", "Git in a worktree", "none: worktree Bash isolation; doc remedy in worktree-mechanics", "medium",
       std::nullopt, false},
      {"test_lint", "Test or lint runner with an honest exit",
       "existing: jiv doctor test --log and jiv test --log write EXIT=<rc> as the last line", "low", std::nullopt,
       false},
      {"pr_state", "PR state for several PRs",
       "existing: jiv do pr info and jiv do pr list already answer this (cause two)", "low", std::nullopt, false},
      {"graph", "Graph read: subtree walk or batch status",
       "no verb today: jiv backlog tree <id> -J [--status !done] (rank 10)", "medium",
       Probe{{"help", "backlog", "--all"}, R"((?im)^\s*tree\s)"}, true},
      {"jiv_internal", "Import jiv internals to probe one function", "none: one-off probe targeting code under change",
       "medium", std::nullopt, false},
      {"vault_doc", "Vault doc append", "none: vault writes", "medium", std::nullopt, false},
      {"config", "Config probe", "none: one-off", "medium", std::nullopt, false},
      {"copy_for_diff", "Copy a file at a revision to compare sides",
       "no verb today: jiv do show <rev>:<path> and jiv do diff <rev-a> <rev-b> -- <path>, worktree-Bash safe "
       "(rank 12)",
       "medium", Probe{{"help", "do", "--all"}, R"((?im)^\s*show\s)"}, true},
      {"unknown", "Recurring scratch shape", "no verb: unknown recurring shape; see the census brief", "medium",
       std::nullopt, false},
  };
  return table;
}

const Remedy& remedy(std::string_view shape) {
  const auto& t = remedies();
  // The loop stops before the last row, since that row is the answer anyway when nothing else
  // matches. The table must therefore hold at least one row.
  for (std::size_t i = 0; i + 1 < t.size(); ++i)
    if (t[i].shape == shape) return t[i];
  return t.back();
}

namespace {

// Replaces matches from left to right, leaving the replacement text itself unscanned: `at` is an
// offset into the input and not into `out`.
std::string replace_all(const regex::Regex& re, std::string_view text, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto m = re.find(text, at);
    // A matching error is handled like no match, and the rest of the text is then copied
    // unchanged.
    if (!m || !*m) break;
    std::size_t s = (*m)->start(), e = (*m)->end();
    out.append(text.substr(at, s - at));
    out.append(with);
    // An empty match consumes nothing, so one character is copied and skipped; otherwise the
    // search would find the same spot forever.
    if (e == s) {
      if (s < text.size()) out += text[s];
      at = s + 1;
    } else {
      at = e;
    }
  }
  // After an empty match at the end, `at` is one past the size, where substr would throw; hence
  // the test.
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

// Each pattern is compiled once, on the first call. Any number other than 0, 1 or 2 selects
// whitespace.
const regex::Regex& pattern(int which) {
  static const regex::Regex quoted = *regex::Regex::compile(R"("[^"\n]*"|'[^'\n]*')");
  static const regex::Regex path = *regex::Regex::compile(R"(/[A-Za-z0-9_.\-/]+)");
  static const regex::Regex number = *regex::Regex::compile(R"(\b\d+(\.\d+)?\b)");
  static const regex::Regex space = *regex::Regex::compile(R"(\s+)");
  switch (which) {
    case 0:
      return quoted;
    case 1:
      return path;
    case 2:
      return number;
    default:
      return space;
  }
}

// Empty lines are kept, because blob_hashes() pairs lines with paths by position. A final newline
// adds no extra line, and a last line without one still counts: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> output_lines(std::string_view raw) {
  std::string text = text::utf8_lossy(raw);
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return lines;
}

}  // namespace

// Texts that differ in literals alone share a digest: `cat "a 1" /tmp/x9  42` becomes `cat S
// /tmp/x9  42`, then `cat S P  42`, `cat S P  N` and finally `cat S P N`. Whitespace is collapsed
// last because a quoted string may not cross a newline; joining the lines earlier would let a
// quote pair with one from a later line. Changing a pattern or placeholder changes the digests, so
// older ones no longer compare.
std::string fingerprint(std::string_view text) {
  std::string s = replace_all(pattern(0), text, "S");
  s = replace_all(pattern(1), s, "P");
  s = replace_all(pattern(2), s, "N");
  s = std::string(text::trim(s, text::Blanks::Unicode));
  s = replace_all(pattern(3), s, " ");
  return digest::hex(digest::sha256(s));
}

// Maps each path to the id git computes for its present content. Paths are sent one per line, so
// they must hold no newline, and the result is all or nothing: any failure gives an empty map.
std::map<std::string, std::string> blob_hashes(const fs::path& repo, const std::vector<std::string>& paths) {
  std::map<std::string, std::string> out;
  if (paths.empty()) return out;
  int in[2], outp[2];
  // Close-on-exec keeps the original pipe ends out of the child. If git inherited the write end of
  // its own input, it would never see that input end.
  if (::pipe2(in, O_CLOEXEC) != 0) return out;
  if (::pipe2(outp, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates on 0 and 1 do not carry the close-on-exec flag, so these two survive into git.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  // Relative paths are resolved by git against its working directory, so the child has to start in
  // the repository.
  posix_spawn_file_actions_addchdir_np(&fa, repo.c_str());
  const char* argv[] = {"git", "hash-object", "--stdin-paths", nullptr};
  pid_t pid = -1;
  // The spawn call returns its error number directly and does not report through errno.
  int rc = posix_spawnp(&pid, "git", &fa, nullptr, const_cast<char* const*>(argv), environ);
  // The child's two pipe ends are closed here whether or not the spawn worked. While this process
  // held outp[1] open, the read loop below would wait for an end that never comes.
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(outp[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(outp[0]);
    return out;
  }
  // Git answers each path as it reads it: the paths go in from a second thread
  // while this one reads, so neither pipe can fill and stall both processes.
  std::thread writer([fd = in[1], &paths] {
    for (const auto& p : paths) {
      std::string line = p + "\n";
      std::size_t done = 0;
      while (done < line.size()) {
        ssize_t n = bounded_cmd::write_no_sigpipe(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      // The break above leaves just the byte loop; a line cut short means that the pipe has
      // failed, so the remaining paths are given up too.
      if (done < line.size()) break;
    }
    ::close(fd);
  });
  std::string raw;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(outp[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(outp[0]);
  writer.join();
  int status = 0;
  pid_t w;
  do w = ::waitpid(pid, &status, 0);
  while (w < 0 && errno == EINTR);
  // A nonzero exit, as for a path git cannot open, discards the hashes already read as well.
  if (w != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return out;
  auto lines = output_lines(raw);
  // Git answers in input order, so line i belongs to path i; the double bound guards against a
  // different number of lines.
  for (std::size_t i = 0; i < lines.size() && i < paths.size(); ++i) out[paths[i]] = lines[i];
  return out;
}

// Collects the ids of the blobs in the repository's object store, whether or not a commit reaches
// them. An empty set can also mean that git failed.
std::set<std::string> repo_blob_set(const fs::path& repo) {
  std::set<std::string> out;
  bounded_cmd::Command cmd("git", {"cat-file", "--batch-all-objects", "--batch-check"});
  cmd.cwd = repo;
  // The largest possible timeout leaves a big repository as long as it needs to list its objects.
  auto r = bounded_cmd::output_with_timeout_result(std::move(cmd), std::numeric_limits<std::uint64_t>::max());
  // Capped output is refused, since from a partial list a blob that exists would look absent.
  if (!r || !r->success() || r->out_capped) return out;
  for (const auto& line : output_lines(r->out)) {
    std::vector<std::string_view> fields;
    std::string_view l = line;
    for (std::size_t at = l.find_first_not_of(" \t"); at != std::string_view::npos;) {
      std::size_t end = l.find_first_of(" \t", at);
      fields.push_back(l.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      at = end == std::string_view::npos ? end : l.find_first_not_of(" \t", end);
    }
    // Each line reads id, type, size; trees, commits and tags are passed over, and a line with
    // fewer than two fields is ignored.
    if (fields.size() >= 2 && fields[1] == "blob") out.insert(std::string(fields[0]));
  }
  return out;
}

std::string utc_seconds(WallTime t) { return time_text::rfc3339_seconds(t); }

// Takes `jobs` and `files` as given and does not count them from `pairs`, which supply the times
// and specimens. When no pair has this shape, both times and the specimen list are empty in the
// text.
std::string details_body(std::string_view shape, std::uint64_t jobs, std::uint64_t files,
                         const std::vector<Pair>& pairs, std::string_view verb_hint) {
  std::string first, last;
  std::vector<std::pair<WallTime, std::string>> specimens;
  for (const auto& p : pairs) {
    if (p.shape != shape) continue;
    std::string f = utc_seconds(p.first_seen), l = utc_seconds(p.last_seen);
    // Comparing as text is enough: UTC timestamps of this fixed form sort in time order.
    if (first.empty() || f < first) first = f;
    if (last.empty() || l > last) last = l;
    specimens.insert(specimens.end(), p.specimens.begin(), p.specimens.end());
  }
  // Newest first, so that the next loop can take the first three; specimens with equal times keep
  // the order they had in `pairs`.
  std::stable_sort(specimens.begin(), specimens.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> newest;
  for (std::size_t i = 0; i < specimens.size() && i < 3; ++i) newest.push_back(specimens[i].second);
  return "Scratch-shape sweep (census " + std::string(kCensusPath) + ", section 6 rule table, first hit wins). rule " +
         std::string(shape) + ": " + std::to_string(files) + " authored files across " + std::to_string(jobs) +
         " jobs inside the window; first " + first + ", last " + last + ". Newest specimens: " +
         text::join(newest, ", ") + ". Verb hint: " + std::string(verb_hint) +
         ". One recurrence is one (job, shape) pair: files per job measure one agent's habit, distinct jobs measure "
         "fleet need.";
}

// Finds the last JSON object that runs to the end of the text, and takes the node from it. In
// `done {"id":"t-1","x":{"y":2}}` the inner brace is tried first, but `{"y":2}}` has a brace left
// over and fails to parse; the next brace to the left gives the whole object and "t-1".
std::optional<std::string> receipt_node(std::string_view text) {
  // Position 0 has to end the search, because at - 1 would wrap round and start again from the
  // end.
  for (std::size_t at = text.rfind('{'); at != std::string_view::npos; at = at == 0 ? std::string_view::npos
                                                                                      : text.rfind('{', at - 1)) {
    json_text::Json v = json_text::Json::parse(text.substr(at), nullptr, false);
    if (v.is_discarded()) continue;
    auto str = [&](const char* k) -> std::optional<std::string> {
      if (v.is_object() && v.contains(k) && v[k].is_string()) return v[k].get<std::string>();
      return std::nullopt;
    };
    // A "wave" receipt names its node in `node_id`; if that is no string, `id` is tried as for
    // other outcomes.
    if (v.is_object() && v.contains("outcome") && v["outcome"] == "wave") {
      if (auto n = str("node_id")) return n;
    }
    // The first object that parses decides, so one without a string `id` gives none and earlier
    // objects are not searched.
    return str("id");
  }
  return std::nullopt;
}

// Imports into the event store before querying it, so that the query can see newly imported rows.
// The import's result is ignored, and the query runs even if it failed.
std::vector<json_text::Json> read_journal(const fs::path& journal) {
  (void)event_store::import_all(journal);
  std::vector<json_text::Json> out;
  auto rows = event_store::query_events(journal, event_store::EventQuery{});
  if (!rows) return out;
  for (const auto& row : *rows) {
    json_text::Json v = json_text::Json::parse(row.line, nullptr, false);
    // A row that is not valid JSON is dropped by itself, without losing the others.
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

// Without an emitter this does nothing, and the result of emitting is ignored, so a failure to
// record the event does not reach the caller.
void emit_filed(const events::EventEmitter* emitter, std::string_view shape, std::string_view node_id,
                std::string_view outcome, std::uint64_t jobs, std::uint64_t files,
                const std::optional<std::string>& caused_by) {
  if (!emitter) return;
  json_text::Json data = json_text::Json::object();
  data["shape"] = shape;
  data["node_id"] = node_id;
  data["outcome"] = outcome;
  data["jobs"] = jobs;
  data["files"] = files;
  // The key is left out when there is no cause; readers see it missing and not as null.
  if (caused_by) data["caused_by"] = *caused_by;
  (void)emitter->emit("scratch_shape_filed", data);
}

}  // namespace jiv::scratch
