/*
 * Turns failing check rows into JSON records that tell which step failed, its first error and the
 * steps never reached. collect_failures drives the rest: for each row it finds the Actions job,
 * reuses a prior record or gets the log through job_log, and asks for the job's step list when the
 * log does not tell enough. job_log tries a cache file before calling gh and removes terminal
 * escapes on both paths. A log that cannot be had becomes a detail text in the record, so one bad
 * job does not stop the others.
 */
#include "pr_status/core/failure_details.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "config/agents_config/agents_settings.h"
#include "github/facts/failure_cause.h"
#include "mux/grid/pane.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "pr_status/rows/rows.h"

namespace jiv::pr_status {

using json_text::Json;

namespace {

// Limits only the error text in a detail; the remedy command is appended after the cut and so
// stays whole.
constexpr std::size_t kDetailBytes = 160;
// 256 shifted left by 20 bits is 268435456 bytes, or 256 MiB, the cap handed to the cache file
// read.
constexpr std::size_t kLogCap = std::size_t{256} << 20;

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// At most `n` bytes, never splitting a UTF-8 character.
std::string cut_bytes(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  // s[end] is the first byte dropped. While it is a continuation byte the cut moves back to the
  // start of that character: with 159 ASCII bytes, then a two-byte character and n = 160, s[160]
  // is its second byte, so end becomes 159 and the character goes whole.
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// A final newline adds no empty last line, and one carriage return before a newline is dropped:
// "a\r\nb\n" gives a and b, and an empty log gives no lines.
std::vector<std::string> log_lines(const std::string& log) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t nl = log.find('\n', at);
    std::string line = log.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return out;
}

double now_secs() {
  using namespace std::chrono;
  const double s = duration<double>(system_clock::now().time_since_epoch()).count();
  // A system clock set before the epoch gives 0 and not a negative time.
  return s < 0 ? 0.0 : s;
}

// Completes a record from the job's step list. The contains checks keep a step already read from
// the log and a timeout text already set as first_error. When the list cannot be fetched an empty
// one is used, so the record simply gains less.
void read_steps_into(Json& record, const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                     const rows::JobRef& ref, const std::string& log) {
  auto steps = fetch_job_steps(probe, dir, ref.owner, ref.repo, ref.job_id);
  const Json list = steps ? *steps : Json::array();
  // Key order shows in the output: the tests compare dumped records in which unreached_steps
  // stands before step.
  if (auto unreached = rows::unreached_job_steps(list); !unreached.empty()) record["unreached_steps"] = unreached;
  if (auto name = failed_job_step(list)) {
    if (!record.contains("step")) record["step"] = *name;
    if (!record.contains("first_error") && !log.empty())
      if (auto e = first_error(log, *name, list)) record["first_error"] = *e;
  }
}

}  // namespace

// Works in two passes: strip_ansi removes the escape sequences, then the loop drops C1 controls in
// their two-byte UTF-8 form, C2 80 to C2 9F. Only the control itself goes in the second pass, so
// C2 9B followed by "2J" leaves "2J".
std::string without_escapes(std::string_view text) {
  const std::string stripped = vt::strip_ansi(text);
  std::string out;
  out.reserve(stripped.size());
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    // U+0080..U+009F: a UTF-8 terminal may act on them as 8-bit controls (CSI is U+009B).
    if (static_cast<unsigned char>(stripped[i]) == 0xC2 && i + 1 < stripped.size() &&
        static_cast<unsigned char>(stripped[i + 1]) >= 0x80 && static_cast<unsigned char>(stripped[i + 1]) <= 0x9F) {
      // Skips the second byte as well; left behind, it would be a stray continuation byte and the
      // text no longer valid UTF-8.
      ++i;
      continue;
    }
    out.push_back(stripped[i]);
  }
  return out;
}

std::optional<std::string> escape_refusal_remedy(const std::string& error, const std::string& path) {
  // The refusal is recognised by its wording, in any letter case; other errors get no remedy.
  if (ascii_lower(error).find("terminal escape sequences") == std::string::npos) return std::nullopt;
  return fmt::format(" fetch the raw log to a file: gh api {} --allow-escape-sequences > ci-log.txt", path);
}

Result<std::string, std::string> job_log(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                         const std::string& key, const std::string& owner, const std::string& repo,
                                         const std::string& job_id) {
  auto cache = agents_config::pr_status_cache_dir(dir);
  // The cache directory is a precondition even for a fetch: without one the function ends before
  // any gh call.
  if (!cache) return Err(std::string("no pr-status cache dir"));
  const std::filesystem::path file = *cache / fmt::format("job-{}-{}.json", key, job_id);
  // A missing or unreadable file, broken JSON or a log that is not text falls through to a fetch,
  // which then replaces the file. Age plays no part: ts is stored but not looked at here.
  if (auto text = safe_read::read_regular(file, kLogCap))
    if (auto doc = json_text::parse(*text); doc && doc->is_object() && doc->contains("log") && (*doc)["log"].is_string())
      return without_escapes((*doc)["log"].get_ref<const std::string&>());
  const std::string path = fmt::format("repos/{}/{}/actions/jobs/{}/logs", owner, repo, job_id);
  auto run = probe.run_gh({"api", "--allow-escape-sequences", path}, dir);
  if (!run) return Err(std::move(run.error()));
  // An older gh that does not know the flag is asked again without it.
  if (!run->ok && ascii_lower(run->diagnostic).find("unknown flag") != std::string::npos) {
    // The second answer replaces the first, so the checks below judge the retry alone.
    run = probe.run_gh({"api", path}, dir);
    if (!run) return Err(std::move(run.error()));
  }
  if (!run->ok) {
    // A diagnostic of blanks only would give the reader no reason, so it becomes "gh error".
    std::string err(text::trim(run->diagnostic, text::Blanks::Unicode));
    return Err(err.empty() ? std::string("gh error") : err);
  }
  // Cleaned before it is stored, so the file and the caller get the same text.
  std::string log = without_escapes(run->out);
  Json stored = Json::object();
  stored["ts"] = now_secs();
  stored["log"] = log;
  // Written whole through a temporary file: a reader never meets half a log.
  (void)atomic_file::write_file_atomic(file, stored.dump(), 0666);
  // Returned even when the write failed, since its result is dropped; the next call then fetches
  // the log again.
  return log;
}

std::optional<Json> fetch_job_steps(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                    const std::string& owner, const std::string& repo, const std::string& job_id) {
  auto doc = pr_status_facts::gh_json(probe, dir, fmt::format("repos/{}/{}/actions/jobs/{}", owner, repo, job_id));
  // An empty steps array is still an answer; a failed call or a reply without such an array gives
  // none.
  if (!doc || !doc->is_object() || !doc->contains("steps") || !(*doc)["steps"].is_array()) return std::nullopt;
  return (*doc)["steps"];
}

std::optional<std::string> failed_job_step(const Json& steps) {
  if (!steps.is_array()) return std::nullopt;
  for (const auto& s : steps) {
    if (!s.is_object() || !s.contains("conclusion") || !s["conclusion"].is_string()) continue;
    if (ascii_lower(s["conclusion"].get<std::string>()) != "failure") continue;
    if (s.contains("name") && s["name"].is_string()) return s["name"].get<std::string>();
    // The search ends at the first failed step even when it has no name, so a later failure is not
    // reported as the first.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> first_error(const std::string& log, const std::string& step, const std::optional<Json>& steps) {
  Json request = Json::object();
  request["log"] = log;
  request["step"] = step;
  // A missing list is sent as an explicit null, so the request has the same three keys either way.
  request["window"] = steps ? *steps : Json(nullptr);
  Json answer = pr_status_facts::failure_cause(request);
  if (answer.contains("cause") && answer["cause"].is_string()) return answer["cause"].get<std::string>();
  return std::nullopt;
}

std::vector<Json> collect_failures(const pr_status_facts::GhProbe& probe, const std::filesystem::path& dir,
                                   const std::string& key, const std::vector<Json>& failing,
                                   const std::optional<std::map<std::string, Json>>& prior) {
  std::vector<Json> out;
  for (std::size_t i = 0; i < failing.size() && i < kDetailedFailures; ++i) {
    const Json& row = failing[i];
    Json record = Json::object();
    record["check"] = rows::check_name(row);
    // Set before the log is read: the later contains checks then let the timeout text win over an
    // error found in the log.
    if (row.is_object() && row.contains("timeout") && row["timeout"].is_string()) record["first_error"] = row["timeout"];
    auto ref = rows::job_ref_of(row);
    if (!ref) {
      record["detail"] = "not an Actions job (commit status); no job log to read";
      out.push_back(std::move(record));
      continue;
    }
    record["job_id"] = ref->job_id;
    // The prior record is taken whole, its check name included, and the one begun above is
    // dropped.
    if (prior)
      if (auto hit = prior->find(ref->job_id); hit != prior->end()) {
        out.push_back(hit->second);
        continue;
      }
    auto log = job_log(probe, dir, key, ref->owner, ref->repo, ref->job_id);
    if (!log) {
      const std::string remedy =
          escape_refusal_remedy(log.error(), fmt::format("repos/{}/{}/actions/jobs/{}/logs", ref->owner, ref->repo,
                                                         ref->job_id))
              .value_or("");
      record["detail"] = "log unavailable: " + cut_bytes(log.error(), kDetailBytes) + remedy;
      out.push_back(std::move(record));
      continue;
    }
    // An empty log can name no step, so the step list is the only source left.
    if (log->empty()) {
      read_steps_into(record, probe, dir, *ref, *log);
      out.push_back(std::move(record));
      continue;
    }
    const std::vector<std::string> lines = log_lines(*log);
    // Only the first line that names a failing step counts; a later one in the same log is not
    // looked at.
    for (const auto& line : lines)
      if (auto step = rows::capture(rows::failing_step::re(), rows::content(line))) {
        record["step"] = *step;
        if (auto e = first_error(*log, *step, std::nullopt); e && !record.contains("first_error")) record["first_error"] = *e;
        break;
      }
    // An empty answer differs from none: empty means the log accounted for its steps and all were
    // reached, so no field is written and no call made. Only none costs a further gh call for the
    // step list.
    if (auto unreached = rows::unreached_runner_steps(lines)) {
      if (!unreached->empty()) record["unreached_steps"] = *unreached;
    } else {
      read_steps_into(record, probe, dir, *ref, *log);
    }
    out.push_back(std::move(record));
  }
  // With 7 failing rows and a limit of 5, a sixth record says that 2 more are not detailed.
  if (failing.size() > kDetailedFailures)
    out.push_back(Json::object(
        {{"check", fmt::format("({} more failing check(s) not detailed)", failing.size() - kDetailedFailures)}}));
  return out;
}

}  // namespace jiv::pr_status
