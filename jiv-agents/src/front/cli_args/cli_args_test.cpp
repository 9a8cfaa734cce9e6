/*
 * Checks how argument lists become invocations, how help text is built for command paths, and how
 * the hand-rolled flag parsers split or refuse words. Most tests feed a word list to a function
 * from cli_args.h and compare one string, because describe() flattens an invocation and list() a
 * word list into text that a table can hold. CapturedStderr diverts descriptor 2 around calls that
 * may print the --session warning, so a test can read that warning back once the call has
 * returned. The redirection affects the whole process, so captures have to be scoped one after
 * another on a single thread.
 */
#include "front/cli_args/cli_args.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::front::cli_args {
namespace {

using Words = std::vector<std::string>;

// What this process writes to its standard error while the value lives.
class CapturedStderr {
 public:
  // The counter gives each capture its own file name, stderr-1, stderr-2 and so on, so a later
  // capture does not truncate the file of an earlier one.
  CapturedStderr() : path_(jiv::testing::tree() / ("stderr-" + std::to_string(++count_))) {
    // Text still buffered from before the capture has to leave through the old descriptor, or it
    // would end up in the file and be taken for output of the code under test.
    std::fflush(stderr);
    saved_ = ::dup(2);
    // Once dup2 has pointed descriptor 2 at this file, fd is a spare handle and can be closed at
    // once; the file stays open through descriptor 2.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading, so the file holds everything written so far. Anything printed
  // to standard error after this call goes to the original stream and is not seen by a second
  // call.
  std::string text() {
    restore();
    return jiv::testing::read_file(path_);
  }

 private:
  // Puts the original standard error back. Both text() and the destructor come here, so it has to
  // be harmless when run twice.
  void restore() {
    if (saved_ < 0) return;
    // Flushes while descriptor 2 still points at the file; after the dup2 the buffered tail of the
    // captured text would go to the real standard error.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    // Marks the descriptor as given back, so the destructor after text() neither duplicates nor
    // closes a number that may since belong to another file.
    saved_ = -1;
  }
  static inline int count_ = 0;
  std::filesystem::path path_;
  // The duplicate of the original descriptor 2, owned by this value until restore() closes it; -1
  // means there is nothing to put back.
  int saved_ = -1;
};

// Joins words with commas and no quoting: {"--port", "9"} gives [--port,9] and an empty list gives
// [].
std::string list(const Words& w) {
  std::string out = "[";
  for (size_t i = 0; i < w.size(); ++i) out += (i ? "," : "") + w[i];
  return out + "]";
}

// The leading space lets pieces be appended without separators. An absent value adds nothing,
// while a present but empty one still shows as " name=", so the two stay distinct in a comparison.
std::string opt(const char* key, const std::optional<std::string>& v) { return v ? std::string(" ") + key + "=" + *v : ""; }

// One line per invocation: what a router reads of it.
std::string describe(const NativeInvocation& inv) {
  if (auto* r = std::get_if<RootInvocation>(&inv))
    return "Root" + opt("name", r->name) + (r->explicit_socket ? " socket" : "");
  if (auto* v = std::get_if<VersionInvocation>(&inv)) return std::string("Version") + (v->json ? " json" : "");
  if (auto* u = std::get_if<UninstallInvocation>(&inv))
    return std::string("Uninstall") + (u->yes ? " yes" : "") + (u->dry_run ? " dry-run" : "") + (u->purge ? " purge" : "");
  if (auto* f = std::get_if<RefuseInvocation>(&inv)) return "Refuse " + f->text;
  if (std::holds_alternative<ForwardInvocation>(inv)) return "Forward";
  // The five other alternatives have returned by now, so only MuxInvocation is left; a new
  // alternative in the variant needs its own branch above, or std::get throws here.
  const MuxRoute& m = std::get<MuxInvocation>(inv).route;
  // Indexed by the enum's numeric value, so the order has to match MuxVerb exactly. A verb
  // inserted in the enum but not here would shift every later name, and the last one would read
  // past the end.
  static const char* names[] = {"server", "attach", "ls",    "doctor", "stats", "kill-server", "shell-init",
                                "command", "serve", "web",   "pane",   "block", "tab",         "layout",
                                "rows",    "where", "thread", "retire-session", "view", "workspace"};
  std::string out = std::string("Mux ") + names[static_cast<int>(m.verb)];
  // Stays empty for verbs without operations and for the thread show form, so "Mux thread
  // op=reseat" and "Mux thread words=[...]" tell the two thread forms apart.
  if (!m.op.empty()) out += " op=" + m.op;
  out += opt("server", m.server) + opt("session", m.session) + opt("name", m.name) + opt("shell", m.shell);
  if (m.json) out += " json";
  if (m.end_unkept) out += " end-unkept";
  if (m.stale_idle) out += " stale-idle";
  if (m.all) out += " all";
  // Printed for this verb alone because timeout_seconds defaults to 30 and would otherwise appear
  // on every line.
  if (m.verb == MuxVerb::command)
    out += " sel=" + m.command.selector + " text=" + m.command.text + " proof=" + m.command.proof +
           " timeout=" + std::to_string(m.command.timeout_seconds) + opt("expect", m.command.expect) +
           opt("request", m.command.request_id);
  // The flags before a layout operation show up twice: parsed into common, and untouched in the
  // tail. For `mux layout --json apply s.toml` the line reads op=apply cjson
  // tail=[--json,apply,s.toml], whereas a pane tail starts after its operation word.
  if (m.verb == MuxVerb::layout) out += opt("cserver", m.common.server) + (m.common.json ? " cjson" : "");
  if (m.verb == MuxVerb::thread && m.op.empty()) out += " words=" + list(m.thread);
  // An empty tail is left out, so `mux pane run` ends at op=run.
  if (!m.tail.empty()) out += " tail=" + list(m.tail);
  return out;
}

// Each row pairs typed words with the full line expected from describe(), so a field set
// unexpectedly fails the row as surely as a missing one, as long as describe() prints it.
// Neighbouring rows mark the boundaries: a path after --server counts as an explicit socket but
// after --session does not; -J works for `mux ls` and is refused by `version`; `pane keeper list
// x` drops both operation words and keeps tail=[x]; control bytes in a refused word come back
// escaped, as \x1b.
TEST(Classify, GoldenTableOfCommandLines) {
  struct Case {
    Words argv;
    std::string want;
  } cases[] = {
      {{}, "Root"},
      {{"--server", "work"}, "Root name=work"},
      {{"--server", "/run/x.sock"}, "Root name=/run/x.sock socket"},
      {{"--session", "/run/x.sock"}, "Root name=/run/x.sock"},
      {{"--server", "a", "mux", "ls"}, "Refuse jiv: a leading --server/--session pair never combines with a subcommand"},
      {{"--server", "a", "--session", "b"}, "Refuse jiv: the argument '--server <NAME>' cannot be used with '--session <NAME>'"},
      {{"version"}, "Version"},
      {{"version", "--json"}, "Version json"},
      {{"version", "-J"}, "Refuse jiv version: unexpected argument '-J' found"},
      {{"uninstall", "--yes", "--purge"}, "Uninstall yes purge"},
      {{"uninstall", "--dry-run"}, "Uninstall dry-run"},
      {{"uninstall", "--bogus"}, "Forward"},
      {{"agents", "list", "--json"}, "Forward"},
      {{"--bogus"}, "Forward"},
      {{"\xff\xfe", "x"}, "Forward"},
      {{"mux", "server"}, "Mux server"},
      {{"mux", "server", "--server", "w"}, "Mux server server=w"},
      {{"mux", "server", "--server", "a", "--session", "b"},
       "Refuse jiv mux server: the argument '--server <NAME>' cannot be used with '--session <NAME>'"},
      {{"mux", "attach", "w"}, "Mux attach name=w"},
      {{"mux", "attach"}, "Refuse jiv mux attach: the following required arguments were not provided:"},
      {{"mux", "ls", "-J"}, "Mux ls json"},
      {{"mux", "ls", "--json"}, "Mux ls json"},
      {{"mux", "doctor"}, "Mux doctor"},
      {{"mux", "stats", "--json"}, "Mux stats json"},
      {{"mux", "kill-server", "w", "--stale-idle", "--all", "-J"}, "Mux kill-server name=w json stale-idle all"},
      {{"mux", "kill-server", "--end-unkept"}, "Mux kill-server end-unkept"},
      {{"mux", "shell-init", "zsh"}, "Mux shell-init shell=zsh"},
      {{"mux", "command", "w2", "--text", "/compact", "--proof", "compact"},
       "Mux command sel=w2 text=/compact proof=compact timeout=30"},
      {{"mux", "command", "w2", "--text=/rc", "--proof", "screen", "--expect", "ok", "--timeout-seconds", "5",
        "--request-id", "r1"},
       "Mux command sel=w2 text=/rc proof=screen timeout=5 expect=ok request=r1"},
      {{"mux", "command", "w2", "--text", "/x", "--proof", "bogus"},
       "Refuse jiv mux command: invalid value 'bogus' for '--proof <PROOF>' [possible values: compact, goal-active, "
       "screen]"},
      {{"mux", "command", "w2", "--text", "/x", "--proof", "compact", "--timeout-seconds", "-1"},
       "Refuse jiv mux command: a value is required for '--timeout-seconds <TIMEOUT_SECONDS>' but none was supplied"},
      {{"mux", "serve", "--web", "--port", "9"}, "Mux serve tail=[--web,--port,9]"},
      {{"mux", "web", "reap", "--json"}, "Mux web op=reap tail=[--json]"},
      {{"mux", "web", "reap"}, "Mux web op=reap"},
      {{"mux", "pane", "send", "45", "--text", "hi"}, "Mux pane op=send tail=[45,--text,hi]"},
      {{"mux", "pane", "send", "-h", "--", "--help"}, "Mux pane op=send tail=[-h,--,--help]"},
      {{"mux", "pane", "keeper", "list", "x"}, "Mux pane op=keeper tail=[x]"},
      {{"mux", "pane", "run"}, "Mux pane op=run"},
      {{"mux", "block", "pipe", "--from", "3"}, "Mux block op=pipe tail=[--from,3]"},
      {{"mux", "block", "annotate"}, "Mux block op=annotate"},
      {{"mux", "tab", "move", "2"}, "Mux tab op=move tail=[2]"},
      {{"mux", "tab", "spin"}, "Refuse jiv mux tab: unrecognized subcommand 'spin'"},
      {{"mux", "layout", "--json", "apply", "s.toml"}, "Mux layout op=apply cjson tail=[--json,apply,s.toml]"},
      {{"mux", "layout", "--server", "w", "get", "-h"}, "Mux layout op=get cserver=w tail=[--server,w,get,-h]"},
      {{"mux", "layout", "graft"}, "Mux layout op=graft tail=[graft]"},
      {{"mux", "rows", "--json"}, "Mux rows tail=[--json]"},
      {{"mux", "where", "-h"}, "Mux where tail=[-h]"},
      {{"mux", "where"}, "Refuse jiv mux where: the following required arguments were not provided:"},
      {{"mux", "thread", "alpha", "--portal", "2", "-s", "main"}, "Mux thread words=[alpha,--portal,2,-s,main]"},
      {{"mux", "thread", "Reseat", "x"}, "Mux thread words=[Reseat,x]"},
      {{"mux", "thread", "reseat", "w1", "--portal", "1"}, "Mux thread op=reseat tail=[w1,--portal,1]"},
      {{"mux", "thread", "reseat"}, "Refuse jiv mux thread reseat: the following required arguments were not provided:"},
      {{"mux", "thread", "-h", "x"}, "Refuse jiv mux thread: unexpected argument '-h' found"},
      {{"mux", "retire-session", "s1"}, "Mux retire-session tail=[s1]"},
      {{"mux", "view", "-h"}, "Mux view tail=[-h]"},
      {{"mux", "workspace", "prune"}, "Mux workspace op=prune"},
      {{"mux", "workspace", "restore", "--json"}, "Mux workspace op=restore tail=[--json]"},
      {{"mux", "squad", "x"}, "Refuse jiv mux: unrecognized subcommand 'squad'"},
      {{"mux", "bo\x1b]0;x\x07gus"}, "Refuse jiv mux: unrecognized subcommand 'bo\\x1b]0;x\\x07gus'"},
      {{"mux", "ls", "--json\n"}, "Refuse jiv mux ls: unexpected argument '--json\\n' found"},
      {{"mux"}, "Refuse jiv mux: The native terminal multiplexer surface"},
      {{"mux", "pane"}, "Refuse jiv mux pane: `mux pane <verb> ...`: the v4 pane script API (nothing under `mux pane` ever forwards to Python)"},
      {{"mux", "pane", "keeper"}, "Refuse jiv mux pane keeper: Keeper-survival reads (direct socket scan, no server)"},
      {{"mux", "--json", "ls"}, "Refuse jiv mux: unexpected argument '--json' found"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the --session warnings of some rows out of the test
    // output.
    CapturedStderr err;
    EXPECT_EQ(describe(classify(c.argv)), c.want) << list(c.argv);
  }
}

// Walks the live tree instead of a fixed list, so a newly added root command is covered without
// editing this test.
TEST(Classify, EveryRootWordIsReadByTheTreeAndAnyOtherFirstWordForwards) {
  // A subcommand added to the root must be read by the tree, never forwarded unread.
  for (const Node& sub : front_command().subs) {
    // A bare word is enough: a refusal for missing arguments, as `mux` alone gives, still proves
    // that the tree read it. Only forwarding fails.
    EXPECT_FALSE(std::holds_alternative<ForwardInvocation>(classify(Words{sub.name}))) << sub.name;
  }
  // Near misses that have to forward: matching is by case and whole word, so "Mux" and "versions"
  // are not commands, and a known word in second place, as in {"", "mux"}, does not count.
  const Words forwarded[] = {{"agents", "--server", "x"}, {"help"},       {"", "mux"},
                             {"\xff", "version"},         {"Mux", "ls"}, {"versions", "--json"}};
  for (const auto& w : forwarded) EXPECT_TRUE(std::holds_alternative<ForwardInvocation>(classify(w))) << w[0];
}

// The warning is owed even when the command line is then refused, so both outcomes are tried.
TEST(Classify, SessionSpellingsWarnBeforeAnyRefusal) {
  {
    CapturedStderr err;
    EXPECT_EQ(describe(classify(Words{"--session", "a", "mux", "ls"})),
              "Refuse jiv: a leading --server/--session pair never combines with a subcommand");
    // Comparing the whole captured text, not searching in it, also proves that the warning is
    // printed once and that nothing else is.
    EXPECT_EQ(err.text(), std::string(kSessionWarning) + "\n");
  }
  {
    CapturedStderr err;
    EXPECT_EQ(describe(classify(Words{"mux", "server", "--session", "w"})), "Mux server session=w");
    EXPECT_EQ(err.text(), std::string(kSessionWarning) + "\n");
  }
}

TEST(Classify, TailsAreTheWordsAsTypedByteForByte) {
  // The explicit length 3 keeps the NUL inside the last word; built from the literal alone, the
  // string would end after "a". Together with the invalid UTF-8 in the fourth word, this shows
  // that tails are copied without decoding.
  const Words argv = {"mux", "pane", "send", "4\xff\xfe", "--text", std::string("a\0b", 3)};
  auto inv = classify(argv);
  ASSERT_TRUE(std::holds_alternative<MuxInvocation>(inv));
  // Skips `mux`, `pane` and `send`, leaving the three words from index 3 on.
  EXPECT_EQ(std::get<MuxInvocation>(inv).route.tail, Words(argv.begin() + 3, argv.end()));
  // The list has six words, so 6 is the first count that leaves nothing, and 5 leaves just the
  // last word.
  EXPECT_EQ(tail_from(argv, 6), Words{});
  EXPECT_EQ(tail_req_from(argv, 5), Words{argv[5]});
}

TEST(Classify, HelpOfTheThreadAndOfTheHelpSubcommand) {
  auto thread = classify(Words{"mux", "thread", "-h"});
  ASSERT_TRUE(std::holds_alternative<RefuseInvocation>(thread));
  const std::string& text = std::get<RefuseInvocation>(thread).text;
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("`mux thread <name> [--portal N]` (hidden)", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.size() - thread_help().size()), thread_help());
  // Pins the length in bytes, so any edit to the thread help text has to update this number too.
  EXPECT_EQ(thread_help().size(), 1029u);
  auto help = classify(Words{"mux", "help", "pane"});
  ASSERT_TRUE(std::holds_alternative<RefuseInvocation>(help));
  // `mux help pane` yields the full help page of the node, unlike a bare `mux pane`, which is
  // refused with a single line.
  EXPECT_EQ(std::get<RefuseInvocation>(help).text, render_path_help(Words{"mux", "pane"}));
}

TEST(PathHelp, EveryNodeOfMuxHasHelpAndHiddenNodesStayOutOfListings) {
  const Node& mux = *front_command().sub("mux");
  for (const auto& verb : mux.subs) {
    const std::string help = render_path_help(Words{"mux", verb.name});
    EXPECT_EQ(help.rfind(verb.about, 0), 0u) << verb.name;
    // Goes two levels below `mux`'s own node at most, verb and operation; words under `pane
    // keeper` are not visited.
    for (const auto& op : verb.subs)
      EXPECT_EQ(render_path_help(Words{"mux", verb.name, op.name}).rfind(op.about, 0), 0u) << verb.name << " " << op.name;
  }
  // The patterns below include the newline, the two-space indent and the trailing space of a
  // listing row, so a verb that is merely mentioned in running text does not match.
  const std::string listing = render_path_help(Words{"mux"});
  for (const char* shown : {"\n  server ", "\n  attach ", "\n  view ", "\n  workspace "})
    EXPECT_NE(listing.find(shown), std::string::npos) << shown;
  for (const char* hidden : {"\n  stats ", "\n  rows ", "\n  thread ", "\n  retire-session "})
    EXPECT_EQ(listing.find(hidden), std::string::npos) << hidden;
  // `keeper` is missing from the listing rows yet still has help of its own, which the loop above
  // has checked: hiding affects listings, not lookup.
  const std::string pane = render_path_help(Words{"mux", "pane"});
  EXPECT_EQ(pane.find("\n  keeper "), std::string::npos);
  EXPECT_EQ(pane.substr(pane.size() - pane_group_help().size()), pane_group_help());
  EXPECT_EQ(render_path_help(Words{"mux", "nope"}), "");
  // A surplus word after a leaf makes the whole lookup fail, where path_words would just stop at
  // `ls`.
  EXPECT_EQ(render_path_help(Words{"mux", "ls", "x"}), "");
  EXPECT_EQ(render_path_help(Words{"mux", "thread"}).find("\n  reseat "), std::string::npos);
}

// Nothing is skipped: in {"mux", "nope", "ls"} the walk ends at "nope", although `ls` is a real
// verb of `mux`, and a flag such as --json ends it in the same way.
TEST(PathHelp, PathWordsStopAtTheFirstWordThatNamesNoNode) {
  struct Case {
    Words argv, want;
  } cases[] = {
      {{"mux", "pane", "--json", "ls"}, {"mux", "pane"}},
      {{"mux", "nope", "ls"}, {"mux"}},
      {{"mux", "ls", "extra"}, {"mux", "ls"}},
      {{"mux", "pane", "keeper", "list", "x"}, {"mux", "pane", "keeper", "list"}},
      {{"\xff"}, {}},
      {{"agents"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_words(c.argv), c.want) << list(c.argv);
}

TEST(PathHelp, PaneGroupHelpOpensWithTheVerbList) {
  // The expected prefix runs across the line break into "pane send", so it also fixes that the
  // verb list fills exactly the first line.
  EXPECT_EQ(pane_group_help().rfind("pane refs are <pane-id> or <session>:<pane-id>; --session overrides the prefix; "
                                    "verbs: ls|read|run|send|wait|kill|claim|release|split|break|focus|keeper\npane send",
                                    0),
            0u);
  EXPECT_NE(pane_group_help().back(), '\n');
}

// The flags are taken from anywhere, even after "--", but only in their separate long form:
// "--server=w" and "-J" stay in the rest for the verb to handle. A missing value has two wordings,
// one when the words run out and one when another flag follows. Giving both --server and --session
// is accepted here, although classify refuses the pair for `mux server`.
TEST(MuxCommonTake, PullsTheCommonFlagsOutOfAVerbsWords) {
  struct Case {
    Words tokens;
    std::string want;  // server|session|json|rest, or "error: <text>"
  } cases[] = {
      {{}, "-|-|0|[]"},
      {{"--json", "ls"}, "-|-|1|[ls]"},
      {{"ls", "--server"}, "error: --server needs a value"},
      {{"--server=w"}, "-|-|0|[--server=w]"},
      {{"-J"}, "-|-|0|[-J]"},
      {{"--", "--json"}, "-|-|1|[--]"},
      {{"--session", "old"}, "-|old|0|[]"},
      {{"--server", "a", "x", "--session", "b"}, "a|b|0|[x]"},
      {{"--json", "--json"}, "error: jiv mux: the argument '--json' cannot be used multiple times"},
      {{"--server", "--json"}, "error: jiv mux: a value is required for '--server <NAME>' but none was supplied"},
      {{"a\xff"}, "error: non-UTF-8 argument"},
      {{"--server", "\xff"}, "error: non-UTF-8 argument"},
  };
  for (const auto& c : cases) {
    CapturedStderr err;
    auto got = MuxCommon::take(c.tokens);
    // A "-" stands for an absent value, so {"--server", "a", "x", "--session", "b"} reads
    // a|b|0|[x].
    std::string seen = got ? got->common.server.value_or("-") + "|" + got->common.session.value_or("-") + "|" +
                                 (got->common.json ? "1" : "0") + "|" + list(got->rest)
                           : "error: " + got.error();
    EXPECT_EQ(seen, c.want) << list(c.tokens);
    const bool warned = err.text().find(kSessionWarning) != std::string::npos;
    // The warning has to appear exactly when a session was taken; rows that end in an error expect
    // none, and no such row contains --session.
    EXPECT_EQ(warned, got && got->common.session.has_value()) << list(c.tokens);
  }
}

// The name may stand before or after the flags, and values stay text: --portal 2 is kept as "2",
// not as a number.
TEST(PrivateParsers, ThreadArgsReadTextValuesInAnyOrder) {
  auto a = ThreadArgs::try_parse_from(Words{"alpha", "--portal", "2", "-s", "main"});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->name, "alpha");
  EXPECT_EQ(a->portal, "2");
  EXPECT_EQ(a->workspace, "main");
  // --squad, --workspace and -s all fill the same field, which is why giving two of the spellings
  // is refused below as a repeat of --workspace.
  EXPECT_EQ(ThreadArgs::try_parse_from(Words{"--squad", "w", "x"})->workspace, "w");
  // A short flag may carry its value in the same word: -xright is -x with "right".
  EXPECT_EQ(ThreadArgs::try_parse_from(Words{"-xright", "x"})->split, "right");
  struct Case {
    Words words;
    std::string first_line;
  } refused[] = {
      {{"--workspace", "a", "--squad", "b"}, "error: the argument '--workspace <NAME>' cannot be used multiple times"},
      {{"--help"}, "error: unexpected argument '--help' found"},
      {{"a", "b"}, "error: unexpected argument 'b' found"},
      {{"--portal"}, "error: a value is required for '--portal <PORTAL>' but none was supplied"},
  };
  for (const auto& c : refused) {
    auto r = ThreadArgs::try_parse_from(c.words);
    ASSERT_FALSE(r) << list(c.words);
    // Only the first line is compared, so text after it may change freely. Without a newline, find
    // returns npos and substr yields the whole message.
    EXPECT_EQ(r.error().substr(0, r.error().find('\n')), c.first_line);
  }
}

TEST(PrivateParsers, BlockParsersKeepTextAndRefuseShortJson) {
  auto pipe = BlockPipeArgs::try_parse_from(Words{"--json", "--force", "--from", "3", "--to", "4"});
  ASSERT_TRUE(pipe) << pipe.error();
  EXPECT_TRUE(pipe->json);
  EXPECT_TRUE(pipe->force);
  EXPECT_EQ(pipe->from, "3");
  EXPECT_EQ(pipe->to, "4");
  EXPECT_FALSE(pipe->block);
  // This parser knows only the long --json, unlike `mux ls`, which takes -J as well.
  EXPECT_FALSE(BlockPipeArgs::try_parse_from(Words{"-J"}));
  // There are no positional words here, so a stray one is an error and is not silently dropped.
  EXPECT_FALSE(BlockPipeArgs::try_parse_from(Words{"stray"}));
  EXPECT_EQ(BlockPipeArgs::try_parse_from(Words{"--session", "s"})->session, "s");
  auto note = BlockAnnotateArgs::try_parse_from(Words{"-m", "found it", "--node", "n-1", "--from", "7"});
  ASSERT_TRUE(note) << note.error();
  EXPECT_EQ(note->message, "found it");
  EXPECT_EQ(note->node, "n-1");
  EXPECT_EQ(note->from, "7");
  // A flag that was not given stays unset, so a caller can tell it from an empty value.
  EXPECT_FALSE(note->block);
}

}  // namespace
}  // namespace jiv::front::cli_args
