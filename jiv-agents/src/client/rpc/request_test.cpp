/*
 * Checks the client path from a verb's words to a daemon method and params object, and on to the
 * printed text and exit code of a result. Most tests go through two small helpers, one for words
 * that must build and one for words that must be refused, and compare against exact JSON or exact
 * message text. Spawn requests also read the environment, so the tests that pin caller details
 * replace those variables for their own scope. The later tests feed hand-made results to the
 * result formatter, so no daemon is contacted.
 */
#include "client/rpc/request.h"

#include <gtest/gtest.h>

#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "client/rpc/result_format.h"

namespace jiv::request {
namespace {

using W = std::vector<std::string>;

// Builds a request that must succeed and returns its params. On a refusal the failure is recorded
// and JSON null is returned, so the result is not dereferenced and the test runs on. `method` is
// written only on success.
Json built(const std::string& verb, W words, std::string* method = nullptr) {
  auto r = build_request(verb, words);
  EXPECT_OK(r);
  if (!r) return nullptr;
  if (method) *method = r->method;
  return r->params;
}

// The counterpart of `built` for words that must be refused; it returns the message without the
// program prefix. If the request builds after all, an empty string comes back, because error() may
// only be read from a failed result.
std::string refused(const std::string& verb, W words) {
  auto r = build_request(verb, words);
  EXPECT_FALSE(r) << verb;
  return r ? std::string() : r.error().message();
}

// --json is an output switch, so it is accepted here but leaves no key in the params. The joined
// and the spaced form of --status must give the same object.
TEST(BuildRequest, ListKeepsOnlyItsFilters) {
  std::string m;
  EXPECT_EQ(built("list", {"--status", "busy", "--json"}, &m), (Json{{"status", "busy"}}));
  EXPECT_EQ(m, "agent.list");
  EXPECT_EQ(built("list", {"--status=busy"}), (Json{{"status", "busy"}}));
}

TEST(BuildRequest, AskJoinsTheMessageWords) {
  std::string m;
  // The first positional is the name and the rest are joined with single spaces: alpha, hello,
  // world gives the message "hello world".
  EXPECT_EQ(built("ask", {"alpha", "hello", "world"}, &m), (Json{{"name", "alpha"}, {"message", "hello world"}}));
  EXPECT_EQ(m, "agent.ask");
  // An explicit --message wins over positional text, so the extra word x appears nowhere in the
  // params.
  EXPECT_EQ(built("ask", {"alpha", "x", "--message", "m"}), (Json{{"message", "m"}, {"name", "alpha"}}));
}

TEST(BuildRequest, NamesAndPositionals) {
  // For rm only a positional names the target. A --name flag alone does not satisfy it, and beside
  // a positional its value is dropped.
  EXPECT_EQ(refused("rm", {"--name", "alpha"}), "rm needs a <name>");
  EXPECT_EQ(built("rm", {"alpha", "--name", "beta"}), (Json{{"name", "alpha"}}));
  // An empty joined value is not taken as the name, so the positional x fills it.
  EXPECT_EQ(built("stop", {"--name=", "x"}), (Json{{"name", "x"}}));
  // rename needs two names: the positional is the existing row and --name is the new label, stored
  // under new_name. Each has its own refusal when it is missing.
  EXPECT_EQ(built("rename", {"old", "--name", "new"}), (Json{{"name", "old"}, {"new_name", "new"}}));
  EXPECT_EQ(refused("rename", {"old"}), "rename needs --name <new-label>");
  EXPECT_EQ(refused("rename", {"--name", "n"}), "rename needs a <name> to rename");
}

TEST(BuildRequest, NumbersAndSubstrates) {
  // A leading plus is accepted and the value is stored as a number, so "+30" becomes 30. A minus,
  // an empty value, an exponent and a lone plus are all refused with the same text.
  EXPECT_EQ(built("list", {"--timeout", "+30"}), (Json{{"timeout", 30}}));
  for (std::string bad : {"-5", "", "1e3", "+"})
    EXPECT_EQ(refused("list", {"--timeout", bad}), "--timeout needs a numeric value");
  // Both sides of the upper limit: 255 is the last index accepted and 256 the first refused.
  EXPECT_EQ(built("list", {"--portal", "255"}), (Json{{"portal", 255}}));
  EXPECT_EQ(refused("list", {"--portal", "256"}), "--portal takes an index 0-255");
  EXPECT_EQ(refused("list", {"--timeout"}), "--timeout needs a value");
  // The retired word bg gets its own advice, while any other unknown word gets the list of
  // choices.
  EXPECT_EQ(refused("list", {"--substrate", "bg"}), "substrate 'bg' was retired; use --substrate thread");
  EXPECT_EQ(refused("list", {"--substrate", "x"}), "--substrate must be one of: pane, thread, headless (got x)");
  // An explicit --substrate beats --headless whichever comes first, so both orders give pane.
  EXPECT_EQ(built("list", {"--headless", "--substrate", "pane"}), (Json{{"substrate", "pane"}}));
  EXPECT_EQ(built("list", {"--substrate", "pane", "--headless"}), (Json{{"substrate", "pane"}}));
}

// Every spelling a flag table lists reaches its key, the last of three as
// well as the first, and a word no table lists reaches none.
TEST(BuildRequest, EverySpellingOfATableFlagSetsItsKey) {
  struct Case {
    const char* verb;
    W words;
    Json want;
  };
  // The key often differs from the spelling: --workspace, --squad and -s all set squad, --from
  // sets resume_id and --in-place sets here. Flags without a value store true, and -t stores the
  // number 5, not its text.
  const Case cases[] = {
      {"stop", {"a", "--workspace", "q"}, Json{{"squad", "q"}, {"name", "a"}}},
      {"stop", {"a", "--squad", "q"}, Json{{"squad", "q"}, {"name", "a"}}},
      {"stop", {"a", "-s", "q"}, Json{{"squad", "q"}, {"name", "a"}}},
      {"stop", {"a", "-c", "/w"}, Json{{"cwd", "/w"}, {"name", "a"}}},
      {"stop", {"a", "--from", "r1"}, Json{{"resume_id", "r1"}, {"name", "a"}}},
      {"stop", {"a", "--in-place"}, Json{{"here", true}, {"name", "a"}}},
      {"stop", {"a", "-A"}, Json{{"all", true}, {"name", "a"}}},
      {"stop", {"a", "-t", "5"}, Json{{"timeout", 5}, {"name", "a"}}},
  };
  // words[1] is the flag spelling in each row, so a failure names the one that broke.
  for (const auto& c : cases) EXPECT_EQ(built(c.verb, c.words), c.want) << c.words[1];
  // Flags match as whole words; a known spelling with one more letter is still unknown.
  EXPECT_EQ(refused("stop", {"a", "--squads", "q"}), "unknown flag: --squads");
}

TEST(BuildRequest, ProviderIsSplitFromHarness) {
  // rfind with position 0 can only match at the start, so a result of 0 means the message begins
  // with this text. The rest of the message is left unpinned.
  EXPECT_EQ(refused("stop", {"a", "--provider", "x"}).rfind("--provider/-P was split at the axis rename", 0), 0u);
  // The --harness value is stored under the key provider, the name the daemon request uses for it.
  EXPECT_EQ(built("stop", {"a", "--harness", "codex"}), (Json{{"provider", "codex"}, {"name", "a"}}));
  // spawn does take --provider, but judges its value: a harness name is pointed to --harness, and
  // openai gets a different refusal.
  EXPECT_EQ(refused("spawn", {"w", "--provider", "codex"}), "codex is a harness, not a provider; use --harness codex");
  EXPECT_EQ(refused("spawn", {"w", "--provider", "openai"}).rfind("--provider openai names a model vendor", 0), 0u);
  // The words also lack a name, yet the refusal is about -p, so the flag is reported first.
  EXPECT_EQ(refused("stop", {"-p"}).rfind("-p is not valid here", 0), 0u);
}

// A thread conversion names its row and carries both flags as booleans, set or not.
TEST(BuildRequest, ResumeToAThreadIsAConvertRequest) {
  struct Case {
    W words;
    Json want;
  };
  // The second row puts --dry-run before the name: it is a switch without a value and must not
  // swallow the word a. The same row uses the joined --substrate=thread, which must also lead to a
  // conversion.
  const Case cases[] = {
      {{"a", "--substrate", "thread"},
       Json{{"substrate", "thread"}, {"name", "a"}, {"dry_run", false}, {"allow_new_id", false}}},
      {{"--dry-run", "a", "--substrate=thread"},
       Json{{"substrate", "thread"}, {"name", "a"}, {"dry_run", true}, {"allow_new_id", false}}},
      {{"a", "--allow-new-id", "--substrate", "thread", "--dry-run"},
       Json{{"substrate", "thread"}, {"name", "a"}, {"dry_run", true}, {"allow_new_id", true}}},
  };
  for (const auto& c : cases) {
    std::string m;
    EXPECT_EQ(built("resume", c.words, &m), c.want) << c.words[0];
    // The verb is resume, but the method must be the conversion one; the params alone would not
    // show a wrong method.
    EXPECT_EQ(m, "agent.convert");
  }
  // Two names and no name share one refusal, since the conversion acts on exactly one row.
  EXPECT_EQ(refused("resume", {"a", "b", "--substrate", "thread"}),
            "resume --substrate thread takes one NAME, plus --dry-run and --allow-new-id");
  EXPECT_EQ(refused("resume", {"--substrate", "thread"}),
            "resume --substrate thread takes one NAME, plus --dry-run and --allow-new-id");
  EXPECT_EQ(refused("resume", {"a", "--substrate", "pane"}),
            "resume reached the convert door without --substrate thread; this is a re-entry, not a lifecycle "
            "conversion");
  // --dry-run belongs to the conversion form of resume; stop must not accept it silently.
  EXPECT_EQ(refused("stop", {"a", "--dry-run"}), "unknown flag: --dry-run");
}

// The expected objects are compared whole, so a session variable inherited from the shell running
// the tests would add keys and fail them. PWD is pinned because it supplies spawned_by_cwd.
TEST(BuildRequest, SpawnMessageAndHarnessArguments) {
  // The spawn names its caller as the parent; here a caller outside any agent session.
  testing::EnvScope env({{"PWD", "/w"},
                         {"JIV_HARNESS_NAME", std::nullopt},
                         {"JIV_HARNESS_SESSION_ID", std::nullopt},
                         {"CODEX_THREAD_ID", std::nullopt},
                         {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                         {"CODEX_SESSION_ID", std::nullopt},
                         {"GEMINI_SESSION_ID", std::nullopt},
                         {"OPENCODE_SESSION_ID", std::nullopt},
                         {"CLAUDE_SESSION_ID", std::nullopt},
                         {"JIV_SPAWN_ORIGIN", std::nullopt},
                         {"JIV_SPAWN_OWNER", std::nullopt}});
  // With no message words before "--", the words after it become the message, even one that looks
  // like a flag.
  EXPECT_EQ(built("spawn", {"w1", "--", "--dashed"}),
            (Json{{"spawned_by_cwd", "/w"}, {"name", "w1"}, {"message", "--dashed"}}));
  // Once "two words" has supplied the message, the words after "--" go to harness_args as a list
  // instead.
  EXPECT_EQ(built("spawn", {"w1", "two", "words", "--", "--dashed"}),
            (Json{{"spawned_by_cwd", "/w"}, {"name", "w1"}, {"harness_args", {"--dashed"}}, {"message", "two words"}}));
  // A codex spawn gets host_mode but neither mode nor session_id, unlike the claude spawn tested
  // further down.
  EXPECT_EQ(built("spawn", {"w", "--harness", "codex", "--model", "m"}), (Json{{"provider", "codex"},
                                                                               {"model", "m"},
                                                                               {"spawned_by_cwd", "/w"},
                                                                               {"name", "w"},
                                                                               {"host_mode", "interactive"}}));
  EXPECT_EQ(refused("spawn", {}), "spawn needs a <name> or --name");
  // The bare flag means unenforced. An empty joined value is not the same as a bare flag and is
  // refused.
  EXPECT_EQ(built("spawn", {"w", "--defaults-applied"}),
            (Json{{"defaults_applied", "unenforced"}, {"spawned_by_cwd", "/w"}, {"name", "w"}}));
  EXPECT_EQ(refused("spawn", {"w", "--defaults-applied="}), "--defaults-applied takes 'enforced' or 'unenforced'");
}

// Here the caller is inside a session, so its id and harness are copied into the params as the
// parent of the new agent.
TEST(BuildRequest, SpawnStampsTheCallingSessionAndRefusesAnInheritedTier) {
  testing::EnvScope env({{"PWD", "/w"},
                         {"JIV_HARNESS_NAME", "claude"},
                         {"JIV_HARNESS_SESSION_ID", "s-parent"},
                         {"CLAUDE_CODE_SESSION_ID", std::nullopt},
                         {"CODEX_THREAD_ID", std::nullopt},
                         {"ANTHROPIC_DEFAULT_OPUS_MODEL", "vendor-x"}});
  Json p = built("spawn", {"w", "--model", "m"});
  EXPECT_EQ(p["spawned_by_session"], "s-parent");
  EXPECT_EQ(p["spawned_by_harness"], "claude");
  EXPECT_EQ(p["spawned_by_cwd"], "/w");
  // The tier word opus is refused while ANTHROPIC_DEFAULT_OPUS_MODEL is set in the caller's
  // environment. The model m in the same environment was accepted above, so the variable alone
  // does not block a spawn.
  EXPECT_EQ(refused("spawn", {"w", "--model", "opus"}).rfind("--model opus is ambiguous here.", 0), 0u);
}

TEST(BuildRequest, RoleFlags) {
  Json both = built("spawn", {"w", "--role-level", "2", "--role-scope", "team a"});
  EXPECT_EQ(both["role_level"], 2);
  // The comparison with 2 holds for a signed JSON number too, so the unsigned kind is checked on
  // its own.
  EXPECT_TRUE(both["role_level"].is_number_unsigned());
  EXPECT_EQ(both["role_scope"], "team a");
  // A repeated flag replaces the value in its first place.
  Json again = built("spawn", {"w", "--role-level=+1", "--role-scope", "s", "--role-level", "0"});
  // The words give +1, then the scope, then 0. The last value wins, but the key must stay ahead of
  // role_scope.
  EXPECT_EQ(again.begin().key(), "role_level");
  EXPECT_EQ(again["role_level"], 0);
  // The three bad values lie above the range, below it, and outside the integer form; 1.0 is
  // refused although it equals 1.
  EXPECT_EQ(refused("spawn", {"w", "--role-level", "3"}), "--role-level takes an integer level 0-2");
  EXPECT_EQ(refused("spawn", {"w", "--role-level", "-1"}), "--role-level takes an integer level 0-2");
  EXPECT_EQ(refused("spawn", {"w", "--role-level", "1.0"}), "--role-level takes an integer level 0-2");
  EXPECT_EQ(refused("spawn", {"w", "--role-level"}), "--role-level needs a value");
  EXPECT_EQ(refused("spawn", {"w", "--role-scope"}), "--role-scope needs a value");
  // The value is taken whole, so a following word is a positional again.
  Json dashed = built("spawn", {"w", "--role-scope", "--x", "hello"});
  EXPECT_EQ(dashed["role_scope"], "--x");
  EXPECT_EQ(dashed["message"], "hello");
}

TEST(BuildRequest, InteractiveDefaultsOnPaneSpawns) {
  auto claude = built("spawn", {"w", "--harness", "claude"});
  EXPECT_EQ(claude["host_mode"], "interactive");
  EXPECT_EQ(claude["mode"], "interactive");
  // An ASSERT, because the lines after it read session_id and mean nothing without it.
  ASSERT_TRUE(claude.contains("session_id"));
  // A second build of the same words must give another id, so a fixed or cached id would fail
  // here.
  EXPECT_NE(claude["session_id"], built("spawn", {"w", "--harness", "claude"})["session_id"]);
  // A caller's own session id is kept; a non-interactive mode mints none.
  auto own = built("spawn", {"w", "--harness", "claude", "--session-id", "s1"});
  EXPECT_EQ(own["session_id"], "s1");
  // --mode print is the caller's choice, so the id that goes with the interactive default is not
  // added.
  EXPECT_FALSE(built("spawn", {"w", "--harness", "claude", "--mode", "print"}).contains("session_id"));
  // Thread and headless spawns, unknown harnesses and provider-less spawns are left alone.
  EXPECT_FALSE(built("spawn", {"w", "--harness", "claude", "--substrate", "thread"}).contains("host_mode"));
  EXPECT_FALSE(built("spawn", {"w", "--harness", "gemini", "--headless"}).contains("host_mode"));
  // Naming the pane substrate outright gives the same default as leaving it out; only thread and
  // headless turn it off.
  EXPECT_EQ(built("spawn", {"w", "--harness", "gemini", "--substrate", "pane"})["host_mode"], "interactive");
  // An unknown harness still builds a request; it just gets no host_mode.
  EXPECT_FALSE(built("spawn", {"w", "--harness", "nobody"}).contains("host_mode"));
  EXPECT_FALSE(built("spawn", {"w"}).contains("host_mode"));
}

TEST(BuildRequest, UnknownFlagsAndVerbs) {
  // --json takes no value, so its joined form is not split and the whole word is reported as
  // given.
  EXPECT_EQ(refused("list", {"--json=1"}), "unknown flag: --json=1");
  // Flags are accepted per verb: the same word is unknown to ask and sets a key for stop.
  EXPECT_EQ(refused("ask", {"a", "--cross-project"}), "unknown flag: --cross-project");
  EXPECT_EQ(built("stop", {"a", "--cross-project"}), (Json{{"cross_project", true}, {"name", "a"}}));
  // Both the verb and the flag are unknown here; the flag is the one reported.
  EXPECT_EQ(refused("frob", {"--nope"}), "unknown flag: --nope");
  auto unknown = refused("frob", {});
  EXPECT_EQ(unknown.rfind("unknown verb: frob (expected --emit-schema|active-backlog-receipt|adopt|", 0), 0u);
  // 104 bars separate 105 expected words. Adding or removing a word in that list changes this
  // number.
  EXPECT_EQ(std::count(unknown.begin(), unknown.end(), '|'), 104);
}

// The client verbs are exactly the words the builder shapes into a method: each
// of them makes a request (or refuses its words), and a word beside them is unknown.
TEST(BuildRequest, TheClientVerbsAreTheShapedOnes) {
  // Each verb comes with words that are enough for it to build, so a refusal here means that the
  // verb list and the builder disagree.
  const std::pair<const char*, std::vector<std::string>> shaped[] = {
      {"ask", {"a", "hi"}}, {"list", {}},  {"reconcile", {}}, {"rename", {"a", "--name", "b"}},
      {"resume", {"a", "--substrate", "thread"}}, {"rm", {"a"}}, {"spawn", {"w", "-H", "claude"}}, {"stop", {"a"}}};
  for (const auto& [verb, words] : shaped) {
    EXPECT_TRUE(is_client_verb(verb)) << verb;
    auto made = build_request(verb, words);
    // The message is read only when the build failed, as error() has no meaning on a success.
    EXPECT_TRUE(made) << verb << ": " << (made ? "" : made.error().message());
  }
  // The empty word and "lis" guard against a prefix match; the others are plain words outside the
  // shaped set.
  for (const char* other : {"frob", "show", "status", "provider-cap", "", "lis"}) {
    EXPECT_FALSE(is_client_verb(other)) << other;
  }
}

TEST(BuildRequest, CwdIsAddedOnlyForAskAndSpawn) {
  Json p = Json::object();
  ensure_request_cwd("agent.list", p, "/x");
  EXPECT_FALSE(p.contains("cwd"));
  ensure_request_cwd("agent.ask", p, "/x");
  EXPECT_EQ(p["cwd"], "/x");
  // A second call with another directory changes nothing: a cwd already in the params is kept.
  ensure_request_cwd("agent.ask", p, "/y");
  EXPECT_EQ(p["cwd"], "/x");
  EXPECT_TRUE(gate_flags_from_params(Json{{"force", true}}).force);
  // The text "true" does not open the gate; only a JSON boolean does.
  EXPECT_FALSE(gate_flags_from_params(Json{{"force", "true"}}).force);
}

TEST(FormatSuccess, VerbTexts) {
  // The fields are json, show_discovered and stdout_is_tty, so this is a terminal without --json.
  OutputSwitches tty{false, false, true};
  using result_format::format_success;
  // "no-turn" counts as no interrupt at all, so the refusal uses the fallback wording instead of
  // printing it.
  EXPECT_EQ(format_success("stop", "a", Json{{"stopped", false}, {"interrupt", "no-turn"}}, tty),
            "stop refused: a is still running (the interrupt never settled)");
  EXPECT_EQ(format_success("stop", "a", Json{{"stopped", true}, {"short_id", "s1"}, {"interrupt", "t9"}}, tty),
            "stopped: a (s1) (turn t9)");
  EXPECT_EQ(format_success("ask", "a", Json{{"reply", "hi"}}, tty), "hi");
  EXPECT_EQ(format_success("ask", "a", Json{{"created", true}, {"short_id", "s1"}}, tty), "s1");
  // A null reply counts as no reply, and the absent turn id is shown as a question mark.
  EXPECT_EQ(format_success("ask", "a", Json{{"reply", nullptr}, {"status", "in_flight"}}, tty),
            "in flight: turn ? is still driving; the reply surfaces via agent_ask_done");
  // An empty result still yields the four fixed keys, with live as the status and both session
  // keys left out.
  EXPECT_EQ(format_success("spawn", "w", Json::object(), tty),
            R"({"name":"w","short_id":"","harness":"","status":"live"})");
  // When both ids are present, the harness one wins and is written under both keys.
  EXPECT_EQ(format_success("spawn", "w", Json{{"session_id", "s"}, {"harness_session_id", "h"}}, tty),
            R"({"name":"w","short_id":"","harness":"","status":"live","session_id":"h","harness_session_id":"h"})");
  // scanned is read as a number, while orphaned is a list shown by its length, 2. Lists that are
  // absent count as 0.
  EXPECT_EQ(format_success("reconcile", "", Json{{"scanned", 3}, {"orphaned", {1, 2}}}, tty),
            "scanned: 3  orphaned: 2  recovered: 0  skipped: 0  errors: 0\n");
  OutputSwitches pipe{false, false, false};
  // The same verb into a pipe prints JSON, where absent members are null rather than 0.
  EXPECT_EQ(format_success("reconcile", "", Json{{"scanned", 3}}, pipe),
            "{\"scanned\":3,\"orphaned\":null,\"recovered\":null,\"skipped\":null,\"errors\":null}\n");
  // resume has no text form, so the caller gets nothing and prints the raw result itself.
  EXPECT_FALSE(format_success("resume", "", Json::object(), tty));
}

// These calls really write to standard output; the capture keeps their text out of the test log,
// and only the codes are checked.
TEST(FormatSuccess, ExitCodesFromResults) {
  OutputSwitches tty{false, false, true};
  auto ok = [](Json r) { return Result<protocol::Response, client::ClientError>(protocol::Response::ok(1, r)); };
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(result_format::handle_outcome("stop", "a", ok(Json{{"stopped", false}}), tty), 18);
  // With no reason given, the harness row is taken to survive, so the removal fails with 21.
  EXPECT_EQ(result_format::handle_outcome("rm", "a", ok(Json{{"harness_removed", false}}), tty), 21);
  EXPECT_EQ(result_format::handle_outcome(
                "rm", "a", ok(Json{{"harness_removed", false}, {"harness_reason", "already absent"}}), tty),
            0);
  // A reason that is not text reads as no reason, so the number 3 also gives 21.
  EXPECT_EQ(result_format::handle_outcome("rm", "a", ok(Json{{"harness_removed", false}, {"harness_reason", 3}}), tty),
            21);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace jiv::request
