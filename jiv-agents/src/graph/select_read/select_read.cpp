/*
 * Runs a backlog command as a child process under a time budget and turns what the child leaves
 * behind into one JSON receipt on standard output. run checks the words and hands them to
 * select_read, which builds the command, sorts the result by start failure, signal, exit code and
 * output, and passes a non-null `next` answer through enrich_next for a second lookup. The `held`
 * mode takes its answer from needs::held_map instead. A receipt that prints gives exit code 0
 * whatever its status, so a caller has to read the status; wrong usage gives 2.
 */
#include "graph/select_read/select_read.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "board/scope/scope.h"
#include "config/agents_config/auto_continue.h"
#include "evidence/scrape/scrape.h"
#include "needs/held/held.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/census/census.h"

namespace jiv::select_read {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUsage =
    "usage: jiv-agents select-read <next|undispatched|lane-fill|held> [--project P] [--mission M] [--max N] [--claim] "
    "[--json]\n";
// Seconds for the `backlog get` lookup. They come on top of the mode's own budget and are not
// counted in the receipt's elapsed_ms.
constexpr std::uint64_t kEnrichBudget = 30;

// The clock is steady, so a change of the system time can't distort the result; part milliseconds
// are cut off, not rounded.
std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The first `n` characters (code points) of a text.
std::string first_chars(const std::string& s, size_t n) {
  return std::string(text::first_code_points(s, n));
}

// The last return takes whatever is neither `next` nor `undispatched`, so the mode must be
// validated first, as run does.
std::vector<std::string> mode_words(std::string_view mode) {
  if (mode == "next") return {"backlog", "next"};
  if (mode == "undispatched") return {"backlog", "undispatched", "--json"};
  return {"backlog", "lane-fill", "--json", "--claim"};
}

// The "-" for a missing project keeps the detail text in one fixed form; project_from_detail turns
// it back into no project.
std::string project_of(const std::vector<std::string>& forwarded) {
  for (size_t i = 0; i + 1 < forwarded.size(); ++i)
    if (forwarded[i] == "--project") return forwarded[i + 1];
  return "-";
}

// The error_code overload keeps a deleted or unreadable working directory from throwing; "."
// stands in for it.
fs::path current_dir() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

std::string self_program() {
  std::error_code ec;
  auto exe = census::own_executable(ec);
  if (!ec && !exe.empty()) return exe.string();
  return scrape::jiv_bin();
}

// The line is encoded in full before anything is printed, so an encoding failure leaves standard
// output empty and returns 1.
int print_receipt(const Receipt& r) {
  std::string line;
  try {
    line = json_text::compact_dumps(r.to_json(), false);
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "select-read: failed to encode receipt: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

int run_held() {
  const auto start = Clock::now();
  // The budget is only reported in this mode; no timer is set on the journal read.
  const std::int64_t bound = agents_config::auto_continue_select_timeout_s(current_dir());
  const fs::path cwd = current_dir();
  // The anchor path of the backlog, whose directory holds the question journals.
  fs::path graph = org_board::scope::graph_json_path();
  // A bare file name has an empty parent path, which is replaced by "." to name the current
  // directory.
  fs::path state_dir = graph.has_parent_path() ? graph.parent_path() : fs::path(".");
  Json answer = Json::object();
  try {
    for (const auto& [node, question] : needs::held_map(state_dir, cwd)) answer[node] = question;
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "select-read held: failed to encode answer: %s\n", e.what());
    return 1;
  }
  return print_receipt(receipt("ok", std::move(answer), bound, std::nullopt, ms_since(start), std::nullopt));
}

int usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 2;
}

}  // namespace

Json Receipt::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  // An answer of JSON null is still an engaged optional and is written as "answer":null, unlike an
  // absent answer, which drops the key.
  if (answer) out["answer"] = *answer;
  out["bound_s"] = bound_s;
  out["elapsed_ms"] = elapsed_ms;
  if (reason) out["reason"] = *reason;
  if (detail) out["detail"] = *detail;
  return out;
}

Receipt receipt(std::string status, std::optional<Json> answer, std::int64_t bound_s, std::optional<std::string> reason,
                std::int64_t elapsed_ms, std::optional<std::string> detail) {
  return Receipt{std::move(status), std::move(answer), bound_s, elapsed_ms, std::move(reason), std::move(detail)};
}

Receipt select_read(std::string_view mode_view, const std::vector<std::string>& forwarded, const std::string& program,
                    std::int64_t bound_s) {
  const std::string mode(mode_view);
  const auto start = Clock::now();
  bounded_cmd::Command cmd(program, mode_words(mode));
  for (const auto& f : forwarded) cmd.args.push_back(f);
  // A negative budget becomes 0 before the cast; cast as it is, -1 would wrap to an enormous
  // unsigned timeout.
  auto result = bounded_cmd::output_with_timeout_result(cmd, static_cast<std::uint64_t>(bound_s > 0 ? bound_s : 0));
  // Taken once, right after the child, so parsing and the enrichment lookup don't count. The
  // signal test below compares this same value with the budget.
  const std::int64_t elapsed = ms_since(start);
  auto error = [&](std::string detail) {
    return receipt("error", std::nullopt, bound_s, "next-error", elapsed, std::move(detail));
  };
  // The leading "project=<word> " is what project_from_detail reads back, so the word must stay
  // followed by a space.
  const std::string unmeasured_detail = "project=" + project_of(forwarded) + " bound=" + std::to_string(bound_s) +
                                        "s: jiv backlog " + mode + " did not answer inside its " +
                                        std::to_string(bound_s) + "s budget; the arm_watch heal lane retries it";
  auto unmeasured = [&](std::string detail) {
    return receipt("unmeasured", std::nullopt, bound_s, "select-unmeasured", elapsed, std::move(detail));
  };
  if (!result) return error("jiv backlog " + mode + " failed to start: " + result.error().message());
  const auto& out = *result;
  // Signals are handled before the exit code because a missing exit code reads as 0 further down
  // and would pass for success.
  if (out.signal()) {
    // A death by signal inside the budget is the child's own failure; at the
    // budget it is the runner's kill, and the read was not measured.
    if (elapsed < bound_s * 1000)
      return error("jiv backlog " + mode + " terminated before its " + std::to_string(bound_s) + "s budget");
    // With a 30s budget, a signal death at 200 ms is an error above, while one at 30004 ms lands
    // here.
    return unmeasured(unmeasured_detail);
  }
  if (out.exit_code().value_or(0) != 0) {
    const std::string err = text::utf8_lossy(out.err);
    // Only the quoted excerpt is cut to 160 characters; the search below covers the whole error
    // text, so a phrase further on still counts.
    const std::string excerpt = first_chars(err, 160);
    // A store that is down says nothing about the backlog: the read is retried, not failed.
    if (err.find("store keeper unavailable") != std::string::npos ||
        err.find("claim state is unavailable") != std::string::npos)
      return unmeasured(excerpt.empty() ? unmeasured_detail : unmeasured_detail + "; " + excerpt);
    return error("jiv backlog " + mode + " exited " + std::to_string(*out.exit_code()) + ": " + excerpt);
  }
  const std::string decoded = text::utf8_lossy(out.out);
  const std::string trimmed(text::trim(decoded, text::Blanks::Unicode));
  if (trimmed.empty()) return error("jiv backlog " + mode + " returned empty output");
  auto value = json_text::parse(trimmed);
  if (!value) return error("jiv backlog " + mode + " returned invalid JSON: " + first_chars(trimmed, 200));
  // A null answer to `next` is a valid result with no node to look up, so it skips enrichment and
  // is reported as ok.
  if (mode == "next" && !value->is_null()) {
    auto enriched = enrich_next(std::move(*value), program);
    if (!enriched) return error(enriched.error());
    return receipt("ok", std::move(*enriched), bound_s, std::nullopt, elapsed, std::nullopt);
  }
  return receipt("ok", std::move(*value), bound_s, std::nullopt, elapsed, std::nullopt);
}

Result<Json, std::string> enrich_next(Json answer, const std::string& program) {
  // The contains test comes first because indexing a missing key would insert it. The pointer
  // refers into answer, so it is used up before answer is changed.
  const Json* id = answer.is_object() && answer.contains("id") ? &answer["id"] : nullptr;
  if (!id || !id->is_string() || id->get_ref<const std::string&>().empty())
    return Err(std::string("jiv backlog next returned an unexpected shape"));
  // A non-empty directory saves the second child; an empty or non-string one is treated as
  // missing.
  if (auto it = answer.find("_resolved_cwd");
      it != answer.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return answer;
  // Best effort: whatever goes wrong with the lookup leaves the answer as it came.
  auto got = bounded_cmd::output_with_timeout_result(
      bounded_cmd::Command(program, {"backlog", "get", id->get<std::string>()}), kEnrichBudget);
  if (!got || !got->success()) return answer;
  auto doc = json_text::parse(text::utf8_lossy(got->out));
  if (!doc || !doc->is_object()) return answer;
  auto cwd = doc->find("_resolved_cwd");
  if (cwd == doc->end() || !cwd->is_string()) return answer;
  // Replaces an existing key where it stands, or adds the key if there was none.
  answer["_resolved_cwd"] = *cwd;
  return answer;
}

std::optional<std::string> project_from_detail(std::string_view detail) {
  auto at = detail.find("project=");
  if (at == std::string_view::npos) return std::nullopt;
  // 8 is the length of "project=".
  std::string_view rest = detail.substr(at + 8);
  std::string_view trimmed = text::trim(rest, text::Blanks::Unicode);
  size_t end = 0;
  // Walks by code point so that any Unicode space ends the word; bytes that don't decode are kept
  // as part of it. "alpha bound=120s" stops at 5 and gives "alpha".
  while (end < trimmed.size()) {
    auto cp = text::decode_lenient(trimmed, end);
    if (cp.valid && text::is_unicode_space(cp.cp)) break;
    end += cp.len;
  }
  std::string_view word = trimmed.substr(0, end);
  if (word.empty() || word == "-") return std::nullopt;
  return std::string(word);
}

int run(std::span<const std::string> words) {
  if (words.empty()) return usage();
  const std::string& mode = words[0];
  // Returns before the remaining words are looked at, so flags after `held` are ignored.
  if (mode == "held") return run_held();
  if (mode != "next" && mode != "undispatched" && mode != "lane-fill") return usage();
  std::vector<std::string> forwarded;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool takes_value = w == "--project" || w == "--mission" || w == "--max";
    if (w == "--max" && mode != "lane-fill") return usage();
    if (takes_value) {
      if (i + 1 >= words.size()) return usage();
      forwarded.push_back(w);
      // The next word is taken as the value whatever it looks like: `--project --json` forwards
      // "--json" as the project.
      forwarded.push_back(words[++i]);
      continue;
    }
    if (w == "--claim" || w == "--json" || w == "-J") {
      forwarded.push_back(w);
      continue;
    }
    return usage();
  }
  const std::int64_t bound = agents_config::auto_continue_select_timeout_s(current_dir());
  return print_receipt(select_read(mode, forwarded, self_program(), bound));
}

}  // namespace jiv::select_read
