// The one-shot model call: the claude argument list, the operator's stub, and
// each failure text.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "backlog/triage_cli/triage_cli.h"
#include "base/testkit/test_env.h"

namespace jiv::backlog::triage_cli {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Checks llm_one_shot against small shell programs in the test tree, so that no real model is
// called. The helper here writes such a program, marks it executable and returns its path. One
// test puts a fake claude first on PATH and compares the arguments and the stdin text it recorded;
// the other names stubs in JIV_LLM_STUB and compares the answer or the failure text. In both, an
// EnvScope has to be in force before the call.
std::string script(const std::string& name, const std::string& body) {
  const fs::path p = t::tree() / name;
  t::write_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p.string();
}

TEST(LlmOneShot, ClaudeArgumentListsAndThePromptOnStdin) {
  const fs::path fakes = t::tree() / "fake";
  fs::create_directories(fakes);
  const std::string path = t::fake_bin("claude").parent_path().string() + ":" + std::getenv("PATH");
  // Blanks alone name no stub.
  t::EnvScope env{{{"PATH", path}, {"JIV_FAKE_DIR", fakes.string()}, {"JIV_LLM_STUB", "   "}}};
  struct Case {
    std::optional<std::string> schema, system, model;
    std::vector<std::string> argv;
  };
  for (const Case& c : std::vector<Case>{
           {{}, {}, {}, {"-p", "--output-format", "json"}},
           {R"({"type":"object"})", "be brief", "opus",
            {"-p", "--output-format", "json", "--json-schema", R"({"type":"object"})", "--append-system-prompt",
             "be brief", "--model", "opus"}},
           {{}, {}, "m", {"-p", "--output-format", "json", "--model", "m"}},
       }) {
    // The file is parsed below as a single JSON document, so a record left from the case before
    // must not remain.
    fs::remove(fakes / "calls.jsonl");
    auto answer = llm_one_shot("the question", c.schema, c.system, c.model, 30);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(Json::parse(*answer)["result"], "reply to: the question");
    const Json call = Json::parse(t::read_file(fakes / "calls.jsonl"));
    EXPECT_EQ(call["argv"], Json(c.argv)) << call.dump();
    EXPECT_EQ(t::read_file(fakes / "print-stdin.txt"), "the question");
  }
}

TEST(LlmOneShot, TheStubRunsWithoutArgumentsAndEachFailure) {
  // The stub reports its argument count and then copies its stdin, so one answer shows both that
  // no options were passed and that the prompt arrived.
  const std::string echo = script("echo.sh", "echo \"args=$#\"; cat\n");
  struct Case {
    std::string stub;
    uint64_t timeout;
    bool ok;
    std::string text;
  };
  const std::string thousand(1000, 'e');
  // In loud.sh two blanks come before the 1000 letters, yet 200 letters are expected: the text is
  // trimmed first and cut second, or 198 would remain. A timeout and a death by signal both read
  // as exit -1, and what stderr held by then is kept.
  for (const Case& c : std::vector<Case>{
           {"  " + echo + " ", 30, true, "args=0\nprompt text"},
           {script("silent.sh", "exit 0\n"), 30, true, ""},
           {script("latin.sh", "printf 'a\\377b'\n"), 30, true, "a\xEF\xBF\xBD" "b"},
           {script("loud.sh", "printf '  " + thousand + "' >&2; exit 3\n"), 30, false,
            "claude -p exited 3: " + std::string(200, 'e')},
           {script("wide.sh", "printf '\\303\\251%.0s' $(seq 300) >&2; exit 4\n"), 30, false, ""},
           {script("slow.sh", "echo partial >&2; exec sleep 30\n"), 1, false, "claude -p exited -1: partial"},
           {script("killed.sh", "kill -9 $$\n"), 30, false, "claude -p exited -1: "},
       }) {
    t::EnvScope env("JIV_LLM_STUB", c.stub);
    auto answer = llm_one_shot("prompt text", std::string("schema"), std::nullopt, std::nullopt, c.timeout);
    ASSERT_EQ(answer.has_value(), c.ok) << c.stub << " " << (answer ? *answer : answer.error());
    // An empty text on a failing case marks wide.sh, whose expected message is built here.
    if (c.text.empty() && !c.ok) {
      // 200 characters of two bytes each: counted as characters, not bytes.
      std::string want = "claude -p exited 4: ";
      for (int i = 0; i < 200; ++i) want += "\xC3\xA9";
      EXPECT_EQ(answer.error(), want);
      continue;
    }
    EXPECT_EQ(c.ok ? *answer : answer.error(), c.text) << c.stub;
  }
  t::EnvScope missing("JIV_LLM_STUB", (t::tree() / "no-such-stub").string());
  auto gone = llm_one_shot("p", std::nullopt, std::nullopt, std::nullopt, 30);
  ASSERT_FALSE(gone);
  // The rest of the message is the system's own wording, so just the prefix is compared.
  EXPECT_EQ(gone.error().rfind("claude -p failed to run: ", 0), 0u) << gone.error();
}

}  // namespace
}  // namespace jiv::backlog::triage_cli
