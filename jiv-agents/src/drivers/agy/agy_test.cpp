// The keeper lane's posture, the minting command line and the minting run against
// small stand-in agy programs.
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "drivers/agy/agy_launch.h"
#include "drivers/agy/agy_mint.h"

namespace jiv::agy_launch {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using Strings = std::vector<std::string>;

// The expected remark, word for word; the table fills {} with the lane, so a change to the
// driver's text must be made here as well.
const std::string kAgyNote =
    "agy {} runs with --dangerously-skip-permissions by default because nobody can answer an approval prompt; "
    "pass --permission-mode accept-edits|plan|sandbox|default to choose";

std::string agy_note(const std::string& lane) {
  std::string note = kAgyNote;
  // Puts the lane in place of the two characters {}: "pane" gives "agy pane runs with ...".
  return note.replace(note.find("{}"), 2, lane);
}

// A blank mode counts as none and " plan " is trimmed. "skip" beside yolo is accepted, as both ask
// for the bypass, and the source is then permission_mode; "plan" beside yolo is refused in the
// next test.
TEST(KeeperPosture, Table) {
  struct Case {
    const char* harness;
    const char* lane;
    std::optional<std::string> mode;
    bool yolo;
    Strings tokens;
    const char* effective;
    const char* source;
    std::string note;
  };
  // Expected on the agy thread lane for the plan and default modes; the pane row with the same
  // plan mode has an empty note.
  const std::string prompt_note = "approval prompts are unanswerable on the agy thread lane until a view is attached";
  const Case cases[] = {
      {"agy",
       "pane",
       std::nullopt,
       false,
       {"--dangerously-skip-permissions"},
       "bypass",
       "lane-default",
       agy_note("pane")},
      {"agy",
       "thread",
       "  \t",
       false,
       {"--dangerously-skip-permissions"},
       "bypass",
       "lane-default",
       agy_note("thread")},
      {"agy", "thread", " plan ", false, {"--mode", "plan"}, "plan", "permission_mode", prompt_note},
      {"agy", "pane", "plan", false, {"--mode", "plan"}, "plan", "permission_mode", ""},
      {"agy", "thread", "skip", true, {"--dangerously-skip-permissions"}, "skip", "permission_mode", ""},
      {"agy", "thread", "default", false, {}, "default", "permission_mode", prompt_note},
      // A bypass that is not the lane default is taken only with yolo.
      {"cursor-agent", "thread", std::nullopt, true, {"--force"}, "bypass", "yolo", ""},
      {"cursor-agent", "thread", std::nullopt, false, {}, "default", "lane-default", ""},
      // No keeper arm, or no such row: no bypass at all.
      {"claude", "thread", std::nullopt, true, {}, "default", "lane-default", ""},
      {"nope", "thread", std::nullopt, true, {}, "default", "lane-default", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.harness) + " " + c.lane + " " + c.mode.value_or("<none>"));
    auto p = keeper_posture(c.harness, c.lane, c.mode, c.yolo);
    // A refusal here ends the whole test, so rows after it are not tried; p must hold a posture
    // before it is read below.
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(p->tokens, c.tokens);
    EXPECT_EQ(p->effective, c.effective);
    EXPECT_EQ(p->source, c.source);
    EXPECT_EQ(p->note, c.note);
  }
}

TEST(KeeperPosture, RefusesYoloWithAModeAndUnmappableModes) {
  auto both = keeper_posture("agy", "thread", "plan", true);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text,
            "spawn carries both --yolo and permission_mode \"plan\" (they are mutually exclusive); pass one");
  auto odd = keeper_posture("agy", "pane", "ask\"me", false);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text,
            "agy --permission-mode \"ask\\\"me\" unmappable; use skip, accept-edits, plan, sandbox, "
            "accept-edits+sandbox, plan+sandbox, or default");
  EXPECT_FALSE(agy_mint_argv(std::nullopt, std::nullopt, "plan", true));
}

// The combined mode accept-edits+sandbox becomes --mode accept-edits and a separate --sandbox. The
// blank effort adds no flag, and " gem-3 " reaches the command line without its spaces.
TEST(MintArgv, PostureThenTrimmedModelAndEffort) {
  const Strings head = {"agy", "-p", "Reply with exactly: OK", "--output-format", "stream-json"};
  auto plain = agy_mint_argv(std::nullopt, std::nullopt, std::nullopt, false);
  ASSERT_TRUE(plain);
  Strings want = head;
  want.push_back("--dangerously-skip-permissions");
  EXPECT_EQ(*plain, want);
  auto full = agy_mint_argv(" gem-3 ", "  ", "accept-edits+sandbox", false);
  ASSERT_TRUE(full);
  want = head;
  want.insert(want.end(), {"--mode", "accept-edits", "--sandbox", "--model", "gem-3"});
  EXPECT_EQ(*full, want);
}

// A stand-in agy: logs its argv and directory, then runs `body`.
class MintRun : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = t::tree() / "fakebin";
    fs::create_directories(bin_);
    fs::create_directories(t::tree() / "work");
    path_.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", bin_.string() + ":" + env::var("PATH").value_or("/usr/bin:/bin")}});
  }
  // The log line is written before body runs, so it shows a start even when the run is killed
  // later. $* joins the arguments with spaces, which hides where one ends and the next begins.
  void fake(const std::string& body) {
    t::write_file(bin_ / "agy", "#!/bin/sh\necho \"$(pwd) $*\" >> \"" + log().string() + "\"\n" + body + "\n");
    fs::permissions(bin_ / "agy", fs::perms::owner_all);
  }
  fs::path log() const { return t::tree() / "agy.log"; }
  Json payload(Json extra = Json::object()) const {
    Json p = {{"cwd", (t::tree() / "work").string()}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  }

  fs::path bin_;
  std::optional<t::EnvScope> path_;
};

TEST_F(MintRun, RefusesWithoutACwdAndStartsNothing) {
  fake("echo '{\"conversation_id\":\"c-1\"}'");
  // Covers a missing, an empty and a non-string cwd, and a payload that is no object.
  for (const Json& p : {Json::object(), Json{{"cwd", ""}}, Json{{"cwd", 7}}, Json(nullptr)})
    EXPECT_EQ(agy_mint::run(p), (Json{{"refused", "agy mint ask carried no cwd"}})) << p;
  EXPECT_FALSE(fs::exists(log()));
}

// The lines before the last cover text that is no JSON, an object without an id and an empty id.
// The exec makes sleep take over the shell's process, so the kill reaches it directly.
TEST_F(MintRun, SkipsLinesWithoutAnIdAndStopsTheTurnOnceItArrives) {
  // The turn would run on for a long time: the id's arrival must end it.
  fake(
      "echo 'not json'\necho '{\"type\":\"init\"}'\necho '{\"conversation_id\":\"\"}'\n"
      "echo '{\"conversation_id\":\"conv-42\",\"type\":\"init\"}'\nexec sleep 300");
  Json answer = agy_mint::run(payload({{"model", " m-1 "}, {"permission_mode", "plan"}}));
  EXPECT_EQ(answer, (Json{{"conversation_id", "conv-42"}}));
  EXPECT_EQ(t::read_file(log()),
            (t::tree() / "work").string() +
                " -p Reply with exactly: OK --output-format stream-json --mode plan --model m-1\n");
}

// In turn: a failing exit with empty stderr, a normal exit with its stderr trimmed, a deadline of
// half a second, and a clash of yolo and mode that is refused before the body can run.
TEST_F(MintRun, EndOfOutputAndDeadlineRefusals) {
  struct Case {
    const char* body;
    Json extra;
    std::string refused;
  };
  const Case cases[] = {
      {"exit 1", Json::object(), "agy exited 1 while minting a conversation id: no output"},
      {"echo '  bad auth ' >&2\necho '{}'\nexit 0", Json::object(),
       "agy print-mode output carried no conversation_id: bad auth"},
      {"echo 'wedged' >&2\nexec sleep 300", Json{{"timeout_s", 0.5}},
       "agy minted no conversation id within 0.5s; an unauthenticated or wedged binary never prints its init line"},
      {"exit 0", Json{{"yolo", true}, {"permission_mode", "plan"}},
       "spawn carries both --yolo and permission_mode \"plan\" (they are mutually exclusive); pass one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake(c.body);
    EXPECT_EQ(agy_mint::run(payload(c.extra)), (Json{{"refused", c.refused}}));
  }
}

TEST_F(MintRun, AMissingProgramOrDirectoryCannotStart) {
  Json answer = agy_mint::run(payload());
  ASSERT_TRUE(answer.contains("refused"));
  EXPECT_EQ(answer["refused"].get<std::string>().rfind("agy could not start: ", 0), 0u) << answer;
  fake("echo '{\"conversation_id\":\"c\"}'");
  // The program is found this time; the child's chdir fails and its errno comes back through the
  // exec pipe.
  answer = agy_mint::run(Json{{"cwd", (t::tree() / "missing").string()}});
  EXPECT_EQ(answer["refused"].get<std::string>().rfind("agy could not start: No such file", 0), 0u) << answer;
}

}  // namespace
}  // namespace jiv::agy_launch
