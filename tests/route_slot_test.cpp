// The route-slot verb as the built program answers it: the gather modes on
// standard output as one line of compact JSON, the request errors on standard
// error with exit 2, and the refusal of what it cannot resolve yet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testkit/test_env.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;

fs::path work() {
  fs::create_directories(tree() / "work");
  return tree() / "work";
}

ProcResult route_slot(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {bin("jiv-agents").string(), "route-slot"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.input = input;
  o.cwd = work();
  return run(argv, o);
}

void global_config(const std::string& text) { write_file(tree() / "home/.jiv/config.toml", text); }

TEST(RouteSlotVerb, PolicyMode) {
  auto r = route_slot({}, R"({"mode":"policy"})");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"unknown\"}\n");
  EXPECT_EQ(r.err, "");
  global_config("[routing]\noperator_access = \" Remote \"\nenforce_inventory = \"true\"\n");
  r = route_slot({}, R"({"mode":"policy"})");
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"remote\"}\n");
}

TEST(RouteSlotVerb, InventoryMode) {
  auto r = route_slot({}, R"({"mode":"inventory"})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(r.out.rfind(R"({"declared":false,"objective":"cheapest-that-clears","prefer_harness":"","rows":[{"name":"claude-fable","harness":"claude","model":"fable","route":"","account":"","band":"max","percentile":null,"effort":"","cost_per_mtok_in":null,"operator_view":""},)", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(R"(],"verbs":["think","blueprint","target","review","role"]})"), std::string::npos) << r.out;
  global_config("[agents.profiles.fast]\n[agents.profiles.think]\n");
  r = route_slot({}, R"({"mode":"inventory"})");
  EXPECT_NE(r.out.find(R"("verbs":["think","blueprint","target","review","role","fast"]})"), std::string::npos);
}

TEST(RouteSlotVerb, DispatchModelAndOtherModes) {
  struct Case {
    const char* request;
    const char* out;
  } cases[] = {
      {R"({"mode":"dispatch_model","explicit":" ","task_model":"opus"})",
       R"({"model":"opus","source":"task-pin","chain":["task-pin"]})"},
      // The slot walk is not built: a difficulty finds no model.
      {R"({"mode":"dispatch_model","task_difficulty":"High"})",
       R"J({"model":null,"source":"task-difficulty(high)","chain":[]})J"},
      {R"({"mode":"dispatch_model"})",
       R"J({"model":null,"source":"provider-default(no-difficulty)","chain":["provider-default(no-difficulty)"]})J"},
  };
  for (const auto& c : cases) {
    auto r = route_slot({}, c.request);
    EXPECT_EQ(r.exit_code, 0) << c.request << r.err;
    EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.request;
  }
}

TEST(RouteSlotVerb, RequestErrors) {
  const fs::path bad = work() / "bad.json";
  write_file(bad, "{nope");
  const fs::path good = work() / "good.json";
  write_file(good, R"({"mode":"policy"})");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string lead;
  } cases[] = {
      {{}, "", "route-slot: bad payload: "},
      {{}, "{\"mode\":\"policy\"", "route-slot: bad payload: "},
      {{}, std::string("{\"mode\":\"p\xff\"}"), "route-slot: stdin read failed: "},
      {{(work() / "missing.json").string()}, "", "route-slot: cannot read payload " + (work() / "missing.json").string() + ": "},
      {{work().string()}, "", "route-slot: cannot read payload " + work().string() + ": "},
      {{bad.string()}, R"({"mode":"policy"})", "route-slot: bad payload file " + bad.string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? c.input : c.args[0]);
    auto r = route_slot(c.args, c.input);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.lead, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  // A payload file is read instead of standard input; later arguments are ignored.
  auto r = route_slot({good.string(), "audit"}, "not json");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"enforce_inventory\":false,\"operator_access\":\"unknown\"}\n");
  r = route_slot({"--payload-file=" + good.string()}, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(RouteSlotVerb, ResolutionIsRefusedAndJournalsNothing) {
  const std::string refusal =
      "route-slot: slot resolution is not built into this jiv-agents yet; nothing was resolved\n";
  const fs::path journal = work() / "journal.jsonl";
  const std::string requests[] = {
      R"({"mode":"Policy"})",
      R"({"mode":"inventory","known_harnesses":[]})",
      R"({"rung_base":"agents.profiles.review"})",
      R"({"op":"journal","path":")" + journal.string() + R"(","event":{}})",
      "[1]",
  };
  for (const auto& req : requests) {
    auto r = route_slot({}, req);
    EXPECT_EQ(r.exit_code, 1) << req;
    EXPECT_EQ(r.out, "") << req;
    EXPECT_EQ(r.err, refusal) << req;
  }
  auto r = route_slot({"audit", "--json"}, "never read");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, refusal);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(tree() / "home/.jiv/events.jsonl"));
}

}  // namespace
}  // namespace jiv::testing
