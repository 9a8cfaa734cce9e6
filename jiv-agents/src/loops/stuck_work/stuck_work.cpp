/*
 * Two independent scans yield the same kind of finding: one judges each command line of a `ps`
 * listing against its time-out, the other reads claims directories for holders whose process is
 * absent. A full pass runs `ps`, then the claims scan, and gives both results or a single error
 * text, so a partial list is not passed on. That outcome becomes a JSON value, and the printed
 * lines are made from the JSON alone.
 */
#include "loops/stuck_work/stuck_work.h"

#include <chrono>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claims_root.h"
#include "claims/store/long_holds.h"
#include "home/paths/paths.h"
#include "loops/tick_ledger/arm_advice.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"

namespace jiv::stuck_work {

namespace fs = std::filesystem;
using Json = json_text::Json;

namespace {

// A hung `ps` would hang the status readout and the check-in with it.
constexpr uint64_t kPsSecs = 10;
// A verb with no time-out of its own is judged by three times the usual 30 minutes.
constexpr uint64_t kDefaultTimeoutSecs = 1800;
// A claim younger than this may be a holder between its check and its release.
constexpr std::int64_t kDeadHoldMinS = 300;

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string base_name(const std::string& word) {
  auto slash = word.rfind('/');
  return slash == std::string::npos ? word : word.substr(slash + 1);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Needs at least two words, since it reads words[1]; hung_reason checks that first. `python3
// /home/u/bin/jiv-py` qualifies, while `python3 jiv-py` does not, because the script must have a
// slash before its name.
bool is_jiv_program(const std::vector<std::string>& words) {
  const std::string name = base_name(words[0]);
  if (name == "jiv" || name == "jiv-py" || name == "jiv-agents") return true;
  // The Python front end run by its interpreter.
  return name.rfind("python", 0) == 0 && name.size() >= 6 && words[1].size() >= 7 && ends_with(words[1], "/jiv-py");
}

// The verb's own time-out in seconds, as `--timeout 90`, `--timeout=2m` or `1h`.
std::optional<std::pair<unsigned __int128, std::string>> timeout_of(const std::vector<std::string>& words) {
  // The first `--timeout` decides, in either spelling, and later ones are not read. When it is the
  // last word there is no value, which counts as no time-out.
  std::optional<std::string> value;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--timeout") {
      if (i + 1 < words.size()) value = words[i + 1];
      break;
    }
    if (words[i].rfind("--timeout=", 0) == 0) {
      value = words[i].substr(words[i].find('=') + 1);
      break;
    }
  }
  if (!value || value->empty()) return std::nullopt;
  std::string_view digits = *value;
  while (!digits.empty() && ((digits.back() >= 'a' && digits.back() <= 'z') || (digits.back() >= 'A' && digits.back() <= 'Z')))
    digits.remove_suffix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // A number past 64 bits gives no time-out, so the caller falls back to its default limit.
  auto n = text::parse_decimal<uint64_t>(digits);
  if (!n) return std::nullopt;
  const char unit = value->back();
  // Wide enough that no written value overflows its seconds or their triple.
  unsigned __int128 secs = *n;
  // A value that ends in a digit has no unit and counts as seconds: `90` is 90, `2m` is 120 and
  // `1h` is 3600. `5min` ends in n and gives none.
  if (unit == 'm')
    secs *= 60;
  else if (unit == 'h')
    secs *= 3600;
  else if (unit != 's' && (unit < '0' || unit > '9'))
    return std::nullopt;
  return std::pair{secs, *value};
}

std::optional<uint64_t> now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (s.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(s.count());
}

}  // namespace

std::vector<fs::path> claims_dirs(const fs::path& project) {
  if (auto root = env::var("JIV_CLAIMS_ROOT"); root && !root->empty()) return {fs::path(*root) / ".jiv" / "claims"};
  std::vector<fs::path> out;
  if (auto machine = claims::claims_dir_for(std::nullopt)) out.push_back(*machine);
  if (auto space = paths::space_dir_opt(project)) {
    // The space's directory is left out when it equals the machine-wide one, or its claims would
    // be found twice. The paths are compared as written, with no look at the disk.
    fs::path dir = *space / "claims";
    if (out.empty() || out.front() != dir) out.push_back(dir);
  }
  return out;
}

std::optional<std::string> hung_reason(std::string_view args, uint64_t elapsed) {
  auto words = words_of(args);
  if (words.size() < 2 || !is_jiv_program(words)) return std::nullopt;
  for (const auto& w : words)
    if (w == "--server") return std::nullopt;
  // Long-lived by design: the mux and its attachments, the daemon, a loop runner.
  for (size_t i = 1; i < words.size() && words[i].rfind('-', 0) != 0; ++i) {
    // The loop stops at the first word with a leading dash, so `jiv mux attach` is exempt while
    // `jiv backlog --name mux` is still judged.
    const std::string& w = words[i];
    if (w == "mux" || w == "daemon" || w == "attach") return std::nullopt;
    if (w == "loop" && i + 1 < words.size() && words[i + 1] == "run") return std::nullopt;
  }
  // A usable time-out replaces the default limit altogether: with `--timeout 1h`, a run of 6000 s
  // is not hung, though the default would have called it so after 5400 s.
  if (auto t = timeout_of(words)) {
    if (static_cast<unsigned __int128>(elapsed) > 3 * t->first) return "over 3x --timeout " + t->second;
    return std::nullopt;
  }
  if (elapsed > 3 * kDefaultTimeoutSecs) return "over " + std::to_string(kDefaultTimeoutSecs) + "s";
  return std::nullopt;
}

std::vector<Finding> hung_verbs(std::string_view listing, std::optional<uint64_t> now) {
  std::vector<Finding> out;
  // Decoded before the split, since the arguments end up in JSON strings, which must be UTF-8.
  const std::string decoded = text::utf8_lossy(listing);
  std::istringstream lines(decoded);
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line = raw;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    auto blank = line.find_first_of(" \t");
    if (blank == std::string_view::npos) continue;
    auto pid = text::parse_decimal<uint32_t>(line.substr(0, blank), {.plus = true});
    if (!pid) continue;
    std::string_view rest = line.substr(blank);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    auto end = rest.find_first_of(" \t");
    std::string_view etime = rest.substr(0, end);
    std::string_view args = end == std::string_view::npos ? std::string_view() : text::trim(rest.substr(end));
    auto elapsed = time_text::parse_etime(etime);
    if (!elapsed) continue;
    auto reason = hung_reason(args, *elapsed);
    if (!reason) continue;
    // The start time stays about the same from scan to scan, as the clock and the age grow
    // together, and it tells apart two processes that had the same pid in turn. At 10000 with an
    // age of 6000 it is 4000; an age past the clock gives 0 instead of wrapping round.
    const uint64_t since = now && *now >= *elapsed ? *now - *elapsed : 0;
    Finding f;
    f.id = "hung:" + std::to_string(*pid) + "@" + std::to_string(since);
    f.detail = "hung verb pid " + std::to_string(*pid) + " " + fmt_age(*elapsed) + " " +
               std::string(text::first_code_points(args, 120)) + " (" + *reason + ")";
    f.kind = "hung_verb";
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Finding>, std::string> dead_holders(const std::vector<fs::path>& dirs) {
  const auto now = static_cast<std::int64_t>(now_secs().value_or(0));
  std::vector<Finding> out;
  for (const auto& dir : dirs) {
    // One directory per call, so that the rows of a report can be tied to that directory's root.
    auto report = claims::long_holds::long_holds({dir}, kDeadHoldMinS);
    if (!report) return Err(report.error());
    std::optional<fs::path> root;
    // Judged by the last two names of the path alone: `/r/.jiv/claims` gives `/r`, and
    // `/spaces/p/claims` gives none.
    if (dir.filename() == "claims" && dir.parent_path().filename() == ".jiv") root = dir.parent_path().parent_path();
    const Json rows = report->to_json()["rows"];
    for (const auto& r : rows) {
      // A row without `pid_observed` compares as null and is skipped, so a holder whose process
      // was not seen to be absent yields no finding.
      if (!r.is_object() || r.value("pid_observed", Json()) != "absent" || !r.contains("key") || !r["key"].is_string())
        continue;
      const std::string key = r["key"].get<std::string>();
      const std::string holder = r.contains("holder") && r["holder"].is_string() ? r["holder"].get<std::string>() : "?";
      std::string pid_text = "None";
      if (r.contains("pid")) {
        // The pid may be a number or a string; stripping the quotes of its JSON text makes 42 and
        // "42" read alike.
        pid_text = json_text::compact_dumps(r["pid"]);
        while (!pid_text.empty() && pid_text.front() == '"') pid_text.erase(0, 1);
        while (!pid_text.empty() && pid_text.back() == '"') pid_text.pop_back();
      }
      // A missing or non-integer age counts as 0, and a negative one is raised to 0, because the
      // cast to unsigned for fmt_age would make it enormous.
      std::int64_t held = r.contains("held_s") && r["held_s"].is_number_integer() ? r["held_s"].get<std::int64_t>() : 0;
      if (held < 0) held = 0;
      const std::int64_t since = now - held > 0 ? now - held : 0;
      // Only a repository's own claims directory gives a release command that
      // reaches the claim; elsewhere the operator decides.
      const std::string repair =
          root ? "; repair: " + arm_advice::release_verb(key, holder, root) + " heal=auto" : "; heal=operator";
      Finding f;
      f.id = "holder:" + key + "@" + std::to_string(since);
      f.detail = "dead holder " + key + " holder " + holder + " pid " + pid_text + " absent held " +
                 fmt_age(static_cast<uint64_t>(held)) + repair;
      if (root) f.repo_root = root->string();
      f.holder = holder;
      f.key = key;
      f.kind = "dead_holder";
      out.push_back(std::move(f));
    }
  }
  return out;
}

Result<std::vector<Finding>, std::string> collect(const fs::path& project) {
  // The `=` after each column name leaves its heading empty, so the listing starts with a process
  // and not a title row.
  auto ran = bounded_cmd::output_with_timeout_result(bounded_cmd::Command("ps", {"-axo", "pid=,etime=,args="}), kPsSecs);
  if (!ran) return Err("ps failed to run: " + ran.error().message());
  if (ran->timed_out) return Err("ps exited -1: timed out after " + std::to_string(kPsSecs) + "s");
  if (!ran->success()) {
    const int code = ran->exit_code().value_or(-1);
    const std::string err = text::utf8_lossy(ran->err);
    return Err("ps exited " + std::to_string(code) + ": " +
               std::string(text::first_code_points(text::trim(err), 120)));
  }
  auto found = hung_verbs(ran->out, now_secs());
  auto holders = dead_holders(claims_dirs(project));
  // A claims scan that fails discards the verbs already found, so a caller does not take half an
  // answer for the whole.
  if (!holders) return Err(holders.error());
  for (auto& f : *holders) found.push_back(std::move(f));
  return found;
}

Json status_value(const fs::path& project) {
  auto found = collect(project);
  Json o = Json::object();
  if (!found) {
    o["error"] = found.error();
    return o;
  }
  Json hung = Json::array(), dead = Json::array();
  for (const auto& f : *found) (f.kind == "hung_verb" ? hung : dead).push_back(f.detail);
  o["hung_verbs"] = std::move(hung);
  o["dead_holders"] = std::move(dead);
  return o;
}

std::vector<std::string> render_lines(const Json& value) {
  if (value.is_object() && value.contains("error") && value["error"].is_string())
    return {"stuck work: unreadable (" + value["error"].get<std::string>() + ")"};
  std::vector<std::string> items;
  for (const char* key : {"hung_verbs", "dead_holders"})
    if (value.is_object() && value.contains(key) && value[key].is_array())
      for (const auto& s : value[key])
        if (s.is_string()) items.push_back("  " + s.get<std::string>());
  // Counts list entries and not rendered lines: a list that holds just a number prints no item but
  // still gets the heading.
  bool any_listed = false;
  for (const char* key : {"hung_verbs", "dead_holders"})
    any_listed = any_listed || (value.is_object() && value.contains(key) && value[key].is_array() && !value[key].empty());
  if (!any_listed) return {};
  items.insert(items.begin(), "stuck work:");
  return items;
}

// Units are cut off, not rounded, and days are not used: 7230 is `2h`, with its 30 spare seconds
// dropped, 7500 is `2h5m`, and a full day is `24h`.
std::string fmt_age(uint64_t s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s % 3600 < 60) return std::to_string(s / 3600) + "h";
  return std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m";
}

}  // namespace jiv::stuck_work
