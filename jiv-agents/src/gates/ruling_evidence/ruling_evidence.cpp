#include "gates/ruling_evidence/ruling_evidence.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <regex>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "graph/store/graph_db.h"
#include "graph/store/graph_path.h"
#include "os/bounded_cmd/bounded_cmd.h"

namespace jiv::evidence {

namespace {

constexpr size_t kReadCap = 5;
constexpr const char* kNouns = "(?:lines?|call sites?|callers?|consumers?|usages?|occurrences?|matches|files?)";

struct Patterns {
  std::regex citation{R"(\b[\w./\\-]+\.(?:py|rs|ts|tsx|js|sh|md|toml|yaml|json):\d+(?:-\d+)?)"};
  std::regex negative{std::string(R"(\b(?:no|zero)\s+)") + kNouns};
  std::regex counted{std::string(R"(\b\+?\d+\s+)") + kNouns};
  std::regex decision_id{R"(\bd-[0-9a-f]{8}\b)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string head_of(std::string_view out) {
  // A stored row stays small: five lines and 400 characters at most.
  size_t lines = 0, chars = 0, end = 0;
  for (; end < out.size(); ++end) {
    auto c = static_cast<unsigned char>(out[end]);
    if ((c & 0xC0) == 0x80) continue;  // inside one character
    if (chars == 400 || (c == '\n' && ++lines == 5)) break;
    ++chars;
  }
  return std::string(out.substr(0, end));
}

std::string commit_of(const std::filesystem::path& root) {
  bounded_cmd::Command git("git", {"rev-parse", "HEAD"});
  git.cwd = root;
  auto out = bounded_cmd::output_with_timeout_result(std::move(git), 20);
  if (!out || !out->success()) return "";
  return std::string(text::trim(text::utf8_lossy(out->out)));
}

std::string did_not_run(std::string_view command, std::string_view why) {
  return fmt::format("read '{}' did not run ({}) and stored no row. A ruling whose own read does not run is not evidence.",
                     command, why);
}

Result<std::vector<json_text::Json>, GateRefusal> run_reads(const std::vector<std::string>& reads,
                                                            const std::filesystem::path& root,
                                                            const ShellRunner& runner) {
  if (reads.size() > kReadCap)
    return Err(GateRefusal{"reads", fmt::format("cap is {} reads per ruling, got {}", kReadCap, reads.size())});
  std::string commit = commit_of(root);
  std::vector<json_text::Json> rows;
  bool all_zero = true;
  for (const auto& cmd : reads) {
    auto ran = runner(cmd, root);
    if (!ran) return Err(GateRefusal{"reads", did_not_run(cmd, ran.error())});
    if (ran->exit == 126 || ran->exit == 127)
      return Err(GateRefusal{"reads", did_not_run(cmd, fmt::format("exit {}", ran->exit))});
    auto trimmed = text::trim(ran->out);
    if (!trimmed.empty() && trimmed != "0") all_zero = false;
    json_text::Json row = json_text::Json::object();
    row["cmd"] = cmd;
    row["exit"] = ran->exit;
    row["out_head"] = head_of(ran->out);
    row["ts"] = time_text::now_rfc3339_ms();
    row["head_sha"] = commit;
    rows.push_back(std::move(row));
  }
  if (all_zero && !reads.empty())
    return Err(GateRefusal{
        "reads", fmt::format("read '{}' produced a zero. A zero needs a control: a second --read of the same shape aimed "
                             "at something known to be present. Check the axes that could move the reading - symbol, "
                             "age, directory - before trusting the zero.",
                             reads.front())});
  return rows;
}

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

Result<ShellOutput, std::string> shell_run(std::string_view command, const std::filesystem::path& dir,
                                           unsigned limit_secs) {
  bounded_cmd::Command sh("sh", {"-c", std::string(command)});
  sh.cwd = dir;
  auto start = std::chrono::steady_clock::now();
  auto out = bounded_cmd::output_with_timeout_result(std::move(sh), limit_secs);
  if (!out) return Err(fmt::format("os error {}", out.error().os_error ? std::strerror(out.error().os_error)
                                                                        : out.error().text));
  if (out->timed_out) return Err(std::string("timeout"));
  ShellOutput r;
  if (text::valid_utf8(out->out)) r.out = std::move(out->out);
  r.exit = out->exit_code().value_or(-1);
  r.elapsed_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

std::vector<std::string> find_code_claims(std::string_view text) {
  std::vector<std::string> kept;
  std::string s(text);
  for (const std::regex* re : {&patterns().citation, &patterns().negative, &patterns().counted}) {
    for (std::sregex_iterator it(s.begin(), s.end(), *re), end; it != end; ++it) {
      std::string m = it->str();
      if (std::find(kept.begin(), kept.end(), m) == kept.end()) kept.push_back(std::move(m));
    }
  }
  return kept;
}

Result<std::vector<std::string>, std::string> known_decision_ids() {
  auto conn = backlog::read_connection(graph_store::default_graph_path());
  if (!conn) return Err(conn.error().message());
  auto st = conn->prepare("SELECT lower(event_id) FROM decisions WHERE event_type = 'operator_decision'");
  if (!st) return Err(st.error().message());
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    if (!row) return Err(row.error().message());
    if (!*row) break;
    ids.push_back(st->col_text(0));
  }
  return ids;
}

std::vector<std::string> check_decision_citations(std::string_view text) {
  std::string s(text);
  std::vector<std::string> cited;
  for (std::sregex_iterator it(s.begin(), s.end(), patterns().decision_id), end; it != end; ++it)
    if (std::find(cited.begin(), cited.end(), it->str()) == cited.end()) cited.push_back(it->str());
  if (cited.empty()) return {};
  auto known = known_decision_ids();
  if (!known)
    return {fmt::format("the decision store could not be read ({}); the citation cannot be checked, and an unchecked "
                        "citation is not a pass",
                        known.error())};
  std::vector<std::string> failures;
  for (const auto& id : cited) {
    if (std::find(known->begin(), known->end(), id) != known->end()) continue;
    std::string upper = id;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    failures.push_back(fmt::format(
        "{0}: no ruling on this machine carries this id. Check it with jiv backlog decisions {0}, cite the live ruling, "
        "or write the id as {1} (capitals) when it is an example",
        id, upper));
  }
  return failures;
}

Result<std::vector<json_text::Json>, GateRefusal> check_ruling_evidence(std::string_view ruling,
                                                                        const std::vector<std::string>& reads,
                                                                        const std::filesystem::path& root,
                                                                        const ShellRunner& runner) {
  // A citation that does not resolve is refused whatever reads come with it.
  if (auto failures = check_decision_citations(ruling); !failures.empty()) {
    std::string joined;
    for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
    return Err(GateRefusal{"citation", joined + ". Fix or drop the citation; an attached read does not save it."});
  }
  auto claims = find_code_claims(ruling);
  if (claims.empty()) return std::vector<json_text::Json>{};
  if (reads.empty()) return Err(GateRefusal{"unmeasured", unmeasured(claims.front())});
  return run_reads(reads, root, runner);
}

}  // namespace jiv::evidence
