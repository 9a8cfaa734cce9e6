/*
 * Decides what a command line is: a native command, the root view, something to forward, or a
 * refusal with its text. `classify` forwards a first word the tree does not own, parses the rest
 * against `front_command()` and reads the result level by level. A mux verb goes on to
 * `mux_route`, which fills that verb's fields and may keep raw words as a tail. After a failed
 * parse, `path_words` finds the subcommand to name in the refusal. `MuxCommon::take` and the
 * `try_parse_from` functions parse word lists against small declarations of their own.
 */
#include <cstdio>

#include "base/text/text.h"
#include "client/rpc/cli_args.h"
#include "front/cli_args/cli_args.h"

namespace jiv::front::cli_args {

namespace {

bool help_word(const std::string& w) { return w == "--help" || w == "-h"; }

std::string refusal(const std::string& label, const std::string& rendered) {
  return jiv::cli_args::refusal_line(jiv::cli_args::ParseError{rendered}, label);
}

struct VerbRow {
  const char* word;
  MuxVerb verb;
};
// The words must equal the node names in the command tree. A verb missing here would leave the
// route with its default verb.
constexpr VerbRow kVerbs[] = {
    {"server", MuxVerb::server},   {"attach", MuxVerb::attach},     {"ls", MuxVerb::ls},
    {"doctor", MuxVerb::doctor},   {"stats", MuxVerb::stats},       {"kill-server", MuxVerb::kill_server},
    {"shell-init", MuxVerb::shell_init}, {"command", MuxVerb::command}, {"serve", MuxVerb::serve},
    {"web", MuxVerb::web},         {"pane", MuxVerb::pane},         {"block", MuxVerb::block},
    {"tab", MuxVerb::tab},         {"layout", MuxVerb::layout},     {"rows", MuxVerb::rows},
    {"where", MuxVerb::where},     {"thread", MuxVerb::thread},     {"retire-session", MuxVerb::retire_session},
    {"view", MuxVerb::view},       {"workspace", MuxVerb::workspace},
};

// The route of a parsed mux verb; levels are root, mux, the verb, then its operations.
MuxRoute mux_route(const Parsed& p, std::span<const std::string> words) {
  MuxRoute r;
  // This needs three levels, root, mux and verb, which `classify` checks before it calls.
  const std::string_view word = p.levels[2].node->name;
  for (const auto& row : kVerbs)
    if (word == row.word) r.verb = row.verb;
  // The operation is empty when the line stops at the verb.
  const std::string op(p.levels.size() > 3 ? p.levels[3].node->name : std::string_view());
  // A positional that is absent and one with an empty list both come back as nothing.
  auto positional = [&](const char* name) -> std::optional<std::string> {
    auto it = p.levels[2].positional.find(name);
    if (it == p.levels[2].positional.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  };
  switch (r.verb) {
    case MuxVerb::server:
      r.server = p.value(2, "server");
      r.session = p.value(2, "session");
      break;
    case MuxVerb::attach: r.name = positional("name"); break;
    case MuxVerb::ls:
    case MuxVerb::doctor:
    case MuxVerb::stats: r.json = p.flag(2, "json"); break;
    case MuxVerb::kill_server:
      r.name = positional("name");
      r.json = p.flag(2, "json");
      r.end_unkept = p.flag(2, "end-unkept");
      r.stale_idle = p.flag(2, "stale-idle");
      r.all = p.flag(2, "all");
      break;
    case MuxVerb::shell_init:
      r.shell = positional("shell");
      r.json = p.flag(2, "json");
      break;
    case MuxVerb::command:
      r.command.selector = positional("selector").value_or("");
      r.command.text = p.value(2, "text").value_or("");
      r.command.proof = p.value(2, "proof").value_or("");
      r.command.expect = p.value(2, "expect");
      r.command.empty_composer = p.value(2, "empty-composer");
      r.command.request_id = p.value(2, "request-id");
      // Text that does not parse as a number, such as "soon", gives 30. Without the option the
      // field keeps its own default.
      if (auto t = p.value(2, "timeout-seconds"))
        r.command.timeout_seconds = text::parse_decimal<std::uint64_t>(*t, {.plus = false}).value_or(30);
      break;
    case MuxVerb::serve:
    // Tails are cut from the raw words, not from the parse: 2 skips "mux" and the verb, so {"mux",
    // "rows", "--json"} leaves {"--json"}.
    case MuxVerb::rows: r.tail = tail_from(words, 2); break;
    case MuxVerb::where:
    case MuxVerb::retire_session:
    case MuxVerb::view: r.tail = tail_req_from(words, 2); break;
    case MuxVerb::web:
    case MuxVerb::block:
    case MuxVerb::tab:
    case MuxVerb::workspace:
      r.op = op;
      // One word more is skipped here because the operation is already in `op`.
      r.tail = tail_from(words, 3);
      break;
    case MuxVerb::pane:
      r.op = op;
      // "keeper" is followed by one more word that the tail leaves out, so its tail starts at the
      // fifth word.
      r.tail = tail_from(words, op == "keeper" ? 4 : 3);
      break;
    case MuxVerb::layout:
      r.op = op;
      // The common options are read from the parse, but the tail still starts right after
      // "layout", so it holds the operation and those options again.
      r.common.server = p.value(2, "server");
      r.common.session = p.value(2, "session");
      r.common.json = p.flag(2, "json");
      r.tail = tail_from(words, 2);
      break;
    case MuxVerb::thread:
      // "reseat" is the one operation that is routed. For anything else the words caught by the
      // external arm are handed on as they are, or an empty list if there are none.
      if (op == "reseat") {
        r.op = op;
        r.tail = tail_req_from(words, 3);
      } else {
        r.thread = p.levels[2].external.value_or(std::vector<std::string>{});
      }
      break;
  }
  return r;
}

// Parses `words` against `decl` and lets `fill` copy the values into `rec`, whose incoming values
// are the defaults. A failed parse returns its rendered text and never runs `fill`. Callers name
// `Record` explicitly, since it cannot be deduced from a lambda, and the lambda must capture
// nothing to become a function pointer.
template <class Record>
Result<Record, std::string> run_private(const Node& decl, std::span<const std::string> words, Record rec,
                                        void (*fill)(const Parsed&, Record&)) {
  ParseOutcome out = parse(decl, words);
  if (!out.parsed) return Err(out.failure->rendered);
  fill(*out.parsed, rec);
  return rec;
}

}  // namespace

// Returns the leading words that name nested subcommands and stops at the first that does not: an
// option, invalid UTF-8, an unknown word, or anything after a node without subcommands. {"mux",
// "pane", "--json"} gives {"mux", "pane"}.
std::vector<std::string> path_words(std::span<const std::string> words) {
  std::vector<std::string> out;
  const Node* node = &front_command();
  for (const auto& w : words) {
    if (!text::valid_utf8(w) || (!w.empty() && w[0] == '-') || node->subs.empty()) break;
    const Node* next = node->sub(w);
    if (!next) break;
    out.push_back(w);
    node = next;
  }
  return out;
}

// Stricter than `path_words`: one word that does not lead to a subcommand gives an empty string
// instead of help for the part that matched.
std::string render_path_help(std::span<const std::string> words) {
  const Node* node = &front_command();
  std::vector<std::string> path = {node->name};
  for (const auto& w : words) {
    if (node->subs.empty() || !text::valid_utf8(w)) return {};
    const Node* next = node->sub(w);
    if (!next) return {};
    node = next;
    path.push_back(w);
  }
  return render_help(*node, path);
}

std::vector<std::string> tail_from(std::span<const std::string> words, std::size_t n) {
  // The check also keeps the iterator below from being moved past the end of a short list.
  if (words.size() <= n) return {};
  return {words.begin() + static_cast<std::ptrdiff_t>(n), words.end()};
}

std::vector<std::string> tail_req_from(std::span<const std::string> words, std::size_t n) { return tail_from(words, n); }

namespace {

// The root's own words: its subcommands and, beginning with "-", its options.
// Any other first word opens the root's external arm, which hands the whole line
// to the front end whatever follows, so the tree need not be walked to say so:
// most command lines take that road.
bool tree_reads(const std::string& first) {
  return first.starts_with("-") || first == "mux" || first == "version" || first == "uninstall";
}

}  // namespace

// The parse result is read from the root down. Success leads to an invocation or a refusal of a
// bad combination, and failure is refused only for the few first words listed further down.
NativeInvocation classify(std::span<const std::string> words) {
  if (!words.empty() && !tree_reads(words[0])) return ForwardInvocation{};
  ParseOutcome out = parse(front_command(), words);
  if (out.parsed) {
    const Parsed& p = *out.parsed;
    // Level 0 holds only options given before any subcommand. A `--server` after a mux verb
    // belongs to level 2 and does not reach this rule.
    const auto server = p.value(0, "server");
    const auto session = p.value(0, "session");
    if (session) std::fprintf(stderr, "%s\n", kSessionWarning);
    // A verb is either a known subcommand, which adds a level, or words caught by the root's
    // external arm, which adds none.
    const bool has_verb = p.levels.size() > 1 || p.levels[0].external.has_value();
    if (server || session) {
      if (has_verb)
        return RefuseInvocation{"jiv: a leading --server/--session pair never combines with a subcommand"};
      // The server wins when both are given. Its flag tells whether the value contains a slash:
      // false for "work", true for "/tmp/a". For a session the flag stays false.
      if (server) return RootInvocation{server, server->find('/') != std::string::npos};
      return RootInvocation{session, false};
    }
    if (!has_verb) {
      // An empty command line opens the root. Words that parsed without a verb or a server pair
      // are forwarded.
      if (words.empty()) return RootInvocation{};
      return ForwardInvocation{};
    }
    if (p.levels.size() == 1) return ForwardInvocation{};  // the external arm
    const std::string_view first = p.levels[1].node->name;
    if (first == "version") return VersionInvocation{p.flag(1, "json")};
    if (first == "uninstall") return UninstallInvocation{p.flag(1, "yes"), p.flag(1, "dry-run"), p.flag(1, "purge")};
    // `mux_route` reads level 2, so a mux line without a verb must not get there and falls through
    // to the refusal.
    if (first == "mux" && p.levels.size() >= 3) {
      MuxRoute route = mux_route(p, words);
      // The check near the top sees only the root's options; this one covers a `--session` given
      // to `mux server` itself.
      if (route.verb == MuxVerb::server && route.session) std::fprintf(stderr, "%s\n", kSessionWarning);
      return MuxInvocation{std::move(route)};
    }
    return RefuseInvocation{"jiv: unclassifiable native invocation"};
  }
  const Failure& f = *out.failure;
  if (words.empty() || !text::valid_utf8(words[0])) return ForwardInvocation{};
  const std::string& first = words[0];
  // Failures are refused here for these four first words alone. Any other, "uninstall" or an
  // unknown leading option among them, is forwarded.
  if (first != "mux" && first != "version" && first != "--server" && first != "--session") return ForwardInvocation{};
  const std::vector<std::string> at = path_words(words);
  // This matches exactly three words, so `mux thread --help x` goes on to the rules below.
  if (at == std::vector<std::string>{"mux", "thread"} && words.size() == 3 && help_word(words[2]))
    return RefuseInvocation{render_path_help(at)};
  // Requested help is returned as rendered, without the label that the refusal at the end adds.
  if (first == "mux" && f.help_request) return RefuseInvocation{f.rendered};
  // For {"mux", "pane", "--bad"} the label becomes "jiv mux pane", so the message names the
  // deepest subcommand that was reached.
  std::string label = "jiv";
  for (const auto& w : at) label += " " + w;
  return RefuseInvocation{refusal(label, f.rendered)};
}

// Pulls the common options out from wherever they stand and keeps the other tokens in order: {"a",
// "--server", "s", "b", "--json"} gives the server "s", json set, and the rest {"a", "b"}.
Result<MuxCommon::Taken, std::string> MuxCommon::take(std::span<const std::string> tokens) {
  std::vector<std::string> common, rest;
  for (std::size_t i = 0; i < tokens.size();) {
    const std::string& t = tokens[i];
    if (!text::valid_utf8(t)) return Err(std::string("non-UTF-8 argument"));
    if (t == "--json") {
      common.push_back(t);
      ++i;
    } else if (t == "--server" || t == "--session") {
      // The next token is taken as the value whatever it looks like, so both advance together. A
      // name at the very end is refused here, before any parse.
      if (i + 1 >= tokens.size()) return Err(t + " needs a value");
      if (!text::valid_utf8(tokens[i + 1])) return Err(std::string("non-UTF-8 argument"));
      common.push_back(t);
      common.push_back(tokens[i + 1]);
      i += 2;
    } else {
      rest.push_back(t);
      ++i;
    }
  }
  static constexpr Opt kOpts[] = {value_opt("server", "NAME", "Server (socket session) this verb addresses"),
                                  hidden_opt(value_opt("session", "NAME", "Deprecated spelling of --server (warns)")),
                                  switch_opt("json", "Emit machine-readable JSON on stdout")};
  // The declaration is a constexpr object that refers to `kOpts`, so the array has to be static
  // too.
  static constexpr Node decl{.name = "jiv", .opts = kOpts};
  ParseOutcome out = parse(decl, common);
  if (!out.parsed) return Err(refusal("jiv mux", out.failure->rendered));
  Taken taken{{out.parsed->value(0, "server"), out.parsed->value(0, "session"), out.parsed->flag(0, "json")},
              std::move(rest)};
  // The warning comes only after a successful parse; a refused line returns its error alone.
  if (taken.common.session) std::fprintf(stderr, "%s\n", kSessionWarning);
  return taken;
}

Result<ThreadArgs, std::string> ThreadArgs::try_parse_from(std::span<const std::string> words) {
  // An alias, so `--squad x` fills the same `workspace` field as `--workspace x`.
  static constexpr std::string_view kSquad[] = {"squad"};
  static constexpr Opt kOpts[] = {
      value_opt("portal", "PORTAL", "Which portal to reach through: an index, or \"new\" for a dedicated portal in a new tab"),
      Opt{.name = "workspace",
          .short_name = 's',
          .value_name = "NAME",
          .help = "Workspace whose tab hosts the thread",
          .aliases = kSquad},
      value_opt("split", "SPLIT", "Split direction for a fresh open", 'x'),
      value_opt("tab", "TAB", "Tab selector for a fresh open"),
      value_opt("at", "AT", "Anchor pane id for a fresh open"),
      value_opt("from", "FROM", "The named cell a split halves: `portal N`, a worker name, or `current`")};
  static constexpr Pos kPos[] = {{"name", "NAME", "The agent name or attach id", false, false}};
  static constexpr Node decl{.name = "jiv", .opts = kOpts, .pos = kPos};
  return run_private<ThreadArgs>(decl, words, {}, [](const Parsed& p, ThreadArgs& a) {
    a.portal = p.value(0, "portal");
    a.workspace = p.value(0, "workspace");
    a.split = p.value(0, "split");
    a.tab = p.value(0, "tab");
    a.at = p.value(0, "at");
    a.from = p.value(0, "from");
    // A missing name is no error in this step; `name` is then left at its default.
    auto it = p.levels[0].positional.find("name");
    if (it != p.levels[0].positional.end() && !it->second.empty()) a.name = it->second.front();
  });
}

// Options that were not given stay empty in the result. This function adds no check that `from`,
// `to` or `block` is present, so the caller has to look. `server` and `session` are handed on as
// two separate fields.
Result<BlockPipeArgs, std::string> BlockPipeArgs::try_parse_from(std::span<const std::string> words) {
  static constexpr Opt kOpts[] = {value_opt("server", "NAME", "Server (socket session) this verb addresses"),
                                  hidden_opt(value_opt("session", "NAME", "Deprecated spelling of --server (warns)")),
                                  switch_opt("json", "Emit machine-readable JSON on stdout"),
                                  switch_opt("force", "Force when the target pane is not idle"),
                                  value_opt("from", "FROM", "Source pane id to read the completed block from"),
                                  value_opt("to", "TO", "Target pane id to pipe into"),
                                  value_opt("block", "BLOCK", "Which block to read (last | <seq>)")};
  static constexpr Node decl{.name = "jiv", .opts = kOpts};
  return run_private<BlockPipeArgs>(decl, words, {}, [](const Parsed& p, BlockPipeArgs& a) {
    a.server = p.value(0, "server");
    a.session = p.value(0, "session");
    a.json = p.flag(0, "json");
    a.force = p.flag(0, "force");
    a.from = p.value(0, "from");
    a.to = p.value(0, "to");
    a.block = p.value(0, "block");
  });
}

// It works like the pipe parser above but declares no `--json` or `--force`, so those words are
// not among its options. The message can also be given as `-m`.
Result<BlockAnnotateArgs, std::string> BlockAnnotateArgs::try_parse_from(std::span<const std::string> words) {
  static constexpr Opt kOpts[] = {value_opt("server", "NAME", "Server (socket session) this verb addresses"),
                                  hidden_opt(value_opt("session", "NAME", "Deprecated spelling of --server (warns)")),
                                  value_opt("from", "FROM", "Source pane id to read the block from"),
                                  value_opt("block", "BLOCK", "Which block to read (last | <seq>)"),
                                  value_opt("node", "NODE", "The node the finding is recorded against"),
                                  value_opt("message", "MESSAGE", "The finding text", 'm')};
  static constexpr Node decl{.name = "jiv", .opts = kOpts};
  return run_private<BlockAnnotateArgs>(decl, words, {}, [](const Parsed& p, BlockAnnotateArgs& a) {
    a.server = p.value(0, "server");
    a.session = p.value(0, "session");
    a.from = p.value(0, "from");
    a.block = p.value(0, "block");
    a.node = p.value(0, "node");
    a.message = p.value(0, "message");
  });
}

}  // namespace jiv::front::cli_args
