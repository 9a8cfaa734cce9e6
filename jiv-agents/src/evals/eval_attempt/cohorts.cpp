/*
 * Turns recorded attempt rows into verdicts, and uses a declaration that splits task ids into
 * train, validation and qualification to report on the qualification tasks or export the train
 * rows. Both operations first pass the declaration through one guard, which validates it and, when
 * a repo is given, compares the bank with the pinned revision. Only then are the rows scanned line
 * by line. The report draws its counts from the same classification that the row listing uses,
 * while the export selects by task id alone.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/text/text.h"
#include "evals/eval_attempt/eval_attempt.h"
#include "evals/eval_attempt/internal/reads.h"
#include "graph/model/yaml_json.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/safe_read/safe_read.h"

namespace jiv::eval_attempt {

namespace fs = std::filesystem;

namespace {

// This order decides the order of validation errors and which role is found first for an id
// declared in several.
const char* const kRoles[] = {"train", "validation", "qualification"};

// An empty optional equals neither true nor false, so for an absent key both this and is_false
// answer false. The branches in classify depend on that difference.
bool is_true(const Json& obj, const char* key) { return internal::boolean(obj, key) == true; }

bool is_false(const Json& obj, const char* key) { return internal::boolean(obj, key) == false; }

Json optional_bool(const std::optional<bool>& b) { return b ? Json(*b) : Json(nullptr); }

Verdict legacy() { return Verdict{"legacy", std::nullopt, std::nullopt, false}; }

// The string elements of a declaration's role list; none when it is not a list.
std::vector<std::string> role_ids(const Json& declaration, const char* role) {
  std::vector<std::string> ids;
  if (!declaration.is_object()) return ids;
  auto it = declaration.find(role);
  if (it == declaration.end() || !it->is_array()) return ids;
  for (const auto& v : *it)
    if (v.is_string()) ids.push_back(v.get<std::string>());
  return ids;
}

std::string bank_rev_of(const Json& declaration) {
  if (!declaration.is_object()) return {};
  auto it = declaration.find("bank_rev");
  return it != declaration.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first twelve bytes of a revision, cut before a character they would split.
std::string short_rev(const std::string& rev) {
  // The byte tested is the first one left out. If a two-byte character fills bytes 11 and 12,
  // rev[12] is a continuation byte, so cut moves back to 11 and the whole character is dropped.
  size_t cut = std::min<size_t>(rev.size(), 12);
  if (cut < rev.size())
    while (cut > 0 && (static_cast<unsigned char>(rev[cut]) & 0xC0) == 0x80) --cut;
  return rev.substr(0, cut);
}

enum class Guard { ok, invalid, bank_changed };

// The refusal both operations share, with its message when they refuse.
std::pair<Guard, std::string> guard(const Json& declaration, const std::optional<Json>& known_ids,
                                    const std::optional<fs::path>& repo) {
  // No task ids are passed, because the guard needs only the errors and not the role lookup.
  const CohortCheck check = validate_cohorts(declaration, known_ids, std::nullopt);
  if (!check.ok) {
    std::string joined;
    for (const auto& e : check.errors) joined += (joined.empty() ? "" : "; ") + e;
    return {Guard::invalid, joined};
  }
  const std::string rev = bank_rev_of(declaration);
  // Without a repo the bank check is skipped. On a change the message is just the shortened
  // revision, and each caller builds its own sentence around it.
  if (repo && !bank_unchanged(*repo, rev)) return {Guard::bank_changed, short_rev(rev)};
  return {Guard::ok, {}};
}

// A git that cannot be started, runs out of time or exits non-zero gives false alike, so
// bank_unchanged answers "changed" whenever it cannot confirm otherwise.
bool git_ok(const fs::path& repo, std::vector<std::string> args) {
  bounded_cmd::Command cmd;
  cmd.program = "git";
  cmd.args = std::move(args);
  cmd.cwd = repo;
  auto out = bounded_cmd::output_with_timeout_result(std::move(cmd), 30);
  return out && !out->timed_out && out->success();
}

}  // namespace

Json Verdict::to_json() const {
  Json j = Json::object();
  j["status"] = status;
  j["graded"] = optional_bool(graded);
  j["retryable"] = retryable;
  j["rev_match"] = optional_bool(rev_match);
  return j;
}

// The first matching branch decides, so a fixture or worker problem outranks whatever the grader
// recorded. For example, grader_ran true with grader_passed false and no earlier match gives
// status "graded" with graded false: a failed task is still a valid grade.
Verdict classify(const Json& row, const std::optional<std::string>& expected_rev) {
  if (!row.is_object()) return legacy();
  auto obs_it = row.find("obs");
  if (obs_it == row.end() || !obs_it->is_object()) return legacy();
  const Json& obs = *obs_it;
  Verdict v;
  auto rev = row.find("bank_rev");
  // Left empty unless both the row and the caller supply a revision, so "unknown" stays distinct
  // from "mismatch".
  if (rev != row.end() && rev->is_string() && expected_rev) v.rev_match = rev->get<std::string>() == *expected_rev;
  // Only an explicit false counts; a row without fixture_prepared goes on to the later tests.
  if (is_false(obs, "fixture_prepared")) {
    v.status = "infrastructure";
    v.retryable = true;
  } else if (is_true(obs, "gate_blocked") || is_true(obs, "worker_timed_out") || is_true(obs, "cancelled") ||
             (is_true(obs, "worker_required") && !is_true(obs, "worker_started"))) {
    // A required worker counts as not started when worker_started is absent as well as when it is
    // false.
    v.status = "unavailable";
    v.retryable = true;
  } else if (const auto ran = internal::boolean(obs, "grader_ran"); !ran) {
    // Observations that do not say whether the grader ran are treated as legacy, though rev_match
    // set above is kept.
    v.status = "legacy";
  } else if (const auto passed = internal::boolean(obs, "grader_passed"); *ran && passed) {
    v.status = "graded";
    v.graded = *passed;
  } else {
    // Reached when the grader did not run, or ran without leaving a boolean grader_passed.
    v.status = "ungraded";
    v.retryable = true;
  }
  return v;
}

Json classify_rows(std::string_view text, const std::optional<std::string>& expected_rev) {
  Json out = Json::array();
  internal::each_line(text, [&](std::string_view line, size_t number) {
    // A line that does not parse still gets an entry, with a legacy verdict, so it stays visible
    // under its line number.
    auto row = json_text::parse(line);
    Json entry = Json::object();
    entry["line"] = number;
    const Json verdict = (row ? classify(*row, expected_rev) : legacy()).to_json();
    for (const char* key : {"status", "graded", "retryable", "rev_match"}) entry[key] = verdict[key];
    out.push_back(std::move(entry));
  });
  return out;
}

Result<Json, std::string> load_cohorts_yaml(const fs::path& path) {
  auto text = safe_read::read_regular(path, safe_read::kConfigCap);
  if (!text) return tl::make_unexpected(fmt::format("cannot read {}: {}", path.string(), text.error().reason));
  // The loaded document is discarded; this pass exists to report a syntax error in the parser's
  // own words, apart from the conversion failures below.
  try {
    (void)YAML::Load(*text);
  } catch (const YAML::Exception& e) {
    return tl::make_unexpected(fmt::format("malformed YAML in {}: {}", path.string(), e.what()));
  }
  backlog::model::YamlBounds bounds;
  bounds.max_bytes = safe_read::kConfigCap;
  auto value = backlog::model::yaml_to_json(*text, bounds);
  if (!value)
    return tl::make_unexpected(fmt::format("unconvertible cohort declaration in {}: {}", path.string(),
                                           "a key is not a scalar, or aliases expand past the reader's bounds"));
  if (!value->is_object()) return tl::make_unexpected(fmt::format("{}: top level must be a mapping", path.string()));
  auto rev = value->find("bank_rev");
  if (rev == value->end() || !rev->is_string() || text::trim(rev->get_ref<const std::string&>()).empty())
    return tl::make_unexpected(fmt::format("{}: 'bank_rev' must be a non-empty string", path.string()));
  // An omitted role becomes an empty list, so validate_cohorts does not report it as missing. A
  // role present with another type is left as it is and rejected there.
  for (const char* role : kRoles)
    if (!value->contains(role)) (*value)[role] = Json::array();
  return std::move(*value);
}

// Gathers every problem it finds instead of stopping at the first; only a declaration that is not
// an object ends the check early. The known_ids and task_ids steps run only when given as arrays.
CohortCheck validate_cohorts(const Json& declaration, const std::optional<Json>& known_ids,
                             const std::optional<Json>& task_ids) {
  CohortCheck check;
  if (!declaration.is_object()) {
    check.errors.push_back("cohort declaration must be a JSON object");
    check.ok = false;
    return check;
  }
  std::vector<std::pair<std::string, std::string>> pairs;  // (id, role) in recording order
  std::set<std::pair<std::string, std::string>> recorded;
  for (const char* role : kRoles) {
    auto it = declaration.find(role);
    if (it == declaration.end()) {
      check.errors.push_back(fmt::format("missing '{}' list", role));
      continue;
    }
    if (!it->is_array()) {
      check.errors.push_back(fmt::format("'{}' must be a list of task ids", role));
      continue;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        check.errors.push_back(fmt::format("'{}' holds a non-string task id", role));
        continue;
      }
      std::pair<std::string, std::string> p{v.get<std::string>(), role};
      // A repeat within one role is reported here and kept out of pairs, so the checks below do
      // not report it again.
      if (!recorded.insert(p).second) {
        check.errors.push_back(fmt::format("task id '{}' declared twice in '{}'", p.first, role));
        continue;
      }
      pairs.push_back(std::move(p));
    }
  }
  // Comparing role names as text reports each clash once. For an id in train and validation,
  // "train" < "validation" holds in one direction only; an id in all three roles gives three
  // messages.
  for (const auto& p : pairs)
    for (const auto& q : pairs)
      if (p.first == q.first && p.second < q.second)
        check.errors.push_back(fmt::format("task id '{}' is in both '{}' and '{}'", p.first, p.second, q.second));
  if (known_ids && known_ids->is_array()) {
    std::set<std::string> known;
    for (const auto& v : *known_ids)
      if (v.is_string()) known.insert(v.get<std::string>());
    for (const auto& [id, role] : pairs)
      if (!known.count(id)) check.errors.push_back(fmt::format("unknown task id '{}' in '{}'", id, role));
  }
  if (task_ids && task_ids->is_array()) {
    for (const auto& v : *task_ids) {
      if (!v.is_string()) continue;
      const std::string id = v.get<std::string>();
      if (check.roles.contains(id)) continue;
      // A task that no role declares keeps a null role, so it still appears in the result.
      Json role = nullptr;
      for (const auto& p : pairs)
        if (p.first == id) {
          role = p.second;
          break;
        }
      check.roles[id] = std::move(role);
    }
  }
  check.ok = check.errors.empty();
  return check;
}

bool bank_unchanged(const fs::path& repo, const std::string& rev) {
  // A revision git would read as an option (`--output=FILE` makes `git diff`
  // write a file) is never handed to it; the marker below keeps any other from
  // being read as one.
  if (rev.starts_with("-")) return false;
  // Confirms that the revision resolves to a commit before comparing. The diff then sets that
  // revision against HEAD within evals/bank, so uncommitted edits and changes elsewhere do not
  // affect the answer.
  if (!git_ok(repo, {"rev-parse", "--verify", "--quiet", "--end-of-options", rev + "^{commit}"})) return false;
  return git_ok(repo, {"diff", "--quiet", "--end-of-options", rev, "HEAD", "--", "evals/bank"});
}

Json qualify_aggregate(std::string_view rows, const Json& declaration, const std::optional<Json>& known_ids,
                       const std::optional<fs::path>& repo, const std::optional<std::string>& expected_rev) {
  auto refuse = [](std::string reason) {
    Json j = Json::object();
    j["qualified"] = false;
    j["reason"] = std::move(reason);
    return j;
  };
  if (auto [g, message] = guard(declaration, known_ids, repo); g == Guard::invalid)
    return refuse(message);
  else if (g == Guard::bank_changed)
    return refuse(fmt::format("bank changed since the pinned rev {}", message));
  const std::vector<std::string> ids = role_ids(declaration, "qualification");
  if (ids.empty()) return refuse("no declared qualification cohort");
  const std::set<std::string> qualification(ids.begin(), ids.end());
  const std::string pinned = bank_rev_of(declaration);
  // A caller's revision replaces the pinned one for judging rows, but the report's bank_rev
  // remains the pinned one.
  const std::string expected = expected_rev ? *expected_rev : pinned;
  Json attempts = Json::object();
  std::set<std::string> graded_tasks;
  std::uint64_t valid_grades = 0, passes = 0, wrong_rev = 0, legacy_count = 0;
  internal::each_line(rows, [&](std::string_view line, size_t) {
    auto row = json_text::parse(line);
    if (!row) {
      // A line that does not parse has no task id to check, so it counts as legacy whichever task
      // it came from. Parsed rows outside the qualification set are not counted at all.
      ++legacy_count;
      return;
    }
    auto task = row->is_object() ? row->find("task_id") : row->end();
    if (!row->is_object() || task == row->end() || !task->is_string() ||
        !qualification.count(task->get<std::string>()))
      return;
    const Verdict v = classify(*row, expected);
    if (v.status == "legacy") {
      // Tested before the revision, so a legacy row from another revision is counted here and not
      // under wrong_rev.
      ++legacy_count;
    } else if (v.rev_match == false) {
      // Only a known mismatch lands here; a row with no bank_rev has an empty rev_match and goes
      // on to be counted as an attempt.
      ++wrong_rev;
    } else {
      // The first use of a status creates a null entry, which is read as 0 before adding one.
      Json& n = attempts[v.status];
      n = (n.is_number() ? n.get<std::uint64_t>() : 0) + 1;
      if (v.status == "graded") {
        ++valid_grades;
        if (v.graded == true) ++passes;
        graded_tasks.insert(task->get<std::string>());
      }
    }
  });
  Json report = Json::object();
  report["qualified"] = true;
  report["bank_rev"] = pinned;
  report["declared_tasks"] = ids.size();
  report["tasks_with_valid_grades"] = graded_tasks.size();
  // The sizes are unsigned, so the min keeps the subtraction from wrapping. With 5 declared tasks
  // and 3 graded ones, 2 are missing.
  report["missing_tasks"] = ids.size() - std::min(ids.size(), graded_tasks.size());
  report["valid_grades"] = valid_grades;
  report["passes"] = passes;
  report["attempts"] = std::move(attempts);
  Json excluded = Json::object();
  excluded["wrong_rev"] = wrong_rev;
  excluded["legacy"] = legacy_count;
  report["excluded"] = std::move(excluded);
  return report;
}

Result<Json, std::string> export_train(std::string_view rows, const Json& declaration,
                                       const std::optional<Json>& known_ids, const std::optional<fs::path>& repo,
                                       const fs::path& out) {
  if (auto [g, message] = guard(declaration, known_ids, repo); g == Guard::invalid)
    return tl::make_unexpected(message);
  else if (g == Guard::bank_changed)
    return tl::make_unexpected(fmt::format(
        "cohort split is pinned to bank rev {} but the bank changed since; redeclare cohorts.yaml against the "
        "current bank",
        message));
  const std::vector<std::string> ids = role_ids(declaration, "train");
  const std::set<std::string> train(ids.begin(), ids.end());
  // The whole output is built in memory before the file is opened, so a refusal by the guard
  // leaves an existing file untouched.
  std::string body;
  std::uint64_t exported = 0;
  internal::each_line(rows, [&](std::string_view line, size_t) {
    auto row = json_text::parse(line);
    // Unlike the report, the export neither counts nor classifies: unreadable lines are dropped,
    // and train rows go out whatever their verdict.
    if (!row || !row->is_object()) return;
    auto task = row->find("task_id");
    if (task == row->end() || !task->is_string() || !train.count(task->get<std::string>())) return;
    (*row)["role"] = "train";
    json_text::append_compact(body, *row, false);
    body += '\n';
    ++exported;
  });
  // Truncated even when nothing is exported; a link planted over the path is
  // refused rather than followed to a file elsewhere.
  auto fail = [&](int e) {
    return tl::make_unexpected(fmt::format("cannot write {}: {}", out.string(), std::strerror(e)));
  };
  // O_NOFOLLOW covers only the last part of the path; links in parent directories are still
  // followed. The mode applies only when the file is created, and the umask narrows it.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno);
  // A write may take only part of the data: if 6 of 10 bytes go out, the next call starts at
  // offset 6 with 4 left.
  for (size_t at = 0; at < body.size();) {
    const ssize_t n = ::write(fd, body.data() + at, body.size() - at);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(e);
    }
    at += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so success is not returned until it
  // succeeds.
  if (::close(fd) != 0) return fail(errno);
  Json result = Json::object();
  result["exported"] = exported;
  // Counts the declared train tasks, including those for which no row was exported.
  result["train_tasks"] = ids.size();
  result["out"] = out.string();
  return result;
}

}  // namespace jiv::eval_attempt
