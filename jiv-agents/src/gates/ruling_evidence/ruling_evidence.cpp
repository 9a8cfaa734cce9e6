/*
 * Decides whether a ruling or a note may stand, by checking the files, decision ids and
 * measurements its text relies on. Both lanes take the same path: citations are resolved first,
 * then claims about code are picked out by pattern, and the attached reads run last, if there are
 * claims for them to back. Reads go through a runner the caller supplies and become JSON rows
 * stamped with the time and the commit. Refusals come back as values holding a kind and a message.
 * The one thing kept between calls is the compiled pattern set.
 */
#include "gates/ruling_evidence/ruling_evidence.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "base/text/lower.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"
#include "plans/decision_index/decision_index.h"

namespace jiv::evidence {

namespace {

// A longer list is refused whole, not cut down to its first five.
constexpr size_t kReadCap = 5;
// git answers these reads at once in a sound repository; a hung one must not
// hold the record it was asked for.
constexpr std::uint64_t kGitSecs = 10;
// Shared by the negative and the counted pattern, so that "no callers" and "3 callers" are
// recognised for the same set of nouns.
constexpr const char* kNouns = "(?:lines?|call sites?|callers?|consumers?|usages?|occurrences?|matches|files?)";

struct Patterns {
  // Matches a path with one of the listed extensions, a colon, and a line or a range of lines,
  // such as src/a.rs:3 or src/a.rs:3-7.
  std::regex citation{R"(\b[\w./\\-]+\.(?:py|rs|ts|tsx|js|sh|md|toml|yaml|json):\d+(?:-\d+)?)"};
  std::regex negative{std::string(R"(\b(?:no|zero)\s+)") + kNouns};
  std::regex counted{std::string(R"(\b\+?\d+\s+)") + kNouns};
  // Matches lower case alone, which is what lets an author write an id in capitals as an example.
  // The closing word boundary keeps a longer run of hex digits from matching by its first eight.
  std::regex decision_id{R"(\bd-[0-9a-f]{8}\b)"};
};

// Compiling a regex is costly, so the set is built on the first call and reused. Initialisation of
// a local static is thread-safe, and the set is const afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string head_of(std::string_view out) {
  // A stored row stays small: five lines and 400 characters at most.
  size_t lines = 0, chars = 0, end = 0;
  for (; end < out.size(); ++end) {
    auto c = static_cast<unsigned char>(out[end]);
    // UTF-8 continuation bytes are neither counted nor tested as a stopping point, so the cut
    // falls just before the first byte of a character and never splits one.
    if ((c & 0xC0) == 0x80) continue;  // inside one character
    // The test comes before the count, so the stopping character is left out. The output of seq 1
    // 10 becomes "1\n2\n3\n4\n5" without a final newline, while a short "0\n" keeps its own.
    if (chars == 400 || (c == '\n' && ++lines == 5)) break;
    ++chars;
  }
  return std::string(out.substr(0, end));
}

// Gives an empty string when git cannot start, hangs or fails, for example outside a repository.
// The commit is a label on the row, so lacking one does not refuse the read.
std::string commit_of(const std::filesystem::path& root) {
  bounded_cmd::Command git("git", {"rev-parse", "HEAD"});
  git.cwd = root;
  auto out = bounded_cmd::output_with_timeout_result(std::move(git), kGitSecs);
  if (!out || out->timed_out || !out->success()) return "";
  return std::string(text::trim(text::utf8_lossy(out->out)));
}

std::string did_not_run(std::string_view command, std::string_view why) {
  return fmt::format(
      "read '{}' did not run ({}) and stored no row. A ruling whose own read does not run is not evidence.", command,
      why);
}

// Names a single claim, the first one found, even when the text makes several.
std::string unmeasured(std::string_view claim) {
  return fmt::format(
      "the ruling asserts a code fact ('{}') and carries no read. Attach --read <command>: it runs at record time and "
      "its output is stored on the row. jiv inbox decide and jiv inbox law set take --read. jiv inbox outstanding "
      "clear does not: record the answer with jiv inbox decide <subject> \"<answer>\" --question-id <q> --read "
      "\"<command>\", then run jiv inbox outstanding clear <q> with no --answer. Example: --read \"rg -n '<term>' "
      "<file>\". Pair a zero with a control.",
      claim);
}

}  // namespace

Result<std::vector<json_text::Json>, GateRefusal> run_reads(const std::vector<std::string>& reads,
                                                            const std::filesystem::path& root,
                                                            const ShellRunner& runner) {
  if (reads.size() > kReadCap)
    return Err(GateRefusal{"unmeasured", fmt::format("cap is {} reads per ruling, got {}", kReadCap, reads.size())});
  // Read once, before the commands run, so the rows of one call all carry the same commit even if
  // a read were to move HEAD.
  std::string commit = commit_of(root);
  std::vector<json_text::Json> rows;
  bool all_zero = true;
  for (const auto& cmd : reads) {
    auto ran = runner(cmd, root);
    if (!ran) return Err(GateRefusal{"unmeasured", did_not_run(cmd, ran.error())});
    // By shell convention 127 means the command was not found and 126 that it could not be
    // executed. Other non-zero codes are kept as readings: grep exits with 1 when it finds
    // nothing, and that is a result.
    if (ran->exit == 126 || ran->exit == 127)
      return Err(GateRefusal{"unmeasured", did_not_run(cmd, fmt::format("exit {}", ran->exit))});
    auto trimmed = text::trim(ran->out);
    // This compares text, not numbers: "0\n" and empty output are zeros, "00" is not. One other
    // reading anywhere in the list is enough to serve as the control for the rest.
    if (!trimmed.empty() && trimmed != "0") all_zero = false;
    json_text::Json row = json_text::Json::object();
    row["cmd"] = cmd;
    row["exit"] = ran->exit;
    row["out_head"] = head_of(ran->out);
    row["ts"] = time_text::now_rfc3339_like();
    row["head_sha"] = commit;
    rows.push_back(std::move(row));
  }
  // This has to wait until the loop is done, since the control may be the last read. The emptiness
  // test is needed because all_zero starts out true, and without it a call with no reads would
  // reach reads.front() on an empty vector.
  if (all_zero && !reads.empty())
    return Err(GateRefusal{
        "unmeasured",
        fmt::format("read '{}' produced a zero. A zero needs a control: a second --read of the same shape aimed "
                    "at something known to be present. Check the axes that could move the reading - symbol, "
                    "age, directory - before trusting the zero.",
                    reads.front())});
  return rows;
}

Result<ShellOutput, std::string> shell_run(std::string_view command, const std::filesystem::path& dir,
                                           unsigned limit_secs) {
  // The command goes to the shell as one argument, so pipes, quotes and semicolons in it are
  // interpreted by sh and not here.
  bounded_cmd::Command sh("sh", {"-c", std::string(command)});
  sh.cwd = dir;
  auto start = std::chrono::steady_clock::now();
  auto out = bounded_cmd::output_with_timeout_result(std::move(sh), limit_secs);
  // A system error number is turned into its usual text; when there is none, the runner's own
  // error text is used.
  if (!out)
    return Err(
        fmt::format("os error {}", out.error().os_error ? std::strerror(out.error().os_error) : out.error().text));
  if (out->timed_out) return Err(std::string("timeout"));
  ShellOutput r;
  // Output that is not valid UTF-8 is dropped, leaving out empty, so run_reads will count such a
  // reading as a zero.
  if (text::valid_utf8(out->out)) r.out = std::move(out->out);
  r.exit = out->exit_code().value_or(-1);
  r.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

std::vector<std::string> find_code_claims(std::string_view text) {
  std::vector<std::string> kept;
  // The regex iterators point into this copy, so it has to outlive the loops below.
  std::string s(text);
  // The pattern order sets the order of the result, and with it the claim an unmeasured refusal
  // quotes. For "no callers; 3 lines in a.rs:7" the result is a.rs:7, no callers, 3 lines.
  for (const std::regex* re : {&patterns().citation, &patterns().negative, &patterns().counted}) {
    for (std::sregex_iterator it(s.begin(), s.end(), *re), end; it != end; ++it) {
      std::string m = it->str();
      if (std::find(kept.begin(), kept.end(), m) == kept.end()) kept.push_back(std::move(m));
    }
  }
  return kept;
}

namespace {

constexpr size_t kWalkBudget = 1000;
// A cited file is read whole to count its lines; one past this is not source.
constexpr size_t kFileCap = size_t{1} << 30;

// Lists the paths a citation may name, relative to root. git is asked first; if it cannot start,
// times out or fails, a bounded walk of the directory takes its place.
Result<std::vector<std::string>, std::string> tracked_files(const std::filesystem::path& root) {
  bounded_cmd::Command git("git", {"ls-files"});
  git.cwd = root;
  std::vector<std::string> files;
  if (auto out = bounded_cmd::output_with_timeout_result(std::move(git), kGitSecs);
      out && !out->timed_out && out->success()) {
    std::string listing = text::utf8_lossy(out->out);
    size_t start = 0;
    // Splits on newlines, skips empty lines and keeps a last line that has no newline after it.
    while (start < listing.size()) {
      size_t nl = listing.find('\n', start);
      std::string line = listing.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty()) files.push_back(std::move(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  } else {
    size_t budget = kWalkBudget;
    // Running out of budget is an error because the list would be cut at an arbitrary point, and a
    // citation of an existing file could then be reported as naming none.
    if (walk_files(root, root, files, budget) == Walk::exhausted)
      return Err(
          fmt::format("the root {} is not a usable git repository (the walk stopped at {} entries); run from "
                      "the repo so citations resolve against tracked files",
                      root.string(), kWalkBudget));
    // Directory iteration has no specified order, so sorting makes the list the same from run to
    // run.
    std::sort(files.begin(), files.end());
  }
  for (auto& f : files) std::replace(f.begin(), f.end(), '\\', '/');
  return files;
}

// A last line without a newline still counts: "a\nb" and "a\nb\n" are both 2 lines, and an empty
// file has 0.
size_t line_count(std::string_view bytes) {
  if (bytes.empty()) return 0;
  size_t n = static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  return bytes.back() == '\n' ? n : n + 1;
}

}  // namespace

Walk walk_files(const std::filesystem::path& root, const std::filesystem::path& dir, std::vector<std::string>& out,
                std::size_t& budget) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  if (ec) return Walk::failed;
  for (; it != end; it.increment(ec)) {
    if (ec) return Walk::failed;
    // The budget is tested when there is an entry to pay for, so a tree of exactly 1000 entries
    // ends as done and the 1001st ends the walk. Recursive calls share the same counter, which
    // makes it a limit on the whole tree and not on one directory.
    if (budget == 0) return Walk::exhausted;
    --budget;
    const auto& path = it->path();
    std::error_code dir_ec;
    if (std::filesystem::is_directory(path, dir_ec)) {
      std::string name = path.filename().string();
      std::error_code git_ec;
      // Skipped directories have already been paid for above. A .git entry inside a directory,
      // whether file or folder, marks it as a checkout of its own, whose files do not belong to
      // this root.
      if (name == ".git" || name == "target" || std::filesystem::exists(path / ".git", git_ec)) continue;
      // Any ending other than done stops the callers further up as well; the paths appended so far
      // stay in out.
      if (auto r = walk_files(root, path, out, budget); r != Walk::done) return r;
      continue;
    }
    // Paths are taken relative to root, not dir, so a file found in a recursive call is listed as
    // sub/name, the form git's list uses.
    std::string rel = text::utf8_lossy(path.lexically_relative(root).string());
    std::replace(rel.begin(), rel.end(), '\\', '/');
    out.push_back(std::move(rel));
  }
  return Walk::done;
}

std::vector<std::string> check_citations(std::string_view text, const std::filesystem::path& root) {
  std::string s(text);
  std::vector<std::string> cited;
  for (std::sregex_iterator it(s.begin(), s.end(), patterns().citation), end; it != end; ++it)
    if (std::find(cited.begin(), cited.end(), it->str()) == cited.end()) cited.push_back(it->str());
  // Returning here keeps a text without file citations from starting git or walking the directory.
  if (cited.empty()) return {};
  auto tracked = tracked_files(root);
  // If the file list cannot be built, that one error is reported in place of a failure for each
  // citation.
  if (!tracked) return {tracked.error()};
  std::vector<std::string> failures;
  for (const auto& claim : cited) {
    // Splits at the last colon and keeps the start of a range: src/a.rs:3-7 gives the path
    // src/a.rs and the number 3. Without a dash, find returns npos and substr keeps the whole
    // number.
    size_t colon = claim.rfind(':');
    std::string path = claim.substr(0, colon);
    std::string number = claim.substr(colon + 1);
    number = number.substr(0, number.find('-'));
    std::uint64_t line = text::parse_decimal<std::uint64_t>(number).value_or(0);
    std::optional<std::string> file;
    // An exact path wins outright, so a file at the root can be cited by name even when a
    // subdirectory holds another of the same name.
    if (std::find(tracked->begin(), tracked->end(), path) != tracked->end()) {
      file = path;
    } else {
      std::vector<std::string> matches;
      for (const auto& t : *tracked) {
        size_t slash = t.rfind('/');
        // Otherwise the citation must equal a file's last path component: a.rs finds src/a.rs, but
        // a partial path such as b/a.rs does not find src/b/a.rs.
        if ((slash == std::string::npos ? t : t.substr(slash + 1)) == path) matches.push_back(t);
      }
      if (matches.empty()) {
        failures.push_back(claim + ": names no tracked file");
        continue;
      }
      // With several files of that name there is no telling which was meant, so the author is
      // asked for the full path.
      if (matches.size() > 1) {
        failures.push_back(fmt::format("{}: '{}' resolves to {} tracked files; write the repo-relative path", claim,
                                       path, matches.size()));
        continue;
      }
      file = matches.front();
    }
    // Lines are counted in the file on disk, not in the commit, so a file git still tracks but
    // that has been deleted ends up here as unreadable.
    auto bytes = safe_read::read_regular(root / *file, kFileCap);
    if (!bytes) {
      failures.push_back(claim + ": the file exists but is unreadable");
      continue;
    }
    // The last line itself is valid: in a file of 10 lines, citing 10 passes and 11 fails.
    if (size_t n = line_count(*bytes); n < line) failures.push_back(fmt::format("{}: the file has {} lines", claim, n));
  }
  return failures;
}

Result<std::vector<std::string>, std::string> known_decision_ids() {
  // The graph's decisions are read through its database file, which names the
  // same store as the graph path and is there even where the legacy graph file
  // has been retired.
  auto read = decision_index::read_store_rows_counted(backlog::database_path(graph_store::default_graph_path()),
                                                      decision_index::default_state_path("decisions.jsonl"));
  std::vector<std::string> ids;
  // No store at all is a machine on which nothing was ruled yet: no id is known.
  if (!read && read.error().starts_with("no decision store")) return ids;
  // Other errors must reach the caller. Returning an empty list for them would report a cited id
  // as unknown when the store was in fact never read.
  if (!read) return Err(std::move(read.error()));
  for (const auto& row : read->rows) {
    // A retraction is no ruling; a row that does not say what it is counts as one.
    auto type = row.find("_event_type");
    if (type != row.end() && type->is_string() && type->get_ref<const std::string&>() != "operator_decision") continue;
    auto id = row.find("decision_id");
    if (id == row.end() || !id->is_string()) continue;
    // Ids are stored in lower case because unknown_decision_ids looks them up in that form. The
    // same id can come from more than one row and is kept once.
    std::string lower = text::ascii_lower(id->get_ref<const std::string&>());
    if (std::find(ids.begin(), ids.end(), lower) == ids.end()) ids.push_back(std::move(lower));
  }
  return ids;
}

bool cites_decision_id(std::string_view text) {
  return std::regex_search(text.begin(), text.end(), patterns().decision_id);
}

// Expects known to be in lower case already, as known_decision_ids returns it.
std::vector<std::string> unknown_decision_ids(std::string_view text, const std::vector<std::string>& known) {
  std::string s(text);
  std::vector<std::string> unknown;
  for (std::sregex_iterator it(s.begin(), s.end(), patterns().decision_id), end; it != end; ++it) {
    const std::string id = it->str();
    if (std::find(known.begin(), known.end(), text::ascii_lower(id)) != known.end()) continue;
    if (std::find(unknown.begin(), unknown.end(), id) == unknown.end()) unknown.push_back(id);
  }
  return unknown;
}

// The capital form offered here does not match the id pattern, so an author who follows the advice
// for an example will not be stopped again.
std::string unknown_decision_text(std::string_view id) {
  std::string upper(id);
  // The cast matters because toupper is undefined for a negative char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format(
      "{0}: no ruling on this machine carries this id. Check it with jiv backlog decisions {0}, cite the live ruling, "
      "or write the id as {1} (capitals) when it is an example",
      id, upper);
}

std::vector<std::string> check_decision_citations_against(std::string_view text,
                                                          const std::vector<std::string>& known) {
  std::vector<std::string> failures;
  for (const auto& id : unknown_decision_ids(text, known)) failures.push_back(unknown_decision_text(id));
  return failures;
}

std::string unreadable_store_text(std::string_view error) {
  return fmt::format(
      "the decision store could not be read ({}); the citation cannot be checked, and an unchecked citation is not a "
      "pass",
      error);
}

std::vector<std::string> check_decision_citations(std::string_view text) {
  if (!cites_decision_id(text)) return {};
  auto known = known_decision_ids();
  // An unreadable store becomes a failure of its own, so the text is refused and not let through
  // unchecked.
  if (!known) return {unreadable_store_text(known.error())};
  return check_decision_citations_against(text, *known);
}

namespace {

// Both kinds of failure are gathered before anything is refused, file citations first, so the
// author sees them all in one message.
std::vector<std::string> citation_failures(std::string_view text, const std::filesystem::path& root) {
  auto failures = check_citations(text, root);
  for (auto& f : check_decision_citations(text)) failures.push_back(std::move(f));
  return failures;
}

std::string joined(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) out += (out.empty() ? "" : "; ") + f;
  return out;
}

}  // namespace

Result<std::vector<json_text::Json>, GateRefusal> check_ruling_evidence(std::string_view ruling,
                                                                        const std::vector<std::string>& reads,
                                                                        const std::filesystem::path& root,
                                                                        const ShellRunner& runner) {
  // A citation that does not resolve is refused whatever reads come with it.
  if (auto failures = citation_failures(ruling, root); !failures.empty())
    return Err(
        GateRefusal{"citation", joined(failures) + ". Fix or drop the citation; an attached read does not save it."});
  // A file citation is itself a claim. A ruling that cites an existing line, such as src/a.rs:3,
  // has passed the check above and still needs a read.
  auto claims = find_code_claims(ruling);
  // Attached reads are not run when there is no claim for them to back; the empty list tells the
  // caller that no rows exist.
  if (claims.empty()) return std::vector<json_text::Json>{};
  if (reads.empty()) return Err(GateRefusal{"unmeasured", unmeasured(claims.front())});
  return run_reads(reads, root, runner);
}

// Follows the same steps as check_ruling_evidence but differs when claims come without reads: a
// note passes with them listed, where a ruling is refused.
Result<NotePass, GateRefusal> note_evidence(std::string_view text, const std::vector<std::string>& reads,
                                            const std::filesystem::path& root, const ShellRunner& runner) {
  if (auto failures = citation_failures(text, root); !failures.empty())
    return Err(GateRefusal{"citation", joined(failures)});
  auto claims = find_code_claims(text);
  if (claims.empty()) return NotePass{};
  // A note may state what it did not measure, as long as it says so: the
  // claims come back listed for its reader.
  if (reads.empty()) return NotePass{std::nullopt, std::move(claims)};
  auto rows = run_reads(reads, root, runner);
  if (!rows) return Err(std::move(rows.error()));
  // Once the reads have run, claims stays unset, so a passing note carries rows or claims but not
  // both.
  return NotePass{std::move(*rows), std::nullopt};
}

}  // namespace jiv::evidence
