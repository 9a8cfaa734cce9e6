// The spawn-overlay and spawn-axes doors as the built program answers them.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::spawn_overlay {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

t::ProcResult door(const std::string& verb, const std::string& input, std::vector<std::string> args = {},
                   std::map<std::string, std::optional<std::string>> env = {}) {
  std::vector<std::string> argv = {t::bin("jiv-agents").string(), verb};
  argv.insert(argv.end(), args.begin(), args.end());
  t::RunOptions o;
  o.input = input;
  o.env = std::move(env);
  return t::run(argv, o);
}

TEST(Doors, UnreadableOrMalformedPayloadsExitTwoWithNothingOnStdout) {
  for (const std::string verb : {"spawn-overlay", "spawn-axes"}) {
    auto empty = door(verb, "");
    EXPECT_EQ(empty.exit_code, 2);
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err.rfind(verb + ": bad payload: ", 0), 0u) << empty.err;
    auto nofile = door(verb, "{}", {"--payload-file="});
    EXPECT_EQ(nofile.exit_code, 2);
    EXPECT_EQ(nofile.out, "");
    EXPECT_EQ(nofile.err.rfind(verb + ": cannot read payload: ", 0), 0u) << nofile.err;
  }
}

TEST(Doors, TheFirstPayloadFileWinsAndStdinIsNotRead) {
  t::write_file(t::tree() / "a.json", R"({"kind":"link-meta","links":[{}]})");
  t::write_file(t::tree() / "b.json", R"({"kind":"nope"})");
  auto r = door(
      "spawn-overlay", "not json",
      {"x", "--payload-file=" + (t::tree() / "a.json").string(), "--payload-file=" + (t::tree() / "b.json").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ids\":[\"?/default\"],\"flags\":[[\"--substrate\",\"pane\"]]}\n");
}

TEST(Doors, ResolverErrorsCarryTheDoorPrefixAndAnsweredRefusalsExitZero) {
  auto r = door("spawn-overlay", "[1]");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("spawn-overlay: spawn-overlay: unknown kind None; expected overlay|compat|", 0), 0u) << r.err;
  r = door("spawn-overlay", R"({"kind":"fallback","table":{"XL":[]}})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"error\":\"config.agents.fallback.XL: unknown size key; expected one of S|L|M|default\"}\n");
  r = door("spawn-overlay", R"({"kind":"lane-vendor","argv_tail":["--route"]})");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err.rfind("spawn-overlay: ", 0), 0u);
  EXPECT_NE(r.err.find("--route"), std::string::npos) << r.err;
}

TEST(Doors, ComposeKindGathersConfigurationAndJournals) {
  const fs::path config = t::tree() / "cfg/config.toml";
  t::write_file(config, "[agents.defaults]\neffort = \"high\"\n");
  const fs::path events = t::tree() / "ev/events.jsonl";
  auto r = door("spawn-overlay", R"({"kind":"compose","argv":["spawn",7,"go"],"scan":{"seed":"go"}})", {},
                {{"JIV_CONFIG", config.string()}, {"JIV_EVENTS_PATH", events.string()}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto answer = Json::parse(r.out);
  EXPECT_EQ(answer["argv"], Json::parse(R"(["spawn","--effort","high","","go"])")) << r.out;
  EXPECT_EQ(answer["exit"], 0);
  std::istringstream lines(t::read_file(events));
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(Json::parse(line)["resolved"]["effort"]["rung"], "agents.defaults");
  // A refused composition is still a successful door call: the refusal is in the answer.
  t::write_file(config, "[agents.defaults]\nprovider = \"foo\"\n");
  r = door("spawn-overlay", R"({"kind":"compose","argv":["spawn","go"]})", {}, {{"JIV_CONFIG", config.string()}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Json::parse(r.out)["exit"], 2);
}

TEST(Doors, SpawnAxesRunsTheFirstAxisKeyOnly) {
  auto r = door("spawn-axes", R"({"wake_name":{"session_id":"s"},"dispatch_credit":{"node":"n-1"}})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Json::parse(r.out).contains("owner")) << r.out;
  r = door("spawn-axes", R"({"removal_accounting":{"registry":""}})");
  EXPECT_EQ(r.out, "{\"refused\":\"registry path is required\"}\n");
  r = door("spawn-axes", R"(["x"])");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "{\"out_tail_append_empty\":false,\"bundle_inject\":[],\"inject\":[],\"applied\":[],\"suppressed\":[],"
            "\"messages\":[],\"route_injected\":false}\n");
  r = door("spawn-axes", R"({"effort":{"value":"high","rung":"agents.defaults"}})");
  EXPECT_EQ(Json::parse(r.out)["inject"], Json::parse(R"([["--effort","high"]])"));
  // The key counts whatever its value: a null wake_name is the wake name axis refusing.
  r = door("spawn-axes", R"({"wake_name":null})");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"refused\":\"session_id is required\"}\n");
}

TEST(Doors, SpawnAxesKeysAnswerAndRefuse) {
  const fs::path agent = t::tree() / "pi-agent", proj = t::tree() / "proj";
  std::string encoded = proj.string().substr(1);
  std::replace(encoded.begin(), encoded.end(), '/', '-');
  const fs::path sessions = agent / "sessions" / ("--" + encoded + "--");
  t::write_file(sessions / "p_s1.jsonl", "{}\n");
  const std::string agy_pane_note =
      "agy pane runs with --dangerously-skip-permissions by default because nobody can answer an approval prompt; "
      "pass --permission-mode accept-edits|plan|sandbox|default to choose";
  const std::string mint_head = R"(["agy","-p","Reply with exactly: OK","--output-format","stream-json",)";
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
  for (const auto& [payload, want] : reentry) {
    auto r = door("spawn-axes", payload);
    EXPECT_EQ(r.exit_code, 0) << payload << "\n" << r.err;
    EXPECT_EQ(r.out, want + "\n") << payload;
  }
}

}  // namespace
}  // namespace jiv::spawn_overlay
