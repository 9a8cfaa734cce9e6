/*
 * Turns the words after the verb into options, then runs either the escalation scoreboard or one
 * of three views over events journals. Parsing yields options, a usage error or an early stop, and
 * values that depend on the chosen form are checked only after it. For the journal views the
 * intake supplies rows, sessions and coverage, a leaderboard is built from the rows, and a
 * drill-down, JSON or text printer writes the result. Exit codes are 2 for usage errors, 1 for a
 * bad since value or a topic with no rows, and 0 for the views' normal output.
 */
#include "evals/evals_macro/evals_macro.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "evals/evals_macro/intake.h"
#include "evals/evals_macro/patterns.h"
#include "evals/scoreboard_escalation/scoreboard_escalation.h"

namespace jiv::evals_macro {
namespace {

constexpr std::int64_t kDefaultSinceDays = 28;
constexpr std::uint64_t kDefaultWindow = 20;
// Limits the text table alone; print_json writes every entry of the leaderboard.
constexpr std::size_t kTextLines = 20;
constexpr std::string_view kNeedsEvents =
    "evals-macro: at least one --events path is required; the Python surface resolves the journal defaults";

struct Options {
  std::vector<std::string> events;
  // Kept as raw text: parse_since reads it later, and the messages about empty results quote it as
  // the user gave it.
  std::string since = "30d";
  std::optional<std::string> topic;
  std::uint64_t window = kDefaultWindow;
  std::int64_t since_days = kDefaultSinceDays;
  bool all = false, json = false, escalation = false;
};

// What reading the words came to: run, stop with a code, or a usage error.
struct Parsed {
  Options options;
  // Holds an exit code when parsing itself finished the job, as for --help; parse sets at most one
  // of stop and error.
  std::optional<int> stop;
  std::optional<std::string> error;
};

// Reads the words left to right and returns at the first error or help flag. When a single-value
// option is repeated the last one wins, while each --events adds another path.
Parsed parse(const std::vector<std::string>& words, std::ostream& out) {
  Parsed p;
  Options& o = p.options;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const std::size_t eq = word.find('=');
    // With no '=' in the word, eq is npos and substr takes the whole word. The split is at the
    // first '=', so "--topic=a=b" has the name "--topic" and the value "a=b".
    const std::string_view name = word.substr(0, eq);
    std::optional<std::string_view> inline_value;
    if (eq != std::string_view::npos) inline_value = word.substr(eq + 1);
    // A value is the inline one, else the next word whatever it looks like.
    auto value = [&]() -> std::optional<std::string> {
      // An inline value may be empty: "--topic=" gives an empty string, which differs from no
      // value at all.
      if (inline_value) return std::string(*inline_value);
      // Advances the loop's own index, captured by reference, so the value is not read again as a
      // flag. In "--since --json" the word "--json" becomes the since value.
      if (i + 1 < words.size()) return words[++i];
      return std::nullopt;
    };
    auto fail = [&](std::string message) {
      p.error = std::move(message);
      return p;
    };
    if (name == "--events") {
      auto v = value();
      if (!v) return fail("evals-macro: --events needs a path");
      o.events.push_back(std::move(*v));
    } else if (name == "--topic") {
      auto v = value();
      if (!v) return fail("evals-macro: --topic needs a value");
      o.topic = std::move(*v);
    } else if (name == "--since") {
      auto v = value();
      if (!v) return fail("evals-macro: --since needs a value");
      o.since = std::move(*v);
    } else if (name == "--window") {
      auto v = value();
      // Zero parses here and is refused in run_evals_macro, after the escalation branch; that is
      // why "--escalation --window 0" still runs. Text that is no number fails at once, in either
      // form.
      auto n = v ? text::parse_decimal<std::uint64_t>(*v, {.plus = true}) : std::nullopt;
      if (!n) return fail("evals-macro: --window needs a positive integer");
      o.window = *n;
    } else if (name == "--since-days") {
      auto v = value();
      // A minus sign is accepted so that "-5" gets past parsing as a number; the escalation view
      // then answers with its own message about the lowest value.
      auto n = v ? text::parse_decimal<std::int64_t>(*v, {.plus = true, .minus = true}) : std::nullopt;
      if (!n) return fail("evals-macro: --since-days needs a number");
      o.since_days = *n;
    } else if (name == "--all" || name == "-A") {
      o.all = true;
    } else if (name == "--json" || name == "-J") {
      o.json = true;
    } else if (name == "--escalation") {
      o.escalation = true;
    } else if (name == "--help" || name == "-h") {
      // Written during parsing, so words after the help flag are not looked at, while an error in
      // an earlier word has already returned.
      out << kUsage << "\n";
      p.stop = 0;
      return p;
    } else {
      return fail("evals-macro: unknown flag " + text::debug_quoted(name));
    }
  }
  return p;
}

// Shows the first suspect alone, so the order of the list decides which one is named. A pattern
// "a:b" with lift 2.5 prints as "a:b (2.50)".
std::string top_suspect(const std::vector<Json>& suspects) {
  if (suspects.empty()) return "-";
  const Json& s = suspects.front();
  return fmt::format("{} ({:.2f})", s.at("pattern").get<std::string>(), s.at("lift").get<double>());
}

// Needs o.topic to be set, as it is dereferenced without a check; run_evals_macro calls it only in
// that case.
int print_drilldown(const Options& o, const Intake& in, const Leaderboard& board, std::ostream& out) {
  Json d = drilldown(in.rows, in.sessions, board, *o.topic, o.window, o.all);
  const Json& count = d.at("count");
  // The type is tested before the conversion, so a count that is no integer is handled like zero
  // and leads to the message below.
  if (count.is_number_integer() && count.get<std::uint64_t>() > 0) {
    if (o.json) {
      d["coverage"] = in.coverage.to_json();
      out << json_text::indented_dumps(d, 2, false) << "\n";
      return 0;
    }
    out << "macro: " << *o.topic << "\n";
    for (const Json& s : d.at("sessions")) {
      const Json& id = s.at("session_id");
      out << "  session " << (id.is_string() ? id.get<std::string>() : "-") << " node "
          << display_value(s.at("node_id")) << " at " << display_value(s.at("ts")) << "\n";
      std::vector<std::string> items;
      for (const Json& item : s.at("chain")) items.push_back(row_line(item));
      out << "    chain: " << text::join(items, " -> ") << "\n";
    }
    return 0;
  }
  // Nothing matched the topic, so the patterns on the board are listed to choose from. Under
  // --json the same message goes out as an object on stdout, and the code is 1 in both forms.
  const std::vector<std::string> patterns = label_list(board);
  const std::string message = fmt::format("macro: no '{}' rows since {}; patterns present: {}", *o.topic, o.since,
                                          patterns.empty() ? std::string("none") : text::join(patterns, ", "));
  if (o.json) {
    Json e = Json::object();
    e["error"] = message;
    e["patterns"] = patterns;
    out << compact_json(e) << "\n";
  } else {
    out << message << "\n";
  }
  return 1;
}

int print_json(const Options& o, const Intake& in, const Leaderboard& board, std::ostream& out) {
  // Computed once from all rows and shared by every entry, since the rates do not depend on which
  // pattern is being looked at.
  const BaseRates rates = base_rates(in.rows, o.all);
  Json doc = Json::object();
  Json entries = Json::array();
  for (const auto& entry : board) entries.push_back(entry_json(entry, in.sessions, o.window, rates));
  doc["leaderboard"] = std::move(entries);
  doc["coverage"] = in.coverage.to_json();
  out << json_text::indented_dumps(doc, 2, false) << "\n";
  return 0;
}

int print_text(const Options& o, const Intake& in, const Leaderboard& board, std::ostream& out) {
  // Shown only when something was malformed, unreadable or had an invalid time. A missing journal
  // does not clear the complete flag, so it prints no line here.
  if (!in.coverage.complete) out << in.coverage.line() << "\n";
  if (in.rows.empty()) {
    out << "macro: no events since " << o.since << "\n";
    return 0;
  }
  out << "rank  sessions  count  nodes  first  last  pattern  top suspect (lift)\n";
  const BaseRates rates = base_rates(in.rows, o.all);
  // Stops at the shorter of the board and kTextLines: a board of 35 patterns prints 20 rows, and
  // one of 3 prints 3.
  for (std::size_t i = 0; i < board.size() && i < kTextLines; ++i) {
    const auto& [pattern, acc] = board[i];
    out << fmt::format("{:>4}  {:>8}  {:>5}  {:>5}  {}  {}  {}  {}\n", i + 1, acc.sessions.size(), acc.count,
                       acc.nodes.size(), display_value(acc.first_seen), display_value(acc.last_seen), pattern,
                       top_suspect(suspects_for_pattern(in.sessions, pattern, o.window, rates)));
  }
  return 0;
}

}  // namespace

int usage(std::string_view message, std::ostream& err) {
  err << message << "\n" << "usage: " << kUsage << "\n";
  return 2;
}

int run_evals_macro(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  Parsed parsed = parse(words, out);
  if (parsed.error) return usage(*parsed.error, err);
  if (parsed.stop) return *parsed.stop;
  if (words.empty()) return usage(kNeedsEvents, err);
  const Options& o = parsed.options;
  // Comes before the checks of events, window and since, so the escalation form needs no journal
  // and ignores those values.
  if (o.escalation) return scoreboard_escalation::run_escalation_view(o.since_days, o.json, out, err);
  if (o.events.empty()) return usage(kNeedsEvents, err);
  if (o.window == 0) return usage("evals-macro: --window must be at least 1", err);
  // A since value that cannot be read is reported as "error:" with code 1 and no usage line,
  // unlike the option errors above.
  auto since = parse_since(o.since);
  if (!since) {
    err << "error: " << since.error() << "\n";
    return 1;
  }
  const Intake in = read_journals(o.events, *since);
  const Leaderboard board = build_leaderboard(in.rows, o.all);
  // The topic is tested before json because the drill-down has a JSON form of its own.
  if (o.topic) return print_drilldown(o, in, board, out);
  if (o.json) return print_json(o, in, board, out);
  return print_text(o, in, board, out);
}

int run_evals_macro(const std::vector<std::string>& words) {
  return run_evals_macro(words, std_streams::out(), std_streams::err());
}

}  // namespace jiv::evals_macro
