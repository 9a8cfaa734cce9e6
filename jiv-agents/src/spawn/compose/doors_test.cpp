// The spawn-overlay and spawn-axes doors as the built program answers them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/child_processes.h"
#include "base/testkit/test_env.h"

namespace jiv::spawn_overlay {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Runs the built jiv-agents binary as a child process. The verb comes first on the command line,
// then args in their given order; input goes in as the child's stdin and env is handed to the
// runner. The caller gets exit code, stdout and stderr back, so the tests below compare what a
// real caller would see.
t::ProcResult door(const std::string& verb, const std::string& input, std::vector<std::string> args = {},
                   std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv = {t::bin("jiv-agents").string(), verb};
  argv.insert(argv.end(), args.begin(), args.end());
  t::RunOptions o;
  o.input = input;
  o.env = std::move(env);
  return t::run(argv, o);
}

// Both doors share the payload reader's contract: a payload that cannot be read or parsed is a
// failed call, so it exits 2, explains itself on stderr and leaves stdout empty for a caller that
// parses it.
TEST(Doors, UnreadableOrMalformedPayloadsExitTwoWithNothingOnStdout) {
  for (const std::string verb : {"spawn-overlay", "spawn-axes"}) {
    auto empty = door(verb, "");
    EXPECT_EQ(empty.exit_code, 2);
    EXPECT_EQ(empty.out, "");
    // rfind with position 0 can only match at the start, so comparing with 0 is a starts-with
    // test. The parser's own wording after the prefix stays open.
    EXPECT_EQ(empty.err.rfind(verb + ": bad payload: ", 0), 0u) << empty.err;
    // Stdin holds a valid "{}" here, so the failure shows that an empty path is still taken as a
    // file to read and does not fall back to stdin.
    auto nofile = door(verb, "{}", {"--payload-file="});
    EXPECT_EQ(nofile.exit_code, 2);
    EXPECT_EQ(nofile.out, "");
    EXPECT_EQ(nofile.err.rfind(verb + ": cannot read payload: ", 0), 0u) << nofile.err;
  }
}

TEST(Doors, TheFirstPayloadFileWinsAndStdinIsNotRead) {
  // a.json is the one payload that can succeed. The stdin text is not JSON and b.json names an
  // unknown kind, so reading either of them would change the exit code or the output.
  t::write_file(t::tree() / "a.json", R"({"kind":"link-meta","links":[{}]})");
  t::write_file(t::tree() / "b.json", R"({"kind":"nope"})");
  auto r = door(
      "spawn-overlay", "not json",
      {"x", "--payload-file=" + (t::tree() / "a.json").string(), "--payload-file=" + (t::tree() / "b.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The link in a.json is an empty object, so this also pins the defaults: "?" and "default" in
  // the id, and pane as the substrate.
  EXPECT_EQ(r.out, "{\"ids\":[\"?/default\"],\"flags\":[[\"--substrate\",\"pane\"]]}\n");
}

TEST(Doors, ResolverErrorsCarryTheDoorPrefixAndAnsweredRefusalsExitZero) {
  auto r = door("spawn-overlay", "[1]");
  EXPECT_EQ(r.exit_code, 2);
  // The prefix stands twice because the door puts its own name before a resolver message that
  // already starts with it. The payload is an array and has no kind, which is reported as None.
  EXPECT_EQ(r.err.rfind("spawn-overlay: spawn-overlay: unknown kind None; expected overlay|compat|", 0), 0u) << r.err;
  r = door("spawn-overlay", R"({"kind":"fallback","table":{"XL":[]}})");
  EXPECT_EQ(r.exit_code, 0);
  // An unknown size key is a refusal the resolver can answer, so it comes as an error member on
  // stdout with exit 0. Exit 2 is kept for calls that yield no answer.
  EXPECT_EQ(r.out, "{\"error\":\"config.agents.fallback.XL: unknown size key; expected one of S|L|M|default\"}\n");
  // --route is the last word and has no value after it. The test fixes the door prefix and the
  // mention of the flag, and leaves the rest of the sentence free.
  r = door("spawn-overlay", R"({"kind":"lane-vendor","argv_tail":["--route"]})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("spawn-overlay: ", 0), 0u);
  EXPECT_NE(r.err.find("--route"), std::string::npos) << r.err;
}

TEST(Doors, ComposeKindGathersConfigurationAndJournals) {
  const fs::path config = t::tree() / "cfg/config.toml";
  t::write_file(config, "[agents.defaults]\neffort = \"high\"\n");
  const fs::path events = t::tree() / "ev/events.jsonl";
  // The number 7 is not a string, so it turns into an empty argument instead of being dropped. The
  // expected argv below therefore still has "" between the injected effort flag and "go".
  auto r = door("spawn-overlay", R"({"kind":"compose","argv":["spawn",7,"go"],"scan":{"seed":"go"}})", {},
                {{"JIV_CONFIG", config.string()}, {"JIV_EVENTS_PATH", events.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = Json::parse(r.out);
  EXPECT_EQ(answer["argv"], Json::parse(R"(["spawn","--effort","high","","go"])")) << r.out;
  EXPECT_EQ(answer["exit"], 0);
  std::istringstream lines(t::read_file(events));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  // The journal names the rung that supplied a value, not just the value. Here the effort came
  // from the defaults table, as no profile sets one.
  EXPECT_EQ(Json::parse(line)["resolved"]["effort"]["rung"], "agents.defaults");
  // A refused composition is still a successful door call: the refusal is in the answer.
  t::write_file(config, "[agents.defaults]\nprovider = \"foo\"\n");
  // "foo" is not a known harness, so composing refuses with 2 in the answer's exit member while
  // the process itself exits 0. Callers have to look at both codes.
  r = door("spawn-overlay", R"({"kind":"compose","argv":["spawn","go"]})", {}, {{"JIV_CONFIG", config.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Json::parse(r.out)["exit"], 2);
}

TEST(Doors, TheSlotWalkDecidesTheComposedSpawn) {
  const fs::path config = t::tree() / "cfg/config.toml";
  const fs::path events = t::tree() / "ev/events.jsonl";
  const std::map<std::string, std::optional<std::string>> env = {{"JIV_CONFIG", config.string()},
                                                                 {"JIV_EVENTS_PATH", events.string()}};
  // Writes a fresh configuration and deletes the old event log before the call, so that journal()
  // afterwards holds the events of this one spawn. Without the removal the size checks below would
  // also count earlier runs.
  auto compose = [&](const std::string& toml, const std::string& scan) {
    t::write_file(config, toml);
    std::error_code ec;
    fs::remove(events, ec);
    auto r = door("spawn-overlay", R"({"kind":"compose","argv":["spawn","/review"],"scan":)" + scan + "}", {}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out);
  };
  // Reads the log as one JSON value per line, in the order written.
  auto journal = [&] {
    std::vector<Json> out;
    std::istringstream lines(t::read_file(events));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line));
    return out;
  };

  // A strict slot without lanes refuses the spawn with the walk's sentence.
  Json a = compose("[routing]\nenforce_inventory = true\noperator_access = \"local\"\n", R"({"seed":"/review"})");
  // The refusal is in the answer; the lambda has already checked that the door process exited 0.
  // The reason comes first on stderr and the closing "no worker launched" line last.
  EXPECT_EQ(a["exit"], 2) << a.dump();
  EXPECT_EQ(a["stderr"][0],
            "jiv agents spawn: slot agents.profiles.review declares no lanes; strict routing refuses the harness default; "
            "declare agents.profiles.review.lanes or type --model, -P or --route to pin (strict routing: config "
            "routing.enforce_inventory)");
  EXPECT_EQ(a["stderr"].back(), "jiv agents spawn: refusing; no worker launched");
  // Stops the test here if the log is empty, since the next line indexes the first entry.
  ASSERT_EQ(journal().size(), 1u);
  EXPECT_EQ(journal()[0]["kind"], "spawn_gate_refused");

  // Every lane passed over under a queue ends with 78 and the exhausted payload.
  a = compose("[agents.profiles.review]\non_exhausted = \"queue\"\nlanes = [{ provider = \"codex\" }]\n",
              R"({"seed":"/review","explicit_harness":"claude"})");
  // The only lane is for codex while the scan names claude as the explicit harness, so no lane
  // fits. With on_exhausted set to "queue" the result is 78 instead of the 2 of a plain refusal,
  // and stdout carries a payload with the reason.
  EXPECT_EQ(a["exit"], 78) << a.dump();
  EXPECT_EQ(a["stdout"]["reason"], "slot_exhausted");
  EXPECT_EQ(a["stdout"]["verb"], "review");

  // A pick writes the configuration fingerprint into the receipt.
  a = compose("[agents.profiles.review]\nlanes = [{ provider = \"claude\", model = \"opus\" }]\n", R"({"seed":"/review"})");
  EXPECT_EQ(a["exit"], 0) << a.dump();
  const auto lines = journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["kind"], "spawn_defaults_applied");
  const std::string fp = lines[0]["fingerprint"].get<std::string>();
  // Only the shape is fixed: twelve characters, each a lowercase hex digit. The value itself is
  // not compared.
  EXPECT_EQ(fp.size(), 12u) << fp;
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos) << fp;
}

// "First" means the door's own order, not the order in the payload. wake_name is written first,
// yet the answer has an owner member, which belongs to dispatch_credit; a wake name answer carries
// name or refused instead.
TEST(Doors, SpawnAxesRunsTheFirstAxisKeyOnly) {
  auto r = door("spawn-axes", R"({"wake_name":{"session_id":"s"},"dispatch_credit":{"node":"n-1"}})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Json::parse(r.out).contains("owner")) << r.out;
  r = door("spawn-axes", R"({"removal_accounting":{"registry":""}})");
  EXPECT_EQ(r.out, "{\"refused\":\"registry path is required\"}\n");
  // A payload that is valid JSON but not an object is no error. It is answered like an empty
  // request: nothing injected, nothing applied, exit 0.
  r = door("spawn-axes", R"(["x"])");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"out_tail_append_empty\":false,\"bundle_inject\":[],\"inject\":[],\"applied\":[],\"suppressed\":[],"
            "\"messages\":[],\"route_injected\":false}\n");
  // effort is not an axis key of its own, so this goes to the general axes answer, where a
  // configured effort becomes a flag and value pair under inject.
  r = door("spawn-axes", R"({"effort":{"value":"high","rung":"agents.defaults"}})");
  EXPECT_EQ(Json::parse(r.out)["inject"], Json::parse(R"([["--effort","high"]])"));
  // The key counts whatever its value: a null wake_name is the wake name axis refusing.
  r = door("spawn-axes", R"({"wake_name":null})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"refused\":\"session_id is required\"}\n");
}

TEST(Doors, SpawnAxesKeysAnswerAndRefuse) {
  const fs::path agent = t::tree() / "pi-agent", proj = t::tree() / "proj";
  // Rebuilds the folder name under which the lookup expects a project's sessions: drop the leading
  // slash, turn the other slashes into dashes and wrap the result in double dashes. For example
  // /tmp/x/proj becomes --tmp-x-proj--.
  std::string encoded = proj.string().substr(1);
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  const fs::path sessions = agent / "sessions" / ("--" + encoded + "--");
  // The session id is the part after the underscore, so this file answers for "s1" and the later
  // case that asks for "s2" finds none.
  t::write_file(sessions / "p_s1.jsonl", "{}\n");
  const std::string agy_pane_note =
      "agy pane runs with --dangerously-skip-permissions by default because nobody can answer an approval prompt; "
      "pass --permission-mode accept-edits|plan|sandbox|default to choose";
  // The array is left open on purpose. The agy_mint case appends the remaining arguments and the
  // closing bracket.
  const std::string mint_head = R"(["agy","-p","Reply with exactly: OK","--output-format","stream-json",)";
  // Pairs a payload with the exact stdout line it must give, so member order and spacing count
  // too. In the wake name case the id " ABCDEF123" is cut to its first eight characters, blank
  // included, and lowercased, which gives "wake- abcdef1".
  const std::pair<std::string, std::string> cases[] = {
      // No lane is the pane lane, and only JSON true is yolo.
      {R"({"keeper_posture":{"harness":"agy","yolo":"true"}})",
       R"({"tokens":["--dangerously-skip-permissions"],"effective":"bypass","source":"lane-default","note":")" +
           agy_pane_note + "\"}"},
      {R"({"keeper_posture":{"harness":"agy","lane":"thread","permission_mode":"plan","yolo":true}})",
       R"({"refused":"spawn carries both --yolo and permission_mode \"plan\" (they are mutually exclusive); pass one"})"},
      {R"({"keeper_posture":{"harness":"claude","yolo":true}})",
       R"({"tokens":[],"effective":"default","source":"lane-default","note":""})"},
      {R"({"agy_mint":{"model":" g-3 ","effort":7}})",
       "{\"argv\":" + mint_head + R"("--dangerously-skip-permissions","--model","g-3"]})"},
      {R"({"agy_mint":{"permission_mode":"nope"}})",
       R"({"refused":"agy --permission-mode \"nope\" unmappable; use skip, accept-edits, plan, sandbox, accept-edits+sandbox, plan+sandbox, or default"})"},
      {R"({"agy_mint_run":{"cwd":""}})", R"({"refused":"agy mint ask carried no cwd"})"},
      // No backlog row, so no lead: nothing is sent.
      {R"({"launch_credit_mail":{"node":" n-1 ","worker":{"name":"w"}}})",
       R"({"node":"n-1","mailed":false,"reason":"kingless"})"},
      {R"({"resume_pin":{"session_id":"s-9","row":{"model":"opus","effort":"max"}}})",
       R"({"model":"opus","route_model":null,"effort":"max","source":"registry"})"},
      {R"({"resume_pin":null})",
       R"({"refusal":"session  records no model: no registry row; no transcript found; pass --model to resume it","lost_route":null})"},
      {R"({"wake_name":{"session_id":" \t "}})", R"({"refused":"session_id is required"})"},
      // No registry is no row; the untrimmed id reaches the name.
      {R"({"wake_name":{"session_id":" ABCDEF123"}})", R"({"name":"wake- abcdef1"})"},
      {R"({"pi_session_lookup":{"session_id":"s1"}})",
       R"({"state":"unknown","files":[],"directory":"","reason":"cwd is required"})"},
      {R"({"pi_session_lookup":{"cwd":")" + proj.string() + R"(","session_id":"s1"}})",
       R"({"state":"one","files":[")" + (sessions / "p_s1.jsonl").string() + R"("],"directory":")" + sessions.string() +
           R"(","reason":""})"},
      {R"({"pi_session_lookup":{"cwd":")" + proj.string() + R"(","session_id":"s2"}})",
       R"({"state":"none","files":[],"directory":")" + sessions.string() + R"(","reason":""})"},
      // One blank is a directory all the same; its folder does not exist.
      {R"({"pi_session_lookup":{"cwd":" ","session_id":"s1"}})",
       R"({"state":"unknown","files":[],"directory":")" + (agent / "sessions/-- --").string() +
           R"j(","reason":"No such file or directory (os error 2)"})j"},
      {R"({"pi_route":{"model":"x/y","tools":["read"],"deny_tools":" bash "}})",
       R"({"tokens":["--model","x/y","--exclude-tools","bash"],"route_source":"explicit","note":"pi runs unsandboxed and shows no approval prompts"})"},
  };
  // Each case runs with the agent directory pointed into the test tree, because the
  // pi_session_lookup cases look for their sessions folder there.
  for (const auto& [payload, want] : cases) {
    auto r = door("spawn-axes", payload, {}, {{"PI_CODING_AGENT_DIR", agent.string()}});
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    EXPECT_EQ(r.out, want + "\n") << payload;
  }
  // The re-entry axis answers the resolver's plan word or its refusal, unchanged.
  const std::pair<std::string, std::string> reentry[] = {
      {R"({"reentry_mechanism":{"name":"a"}})", R"({"refused":"no registry row named \"a\""})"},
      {R"({"reentry_mechanism":{"name":7}})", R"({"refused":"no agent named"})"},
      {R"({"reentry_mechanism":null,"wake_name":{}})", R"({"refused":"no agent named"})"},
  };
  // The last pair holds two axis keys. The answer is the re-entry refusal and not "session_id is
  // required", so reentry_mechanism is taken before wake_name even when its value is null.
  for (const auto& [payload, want] : reentry) {
    auto r = door("spawn-axes", payload);
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    EXPECT_EQ(r.out, want + "\n") << payload;
  }
}

// The store that the spawned door writes, below the test tree's home directory. Its lock file and
// name_history.json sit in the same folder.
fs::path team_store() { return t::tree() / "home/.jiv/agents/team_names.json"; }

TEST(Doors, TeamRescopeMovesTheRecordOnlyForItsHolder) {
  // The scope is given as "p2, p1" but filed under "p1,p2": the parts are trimmed and sorted, so
  // the same set of nodes leads to one record however it is typed.
  auto r = door("spawn-overlay", R"({"kind":"team-rescope","new_scope":"p2, p1","candidate":"ada","holder_session":"s-1"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no old_scope there is nothing to carry, so the candidate is bound as a new name. The
  // answer shows it as "Ada" while the store and the history keep "ada".
  EXPECT_EQ(r.out, "{\"carried\":false,\"name\":\"Ada\",\"reason\":null}\n");
  Json rec = Json::parse(t::read_file(team_store()))["teams"]["p1,p2"];
  EXPECT_EQ(rec["name"], "ada");
  EXPECT_EQ(rec["generation"], 1);
  EXPECT_EQ(rec["holder_session"], "s-1");
  EXPECT_EQ(rec["nodes"], Json::array());
  EXPECT_EQ(rec["title"], "Lead of p1,p2");
  const Json history = Json::parse(t::read_file(team_store().parent_path() / "name_history.json"))["names"];
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["name"], "ada");
  EXPECT_EQ(history[0]["scope"], "p1,p2");
  EXPECT_EQ(history[0]["session"], "s-1");
  EXPECT_EQ(history[0]["kind"], "bound");

  // The holder matches the recorded session, so the record moves from p1,p2 to p3. No new name is
  // bound, hence the null name, and the title is rebuilt for the new scope.
  r = door("spawn-overlay", R"({"kind":"team-rescope","old_scope":"p1,p2","new_scope":"p3","holder_session":"s-1"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"carried\":true,\"name\":null,\"reason\":null}\n");
  EXPECT_EQ(Json::parse(t::read_file(team_store()))["teams"]["p3"]["title"], "Lead of p3");

  // Taken before the refused moves so the store can be compared byte for byte afterwards.
  const std::string before = t::read_file(team_store());
  // A different session, a blank one and a missing one must get the same refusal. Leaving the
  // holder out must not be a way to take over the record of s-1.
  for (const std::string holder : {R"(,"holder_session":"s-9")", R"(,"holder_session":"  ")", ""}) {
    r = door("spawn-overlay", R"({"kind":"team-rescope","old_scope":"p3","new_scope":"p4")" + holder + "}");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"carried\":false,\"name\":null,\"reason\":\"the name Ada over p3 belongs to another holder (s-1), "
              "not to the session now holding p4\"}\n")
        << holder;
    EXPECT_EQ(t::read_file(team_store()), before) << holder;
  }
}

TEST(Doors, TeamRescopeRefusesBadInputAndBadStoresWithoutRewriting) {
  // A scope of blanks counts as empty. This is a bad payload, so it exits 2 before the store is
  // created, unlike the bad stores below, which are answered with exit 0.
  auto r = door("spawn-overlay", R"({"kind":"team-rescope","new_scope":"   "})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "spawn-overlay: team-rescope: payload needs a non-empty new_scope\n");
  EXPECT_FALSE(fs::exists(team_store()));

  const std::string path = team_store().string();
  // store is the file's full text and want is the start of the expected reason. The prefixes stop
  // where parser detail begins, such as the column number.
  struct Case {
    std::string store, want;
  } cases[] = {
      {R"({"version":2,"teams":{}})", "team names at " + path + " has version 2, this jiv understands 1"},
      {"", "team names malformed at " + path + " ("},
      {R"({"version":1,"teams":{"a":{"name":"X","generation":1,"title":"T","title":"U"}}})",
       "team names malformed at " + path + " (duplicate field `title` at line 1 column "},
  };
  for (const auto& c : cases) {
    t::write_file(team_store(), c.store);
    r = door("spawn-overlay", R"({"kind":"team-rescope","old_scope":"a","new_scope":"b","holder_session":"s"})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json answer = Json::parse(r.out);
    EXPECT_EQ(answer["carried"], false);
    EXPECT_EQ(answer["reason"].get<std::string>().rfind(c.want, 0), 0u) << answer["reason"];
    // A store that cannot be understood must be left exactly as found, and no history entry may be
    // written for a name that was not bound.
    EXPECT_EQ(t::read_file(team_store()), c.store);
    EXPECT_FALSE(fs::exists(team_store().parent_path() / "name_history.json"));
  }
}

TEST(Doors, RoleIdentityMatchesTheSuccessorRowAndRefusesInOrder) {
  // Both rows have the same name, so the session has to decide. "h2" is in the second row, which
  // gives index 1 counted from zero, and "c2" is in neither.
  const std::string rows = R"("rows":[{"name":"Vera","cc_session_id":"c1"},{"name":"Vera","harness_session_id":"h2"}])";
  // Exactly one of out and err is filled in each case, and the loop derives the expected exit code
  // from that. Two of the refusals hold two faults at once: bad rows are reported before a bad
  // expect, and an empty name before a session of the wrong type.
  struct Case {
    std::string payload, out, err;
  } cases[] = {
      {"{" + rows + R"(,"expect":{"name":"Vera","harness_session_id":"h2"}})", "{\"matched\":true,\"index\":1}\n", ""},
      {"{" + rows + R"(,"expect":{"name":"Vera","harness_session_id":"c2"}})", "{\"matched\":false}\n", ""},
      {R"({"rows":{},"expect":7})", "", "team-identity: payload needs a rows array"},
      {R"({"rows":[]})", "", "team-identity: payload needs an expect object"},
      {R"({"rows":[],"expect":{"name":"","harness_session_id":3}})", "", "team-identity: expect needs a non-empty name"},
      {R"({"rows":[],"expect":{"name":"Vera","harness_session_id":3}})", "",
       "team-identity: expect session must be a string or null"},
  };
  for (const auto& c : cases) {
    Json payload = Json::parse(c.payload);
    // The kind is added here so that the cases show only the members that matter to the check.
    payload["kind"] = "role-identity";
    auto r = door("spawn-overlay", json_text::compact_dumps(payload));
    EXPECT_EQ(r.out, c.out) << c.payload;
    EXPECT_EQ(r.exit_code, c.err.empty() ? 0 : 2) << c.payload;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
}

TEST(Doors, RoleWidenGrantsOwnEpicsAndRefusesTheRest) {
  // The text ends right after "requested": so that each case can append its value and the closing
  // brace. Ada holds e0 from session s-1; e1 was created by that same session and e2 by s-2.
  const std::string base =
      R"({"kind":"role-widen","target":"Ada","caller":{"name":"Ada","role_scope":"e0","harness_session_id":"s-1"},)"
      R"("members":[{"id":"e0","type":"epic","status":"done"},{"id":"e1","type":"epic","source_session_id":"s-1"},)"
      R"({"id":"e2","type":"epic","source_session_id":"s-2"}],"requested":)";
  // Asking for e1 grants it and drops e0, whose status is done. Asking for e0, e1 and e2 together
  // is refused as a whole: added stays empty although e1 alone would pass, and the hint names just
  // e2.
  struct Case {
    std::string requested, out;
  } cases[] = {
      {R"("e1")", R"({"widen":true,"added":["e1"],"dropped":["e0"],"grantor":"Ada","hint":null})"},
      {R"("e0,e1,e2")",
       R"({"widen":false,"added":[],"dropped":[],"hint":"e2 was not created by this session. Only an epic this )"
       R"(session created joins its own team. An attended shell or a team that contains both grants the rest."})"},
  };
  for (const auto& c : cases) {
    auto r = door("spawn-overlay", base + c.requested + "}");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out + "\n") << c.requested;
  }
  // members is an object instead of an array, which is a malformed payload and not a refused
  // grant, so it exits 2 and prints no answer.
  auto r = door("spawn-overlay", R"({"kind":"role-widen","requested":"e1","members":{}})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "spawn-overlay: team-widen: payload needs a members array\n");
}

// True when a process other than this one and `except` has `file` open.
bool opened_elsewhere(const fs::path& file, pid_t except) {
  // Processes can end while /proc is being walked, and the fd folders of other users may not be
  // readable. The error codes turn a folder that cannot be opened into an empty walk instead of an
  // exception.
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string pid = proc.path().filename().string();
    // Skips entries that are not process ids, then this test process and the excepted one. The
    // lock holder has the file open as well and would otherwise make the answer true at once.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid()) ||
        pid == std::to_string(except))
      continue;
    std::error_code fd_ec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      // Each fd entry is a link to the path as the kernel resolved it, so file must be absolute
      // and free of symbolic links for the comparison to match.
      if (fs::read_symlink(fd.path(), link_ec) == file) return true;
    }
  }
  return false;
}

TEST(Doors, TeamRescopeWaitsForAStoreLockAnotherProcessHolds) {
  fs::path lock_file = team_store();
  lock_file += ".lock";
  // The folder has to exist before the holder can create its lock file in it, as no door has run
  // yet in this test.
  fs::create_directories(lock_file.parent_path());
  t::ChildProcesses children;
  const pid_t holder = children.lock_holder(lock_file.string());
  ASSERT_GT(holder, 0);
  t::ProcResult r;
  // Set after r has been assigned, so a reader that sees true may also read r. Until then r
  // belongs to the thread.
  std::atomic<bool> answered{false};
  std::thread run([&] {
    r = door("spawn-overlay", R"({"kind":"team-rescope","new_scope":"p1","candidate":"ada","holder_session":"s-1"})");
    answered = true;
  });
  // The door has opened the lock file and waits on it; then the holder goes away.
  while (!answered && !opened_elsewhere(lock_file, holder)) std::this_thread::yield();
  // This and the next check are EXPECT and not ASSERT because the thread is still running. Leaving
  // the test before join would destroy a joinable thread, which terminates the program.
  EXPECT_FALSE(answered) << "the door answered while the lock was held: " << r.out;
  EXPECT_FALSE(fs::exists(team_store()));
  // The kernel drops a process's file locks when it ends, so killing the holder lets the waiting
  // door go on. r is read only after the join.
  children.kill_one(holder);
  run.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"carried\":false,\"name\":\"Ada\",\"reason\":null}\n");
  EXPECT_EQ(Json::parse(t::read_file(team_store()))["teams"]["p1"]["name"], "ada");
}

TEST(Doors, ConcurrentTeamRescopesKeepEveryRecordAndHistoryEntry) {
  const std::string names[] = {"ada", "bea", "cal", "dov", "eli", "fay", "gus", "hal", "ivy", "jon"};
  std::vector<std::thread> runs;
  // Sized before the threads start, so each one writes its own slot and the vector never
  // reallocates under them. The index is captured by value because the loop goes on changing it.
  std::vector<t::ProcResult> results(10);
  for (int i = 0; i < 10; ++i)
    runs.emplace_back([&, i] {
      results[i] = door("spawn-overlay", R"({"kind":"team-rescope","new_scope":"q)" + std::to_string(i) +
                                             R"(","candidate":")" + names[i] + R"(","holder_session":"s-)" +
                                             std::to_string(i) + R"("})");
    });
  for (auto& th : runs) th.join();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(results[i].exit_code, 0) << results[i].err;
  const Json teams = Json::parse(t::read_file(team_store()))["teams"];
  // Ten doors rewrite the same two files at once. If one read the store before another had written
  // it, a record would be lost and the count would fall below ten.
  EXPECT_EQ(teams.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(teams["q" + std::to_string(i)]["name"], names[i]);
  const Json history = Json::parse(t::read_file(team_store().parent_path() / "name_history.json"))["names"];
  EXPECT_EQ(history.size(), 10u);
  for (const auto& e : history) EXPECT_EQ(e["kind"], "bound");
}

}  // namespace
}  // namespace jiv::spawn_overlay
