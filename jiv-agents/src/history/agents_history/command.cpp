/*
 * Answers one history query: the arguments are parsed, the sources loaded once, the target
 * resolved to sessions and ledger rows, and the transcripts of those sessions read. Session cards
 * come first, then ledger rows. All of it is gathered in one string and written at the end, so a
 * usage error or an empty result leaves stdout untouched. `classify` decides whether a command
 * line belongs here, and `run` takes the words it returns, without "agents history".
 */
#include "history/agents_history/command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <variant>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "history/agents_history/card.h"
#include "history/agents_history/discovery.h"
#include "history/agents_history/events.h"
#include "history/agents_history/resolve.h"
#include "history/agents_history/sources.h"

namespace jiv::agents_history {

namespace {

// Gives either the paths or an error text without its "error: " prefix. Faults in single words are
// reported in the order of the words; missing required arguments are looked for only after the
// loop, so "x y --graph g" complains about y and not about --ledger.
std::variant<Paths, std::string> parse_args(std::span<const std::string> args) {
  Paths p;
  std::optional<std::string> target;
  // These record that an option was given, apart from its value, so an empty path still counts as
  // given.
  bool graph = false, ledger = false, events = false, home = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!text::valid_utf8(a)) return std::string("arguments must be valid UTF-8");
    // Moves `i` past the value, so the next word is taken as the path even if it starts with a
    // dash. An option given twice keeps its last value.
    const auto path_of = [&](std::filesystem::path& into, bool& seen) -> std::optional<std::string> {
      if (i + 1 >= args.size()) return a + " requires a path";
      into = args[++i];
      seen = true;
      return std::nullopt;
    };
    std::optional<std::string> err;
    if (a == "--graph") {
      err = path_of(p.graph, graph);
    } else if (a == "--ledger") {
      err = path_of(p.ledger, ledger);
    } else if (a == "--events") {
      err = path_of(p.events, events);
    } else if (a == "--agents-home") {
      err = path_of(p.agents_home, home);
    } else if (a == "--repo-slug") {
      if (i + 1 >= args.size()) return std::string("--repo-slug requires a value");
      // The value is consumed without passing the UTF-8 check at the top of the loop, so it is
      // converted here.
      p.repo_slug = text::utf8_lossy(args[++i]);
    } else if (a.starts_with("-")) {
      // A lone "-" ends up here too and is never taken as the target.
      return "unknown option " + a;
    } else if (target) {
      return "unexpected positional argument " + a;
    } else {
      target = a;
    }
    if (err) return *err;
  }
  if (!target) return std::string("a session, node or PR argument is required");
  if (!graph) return std::string("--graph <path> is required");
  if (!ledger) return std::string("--ledger <path> is required");
  if (!events) return std::string("--events <path> is required");
  if (!home) return std::string("--agents-home <dir> is required");
  p.target = *target;
  return p;
}

// Values on the card come from agents and harness transcripts: a control
// character in a name or model must not move the operator's terminal.
void add_line(std::string& out, std::string_view line) {
  out += text::visible_controls(line);
  out += '\n';
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // One write may take only part of the text, so the loop goes on with the rest. An interrupted
    // call is repeated, and a result of zero counts as failure so that the loop cannot spin.
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> classify(std::span<const std::string> args) {
  // The length is tested first so that both index reads stay in range.
  if (args.size() < 3 || args[0] != "agents" || args[1] != "history") return std::nullopt;
  for (std::size_t i = 2; i < args.size(); ++i)
    if (args[i] == "--graph") return std::vector<std::string>(args.begin() + 2, args.end());
  return std::nullopt;
}

int run(std::span<const std::string> args) {
  auto parsed = parse_args(args);
  if (auto* err = std::get_if<std::string>(&parsed)) {
    std::fputs(("error: " + *err + "\n").c_str(), stderr);
    return 2;
  }
  // This refers into `parsed`, which has to stay alive and unchanged until the end of the
  // function.
  const Paths& paths = std::get<Paths>(parsed);
  const Sources sources = load_sources(paths);
  const auto found = resolve::resolve(paths.target, sources);
  const auto facts = find_many(found.sessions);
  // The slug flag is not consulted here: a warning with no rows behind it still counts as nothing
  // found.
  if (found.sessions.empty() && found.ledger_rows.empty()) {
    std::fputs(("not recorded: no source answers '" + text::visible_controls(paths.target) +
                "' (registry, reap receipts, graph, ledger and event log consulted; tried harness_session_id, short_id, "
                "name, aliases, receipt keys harness_session_id, short_id, row_name, node session rows, ledger session "
                "fields and event session fields)\n")
                   .c_str(),
               stderr);
    return 1;
  }
  std::string out;
  if (found.repo_slug_unresolved) add_line(out, "repo slug unresolved; PR numbers collide across repos");
  for (std::size_t i = 0; i < found.sessions.size(); ++i) {
    const auto& id = found.sessions[i];
    // A session without a readable transcript has no entry, and the null pointer tells the card
    // so.
    const auto it = facts.find(id);
    for (const auto& line : render::card(id, sources, it == facts.end() ? nullptr : &it->second)) add_line(out, line);
    // A separator is written only when something follows. Two sessions and one ledger row give
    // card, ---, card, ---, row.
    if (i + 1 < found.sessions.size() || !found.ledger_rows.empty()) add_line(out, "---");
  }
  for (std::size_t i = 0; i < found.ledger_rows.size(); ++i) {
    const Json& row = found.ledger_rows[i];
    const auto unrec = row.is_object() ? row.find("node_id_unrecoverable") : row.end();
    // Only the JSON boolean true counts; the string "true" does not.
    if (row.is_object() && unrec != row.end() && unrec->is_boolean() && unrec->get<bool>())
      add_line(out, "node: not recorded (this row says node_id_unrecoverable)");
    add_line(out, render::ledger_line(row));
    bool unresolved = false;
    if (row.is_object())
      if (auto s = row.find("sessions"); s != row.end() && s->is_array())
        for (const auto& e : *s)
          if (e.is_string() && e == "unresolved:no-harness-session") unresolved = true;
    add_line(out, unresolved ? "session: no resume handle was recorded for this run"
                             : "session: not recorded (ledger uuid coverage is write-path only; this row predates it)");
    if (i + 1 < found.ledger_rows.size()) add_line(out, "---");
  }
  // The text goes straight to the descriptor, so anything still in stdio's buffer must leave first
  // or it would appear after the cards.
  std::fflush(stdout);
  if (!write_all(STDOUT_FILENO, out)) {
    std::fputs("error: could not write session history\n", stderr);
    return 1;
  }
  return 0;
}

}  // namespace jiv::agents_history
