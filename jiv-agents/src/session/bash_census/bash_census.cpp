/*
 * Counts the Bash calls recorded in the session transcripts of one working directory and reports
 * which commands lead them and how many are compound, start with cd or use a heredoc. After the
 * flags are read, the directory's .jsonl files within the day window are streamed one by one, each
 * into a Tally of its own, which joins the total only if the file could be read to its end. The
 * total is then ranked and printed as text, as JSON or as a list of permission rules. The exit
 * code is 0 for a report, 2 for a usage error and 3 when no call was found.
 */
#include "session/bash_census/bash_census.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "base/json_text/json_text.h"
#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/claude/claude_ask.h"
#include "drivers/claude/claude_drive.h"
#include "os/safe_read/safe_read.h"

namespace jiv::bash_census {

namespace fs = std::filesystem;
using json_text::Json;
using Clock = std::chrono::system_clock;

namespace {

// A Bash call's line is an assistant turn of a few KiB; a longer line is a tool
// result, which holds no call, and is passed over without being held.
constexpr std::size_t kLineCap = 64 * safe_read::kMiB;
constexpr std::size_t kTopHeads = 30;
// Limits the --allow output as well, so verbs ranked below the twentieth get no rule.
constexpr std::size_t kTopVerbs = 20;

using Counts = std::unordered_map<std::string, std::uint64_t>;

// The three shape counts never exceed `calls`, and one call can raise all of them. The heads may
// add up to less than `calls`, because a command without words has no head.
struct Tally {
  std::uint64_t calls = 0, compound = 0, leading_cd = 0, heredoc = 0;
  Counts heads, verbs;

  // A new counter has to be added here too, or it is lost when the files are summed.
  void add(const Tally& o) {
    calls += o.calls;
    compound += o.compound;
    leading_cd += o.leading_cd;
    heredoc += o.heredoc;
    for (const auto& [k, v] : o.heads) heads[k] += v;
    for (const auto& [k, v] : o.verbs) verbs[k] += v;
  }
};

// Returns a view into `s`, cut at the first byte that is not valid UTF-8 or not a space. The end
// stays untouched, since count() needs the space after "cd".
std::string_view trim_start_unicode(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = text::decode_lenient(s, i);
    if (!cp.valid || !text::is_unicode_space(cp.cp)) break;
    i += cp.len;
  }
  return s.substr(i);
}

// Looks at characters, not at shell syntax, so `echo "a;b"` is compound. A call counts as compound
// once, however many operators it holds.
void count(std::string_view command, Tally& t) {
  ++t.calls;
  if (text::contains(command, "&&") || text::contains(command, "||") ||
      command.find_first_of(";|") != std::string_view::npos)
    ++t.compound;
  // "cd" then a space, or "cd" alone: "cd\tdir" is not counted, as the census
  // has always read it.
  if (trim_start_unicode(command).starts_with("cd ") || text::trim(command, text::Blanks::Unicode) == "cd")
    ++t.leading_cd;
  if (text::contains(command, "<<")) ++t.heredoc;
  const auto words = text::unicode_words(command);
  // A blank command has been counted as a call by now, but gives no head.
  if (words.empty()) return;
  const std::string_view first = words[0];
  // For these three the subcommand says what is run: `git status -s` counts under "git status",
  // `ls -la` under "ls", and a lone `git` under "git".
  const bool two_word_head = first == "jiv" || first == "git" || first == "gh";
  if (two_word_head && words.size() >= 2) {
    ++t.heads[std::string(first) + " " + std::string(words[1])];
  } else {
    ++t.heads[std::string(first)];
  }
  // Only the first command of a compound line gives a verb.
  if (first == "jiv" && words.size() >= 2) {
    // Up to two words after jiv: `jiv graph show x` gives "graph show" and `jiv graph` gives
    // "graph".
    std::string verb(words[1]);
    if (words.size() >= 3) verb += " " + std::string(words[2]);
    ++t.verbs[verb];
  }
}

// The counts of one transcript, or none when it cannot be read to its end as
// text. The file is streamed rather than loaded (transcripts reach gigabytes);
// its counts are kept only once the whole file proved readable, as a reader of
// the whole text would keep them.
std::optional<Tally> tally_file(const fs::path& file) {
  Tally t;
  bool text_ok = true;
  auto read = safe_read::each_line(file, kLineCap, [&](std::string_view line) {
    // Checked before the search for "Bash", so a bad byte in any line drops the whole file, not
    // just that line.
    if (!text::valid_utf8(line)) {
      text_ok = false;
      return false;
    }
    // Most lines are no Bash call: one search, no parse.
    if (!text::contains(line, "\"Bash\"")) return true;
    // The search also lets through lines that only quote the word; the parse in commands_in_line
    // sorts those out.
    for (const auto& c : commands_in_line(line)) count(c, t);
    return true;
  });
  // `read` tells of a failure to read the file, `text_ok` of the stop asked for by the callback.
  if (!read || !text_ok) return std::nullopt;
  return t;
}

Clock::time_point mtime_of(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Now minus `days` whole days; none for 0 days (no limit) or an instant the
// clock cannot hold.
std::optional<Clock::time_point> window_start(std::uint64_t days) {
  if (days == 0) return std::nullopt;
  using Secs = std::chrono::seconds;
  const auto now = time_text::now();
  const auto now_secs = std::chrono::floor<Secs>(now.time_since_epoch()).count();
  constexpr std::int64_t kDay = 86400;
  const auto min_secs = std::chrono::duration_cast<Secs>(Clock::duration::min()).count() + 1;
  // Keeps the multiplication below from overflowing.
  if (days > static_cast<std::uint64_t>(INT64_MAX / kDay)) return std::nullopt;
  const std::int64_t back = static_cast<std::int64_t>(days) * kDay;
  // Compares before subtracting, so the result cannot fall below the clock's range. A clock in
  // nanoseconds reaches back about 292 years before 1970, so 200000 days, some 547 years, means no
  // limit, while 21 days go back 1814400 seconds.
  if (now_secs - min_secs < back) return std::nullopt;
  return now - Secs(back);
}

// `calls` must not be zero; the caller returns before this when nothing was counted. One of 8 is
// 12.5 and gives "12", three of 8 is 37.5 and gives "38".
std::string percent(std::uint64_t n, std::uint64_t calls) {
  // A half goes to the even neighbour.
  return fmt::format("{}", static_cast<std::int64_t>(std::nearbyint(static_cast<double>(n) * 100.0 /
                                                                    static_cast<double>(calls))));
}

// An array of [name, count] arrays keeps the ranking, which the keys of an object would not.
Json pairs(const std::vector<std::pair<std::string, std::uint64_t>>& top) {
  Json a = Json::array();
  for (const auto& [name, n] : top) a.push_back(Json::array({name, n}));
  return a;
}

}  // namespace

// One line can hold several calls, returned in their order. A line that does not parse or has
// another shape gives an empty list, not an error.
std::vector<std::string> commands_in_line(std::string_view line) {
  std::vector<std::string> out;
  auto v = json_text::parse(line);
  if (!v || !v->is_object()) return out;
  auto msg = v->find("message");
  if (msg == v->end() || !msg->is_object()) return out;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return out;
  for (const auto& el : *content) {
    if (!el.is_object()) continue;
    auto type = el.find("type"), name = el.find("name"), input = el.find("input");
    if (type == el.end() || *type != "tool_use" || name == el.end() || *name != "Bash") continue;
    if (input == el.end() || !input->is_object()) continue;
    auto cmd = input->find("command");
    // The type is checked first because get would throw on a value that is not a string.
    if (cmd != input->end() && cmd->is_string()) out.push_back(cmd->get<std::string>());
  }
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> top_n(const Counts& counts, std::size_t n) {
  std::vector<std::pair<std::string, std::uint64_t>> all(counts.begin(), counts.end());
  // Ties are ordered by name, because the map's own order is unspecified and the cut below would
  // otherwise pick arbitrarily. From ls 3, git 5 and cat 3, the top two are git and cat.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  if (all.size() > n) all.resize(n);
  return all;
}

// Looks at the directory itself, not below it. A directory that cannot be opened gives no files,
// and an error midway keeps those found so far.
std::vector<fs::path> qualifying_files(const fs::path& dir, std::optional<Clock::time_point> start) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return files;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    // The last dot decides, so "a.b.jsonl" qualifies, while a file named just ".jsonl" does not.
    if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "jsonl") != 0) continue;
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) continue;
    // A file changed exactly at the start of the window is still in it.
    if (start && mtime_of(st) < *start) continue;
    files.push_back(p);
  }
  return files;
}

int run_bash_census(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  std::uint64_t days = 21;
  std::optional<std::string> cwd;
  bool json = false, allow = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--days") {
      std::optional<std::uint64_t> n;
      // A missing value leaves `n` empty and so ends in the same error as a malformed one.
      if (i + 1 < args.size()) n = text::parse_decimal<std::uint64_t>(args[++i]);
      if (!n) {
        err << "jiv-agents bash-census: --days needs a non-negative integer\n";
        return 2;
      }
      days = *n;
    } else if (a == "--cwd") {
      if (i + 1 >= args.size()) {
        err << "jiv-agents bash-census: --cwd needs a path\n";
        return 2;
      }
      cwd = args[++i];
    } else if (a == "--json" || a == "-J") {
      json = true;
    } else if (a == "--allow") {
      allow = true;
    } else {
      err << "jiv-agents bash-census: unknown flag " << a << "\n";
      return 2;
    }
  }
  if (!cwd) {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    cwd = ec ? std::string(".") : here.string();
  }
  const fs::path dir = claude_drive::claude_projects_dir() / claude_ask::claude_cwd_slug(*cwd);
  const auto files = qualifying_files(dir, window_start(days));
  Tally all;
  for (const auto& f : files)
    if (auto t = tally_file(f)) all.add(*t);
  // Has to come before the report, whose percentages divide by the number of calls.
  if (all.calls == 0) {
    out << "no Bash calls in window\n";
    return 3;
  }
  const auto heads = top_n(all.heads, kTopHeads);
  const auto verbs = top_n(all.verbs, kTopVerbs);
  // Wins over --json when both are given. With calls but no jiv verb it prints nothing and still
  // returns 0.
  if (allow) {
    for (const auto& [verb, n] : verbs) out << "Bash(jiv " << verb << ":*)\n";
    return 0;
  }
  if (json) {
    Json j = Json::object();
    // Counts the files in the window, including those whose tally was dropped as unreadable.
    j["files"] = files.size();
    j["calls"] = all.calls;
    j["compound"] = all.compound;
    j["leading_cd"] = all.leading_cd;
    j["heredoc"] = all.heredoc;
    j["heads"] = pairs(heads);
    j["jiv_verbs"] = pairs(verbs);
    out << json_text::compact_dumps(j, false) << "\n";
    return 0;
  }
  out << fmt::format(
      "bash-census: {} file(s), {} Bash call(s) over {} day(s) (compound {} [{}%], leading-cd {} [{}%], heredoc {} "
      "[{}%])\n",
      files.size(), all.calls, days, all.compound, percent(all.compound, all.calls), all.leading_cd,
      percent(all.leading_cd, all.calls), all.heredoc, percent(all.heredoc, all.calls));
  out << "  top heads:\n";
  for (const auto& [head, n] : heads) out << fmt::format("    {:>6}  {}\n", n, head);
  out << "  top jiv verbs:\n";
  for (const auto& [verb, n] : verbs) out << fmt::format("    {:>6}  {}\n", n, verb);
  return 0;
}

int run_bash_census(std::span<const std::string> args) {
  return run_bash_census(args, std_streams::out(), std_streams::err());
}

}  // namespace jiv::bash_census
