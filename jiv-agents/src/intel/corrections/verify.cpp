/*
 * Judges logged corrections by the sessions that ended around them and prints the result. The run
 * function reads the flags, turns the window into a cutoff, reads the log into corrections and the
 * journal into ended sessions, hands both to score, and prints the verdicts as JSON or Markdown.
 * Both readers skip lines they cannot use and return their lists sorted by time, so a missing or
 * damaged input gives a smaller report instead of a failure. Refused arguments answer 2 and an
 * unresolved log path answers 1. Only the Markdown report asks git anything, and only for a worse
 * correction that carries no sha.
 */
#include "intel/corrections/verify.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <ostream>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/json_text/shared_line.h"
#include "base/text/text.h"
#include "drivers/claude/config_dirs.h"
#include "journal/event_store/journal_text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/safe_read/safe_read.h"
#include "session/finalize/postmortem.h"
#include "session/lifecycle/finalize_util.h"
#include "session/lifecycle/run_outcome.h"

namespace jiv::corrections_verify {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// The blanks are part of the separator, so "a|b" is one field and a bare bar inside a field does
// no harm.
constexpr std::string_view kSeparator = " | ";
// A log past this size is not one the postmortems wrote; it reads as empty.
constexpr std::size_t kLogCap = std::size_t{256} << 20;

// The first four fields split at the separator, and the rest of the line as
// the fifth; fewer than five when the line holds fewer separators.
std::vector<std::string_view> log_fields(std::string_view line) {
  // The fields are views into the line and must not outlive its text.
  std::vector<std::string_view> fields;
  // Stopping after four splits keeps separators inside the details: "split | on | bars" stays one
  // field.
  while (fields.size() < 4) {
    const std::size_t at = line.find(kSeparator);
    if (at == std::string_view::npos) break;
    fields.push_back(line.substr(0, at));
    line.remove_prefix(at + kSeparator.size());
  }
  fields.push_back(line);
  return fields;
}

// N or Nd, N a decimal count with an optional leading "+".
std::optional<std::uint64_t> days_of(std::string_view v) {
  // One sign and one suffix are removed at most, so "+7d" reads as 7, while "7dd" leaves "7d" and
  // fails on the letter.
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.ends_with('d')) v.remove_suffix(1);
  // Without this check "d" or "+" would pass through the loop untouched and read as zero days.
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For 18446744073709551616 the last step has n =
    // 1844674407370955161 and digit 6, and (max - 6) / 10 is one less than n, so it is refused;
    // with a last digit of 5 it still fits.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

FlagError refusal(std::string text, bool usage = false) {
  return FlagError{"corrections-verify: " + std::move(text), usage};
}

std::string action_of(const Verdict& v, const fs::path& claude_dir) {
  if (v.verdict == "improved") return "keep";
  if (v.verdict == "flat") return "improve";
  if (v.verdict == "worse") {
    // A sha from the log is used as written; git is asked only when the correction has none.
    if (v.sha) return "git revert " + *v.sha;
    if (auto sha = revert_sha(claude_dir, v)) return "git revert " + *sha;
    // When the lookup fails, the line carries a command with the same directory, time bound and
    // file, so the operator can continue by hand.
    return "roll back (sha unresolved: git -C " + claude_dir.string() +
           " log --before=" + time_text::rfc3339_shortest(v.ts) + " -- " + v.file + ")";
  }
  // Reached by a verdict that is none of the three above; the counts show which side was short of
  // sessions.
  return "insufficient-data (before=" + std::to_string(v.sessions_before) +
         ", after=" + std::to_string(v.sessions_after) + ")";
}

}  // namespace

std::vector<AppliedCorrection> read_corrections(std::string_view log_text, TimePoint cutoff) {
  std::vector<AppliedCorrection> out;
  // Trimming drops the "\r" of a "\r\n" line end with the other blanks.
  json_text::each_line(log_text, [&](std::string_view raw) {
    const std::vector<std::string_view> f = log_fields(text::trim(raw));
    if (f.size() < 5) return;
    // The kind is compared as written: a blank beside it makes another kind.
    if (f[2] != "skill-commit" && f[2] != "git-rule-edit") return;
    const auto ts = time_text::parse_rfc3339(f[0]);
    // The cutoff itself is inside the window; a stamp one nanosecond earlier is not.
    if (!ts || *ts < cutoff) return;
    AppliedCorrection c;
    c.ts = *ts;
    c.file = std::string(text::trim(f[3]));
    c.details = std::string(text::trim(f[4]));
    // The tokens are taken from the trimmed details and also stay in them, so the report shows the
    // text whole.
    c.sha = detail_token(c.details, "sha=");
    c.ref = detail_token(c.details, "ref=");
    out.push_back(std::move(c));
  });
  // The log need not be in time order. The sort must be stable, or corrections of one instant
  // could lose their log order.
  std::stable_sort(out.begin(), out.end(),
                   [](const AppliedCorrection& a, const AppliedCorrection& b) { return a.ts < b.ts; });
  return out;
}

bool stopped_reason(std::string_view reason) {
  auto outcome = run_outcome::classify_legacy(reason);
  return outcome && run_outcome::projection(*outcome).stopped_early;
}

std::vector<SessionEnd> read_sessions(std::string_view events_text) {
  // Blocks and terminations of a session may come in any order, so both are gathered per id and
  // turned into sessions only after the last line.
  struct Seen {
    std::uint64_t blocks = 0;
    std::optional<TimePoint> ended;
    std::string reason;
  };
  // Ordered by id, so sessions that ended at one instant come out in id order.
  std::map<std::string, Seen> seen;
  // A "\r" before the line feed is JSON white space.
  json_text::each_line(events_text, [&](std::string_view line) {
    const auto row = json_text::parse(line);
    if (!row || !row->is_object()) return;
    const auto data = row->find("data");
    if (data == row->end() || !data->is_object()) return;
    const auto id = json_text::str_member(*data, "session_id");
    if (!id || id->empty()) return;
    const auto type = json_text::str_member(*row, "type");
    if (type == "loop_check") {
      // The first block creates the entry. A session that never gets a termination keeps an empty
      // end and is left out below.
      if (json_text::str_member(*data, "decision") == "block") ++seen[*id].blocks;
    } else if (type == "termination") {
      const auto stamp = json_text::str_member(*row, "ts");
      const auto ts = stamp ? time_text::parse_rfc3339(*stamp) : std::nullopt;
      // Returning before the map is touched means a termination with an unreadable time changes
      // nothing.
      if (!ts) return;
      Seen& s = seen[*id];
      // Of two terminations at one instant the first read stands.
      if (s.ended && *ts <= *s.ended) return;
      s.ended = *ts;
      // The reason is replaced together with the time, so the unfinished mark belongs to the
      // termination that was kept. A missing reason becomes empty, which does not count as
      // stopped.
      s.reason = json_text::str_member(*data, "reason").value_or("");
    }
  });
  std::vector<SessionEnd> out;
  for (const auto& [id, s] : seen)
    if (s.ended) out.push_back(SessionEnd{s.blocks, *s.ended, stopped_reason(s.reason)});
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionEnd& a, const SessionEnd& b) { return a.end_time < b.end_time; });
  return out;
}

Result<Flags, FlagError> read_flags(const std::vector<std::string>& args) {
  Flags flags;
  // Two marks instead of one format value, so that asking for both and asking for neither can be
  // told from a proper choice at the end.
  bool json = false, markdown = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    if (arg.starts_with('-')) {
      if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
        name = std::string_view(arg).substr(0, eq);
        inline_value = arg.substr(eq + 1);
      }
    }
    // A value from the next argument may not look like a flag; one written
    // inline after "=" may.
    auto value = [&]() -> std::optional<std::string> {
      if (inline_value) return inline_value;
      // Moving the index here makes the loop skip the argument just taken as a value. An empty
      // argument is accepted, and the flag's own check decides on it.
      if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) return args[++i];
      return std::nullopt;
    };
    if (name == "--json" || name == "-J") {
      json = true;
    } else if (name == "--markdown") {
      markdown = true;
    } else if (name == "-h" || name == "--help") {
      flags.help = true;
      // Returns ahead of the format check, so help works without --json or --markdown.
      return flags;
    } else if (name == "--since") {
      const auto v = value();
      const auto days = v ? days_of(*v) : std::nullopt;
      if (!days) return Err(refusal("--since needs <Nd>"));
      flags.since_days = *days;
    } else if (name == "--now") {
      const auto v = value();
      const auto now = v ? time_text::parse_rfc3339(*v) : std::nullopt;
      if (!now) return Err(refusal("--now needs an rfc3339 timestamp"));
      flags.now = *now;
    } else if (name == "--events") {
      const auto v = value();
      if (!v) return Err(refusal("--events needs a path"));
      flags.events = fs::path(*v);
    } else if (name == "--log") {
      const auto v = value();
      if (!v) return Err(refusal("--log needs a path"));
      flags.log = fs::path(*v);
    } else {
      return Err(refusal("unknown argument: " + arg, true));
    }
  }
  // Equal marks mean both or neither. Repeating the same format flag is accepted.
  if (json == markdown) return Err(refusal("pick exactly one of --json / --markdown", true));
  flags.format = json ? Format::json : Format::markdown;
  return flags;
}

std::optional<TimePoint> cutoff_of(TimePoint now, std::uint64_t days) {
  using std::chrono::seconds;
  constexpr std::uint64_t kDay = 86400;
  // Whole seconds on both ends, so neither the subtraction nor the cast back
  // to the clock's finer unit can overflow.
  const auto floor = std::chrono::ceil<seconds>(TimePoint::min().time_since_epoch()).count();
  const auto at = std::chrono::floor<seconds>(now.time_since_epoch()).count();
  // Past this line the difference below is positive, so the cast to unsigned keeps its value.
  if (at <= floor) return std::nullopt;
  // Dividing the room left avoids computing days * kDay, which could wrap for a huge count; once
  // this passes, the product fits.
  if (days > static_cast<std::uint64_t>(at - floor) / kDay) return std::nullopt;
  // Built from the cutoff's own seconds: the span itself, in the clock's unit,
  // may not fit even where the cutoff does.
  const std::int64_t cut = at - static_cast<std::int64_t>(days * kDay);
  // Adds back the part of a second that the floor took off: 12:00:00.25 less 7 days is again at
  // 12:00:00.25.
  return TimePoint(seconds(cut)) + (now.time_since_epoch() - seconds(at));
}

std::string json_report(const std::vector<Verdict>& verdicts) {
  return json_text::indented_dumps(json_rows(verdicts), 2, false) + "\n";
}

std::optional<std::string> revert_sha(const fs::path& claude_dir, const Verdict& verdict, const std::string& git,
                                      std::uint64_t timeout_s) {
  // The file comes from the log: after "--" git can only read it as a path.
  bounded_cmd::Command cmd(git, {"-C", claude_dir.string(), "log", "--before", time_text::rfc3339_shortest(verdict.ts),
                                 "-1", "--format=%H", "--", verdict.file});
  auto ran = bounded_cmd::output_with_timeout_result(std::move(cmd), timeout_s);
  // A command that did not start, ran out of time or failed gives no sha, even if it printed
  // something.
  if (!ran || ran->timed_out || !ran->success()) return std::nullopt;
  const std::string_view sha = text::trim(ran->out);
  // Only the length is checked after trimming the line end; an empty answer, when no commit
  // matches, fails here too.
  if (sha.size() != 40) return std::nullopt;
  return std::string(sha);
}

std::string markdown_report(const std::vector<Verdict>& verdicts, const fs::path& claude_dir) {
  if (verdicts.empty()) return "no applied corrections in window\n";
  std::string out;
  for (const Verdict& v : verdicts) {
    out += "- " + time_text::rfc3339_shortest(v.ts) + " " + v.file + ": " + v.verdict + " (" +
           action_of(v, claude_dir) + (v.ref ? "; ref=" + *v.ref : std::string()) + ")\n";
  }
  return out;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto flags = read_flags(args);
  if (!flags) {
    err << flags.error().text << "\n";
    if (flags.error().usage) err << kUsage << "\n";
    return 2;
  }
  if (flags->help) {
    out << kUsage << "\n";
    return 0;
  }
  const auto cutoff = cutoff_of(flags->now.value_or(time_text::now()), flags->since_days);
  // The number was readable but reaches back past the clock's range, so it gets the same line as a
  // malformed --since.
  if (!cutoff) {
    err << refusal("--since needs <Nd>").text << "\n";
    return 2;
  }
  const auto env_home = env::var("HOME");
  const std::optional<fs::path> home = env_home ? std::optional<fs::path>(*env_home) : std::nullopt;
  // A log given by flag wins, and then no home is needed.
  const std::optional<fs::path> log = flags->log ? flags->log : finalize::corrections_log_path(home);
  if (!log) {
    err << refusal("no home resolved for corrections.log").text << "\n";
    return 1;
  }
  // A log that cannot be read counts as empty, so the verb still prints an empty report and
  // answers 0.
  auto log_text = safe_read::read_regular(*log, kLogCap);
  const auto corrections = read_corrections(log_text ? *log_text : std::string(), *cutoff);

  std::optional<fs::path> events = flags->events;
  if (!events)
    if (auto root = finalize::loop_state_root(home)) events = *root / "events.jsonl";
  const std::string events_text = events ? event_store::journal_text(*events, {"loop_check", "termination"}) : "";

  const auto verdicts = score(corrections, read_sessions(events_text));
  if (flags->format == Format::json)
    out << json_report(verdicts);
  else
    out << markdown_report(verdicts, claude_roster::config_dir());
  out.flush();
  return 0;
}

int run(const std::vector<std::string>& args) { return run(args, std::cout, std::cerr); }

}  // namespace jiv::corrections_verify
