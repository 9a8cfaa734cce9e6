// The reap verb's words, its state-file report, and the verb run through the
// built program over a temporary claims root.
#include "gc/reap_verb/reap_verb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"

namespace jiv::reap_verb {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

constexpr int64_t kDay = 86'400;

struct ArgCase {
  std::vector<std::string> words;
  std::variant<Request, std::string> want;
};

TEST(ReapArgs, ModesAndRefusals) {
  using R = Request;
  const std::vector<ArgCase> cases = {
      {{}, R{SweepMode{}, false}},
      {{"--dry-run", "--no-mux", "-J"}, R{SweepMode{true, true}, true}},
      {{"--json", "extra", "--force"},
       "jiv-agents: reap takes no arguments other than --json/--dry-run/--no-mux (got: extra --force)\n"},
      // The mode is the first of its flags present, wherever it stands.
      {{"--dry-run", "--state-files-only"}, R{StateFilesMode{false}, false}},
      {{"--state-files-only", "--apply", "--json"}, R{StateFilesMode{true}, true}},
      {{"--state-files-only", "--apply", "--dry-run"},
       "jiv-agents: reap --state-files-only cannot combine --apply and --dry-run\n"},
      {{"--state-files-only", "--no-mux", "x"},
       "jiv-agents: reap --state-files-only takes only --apply/--dry-run/--json (got: --no-mux x)\n"},
      {{"--verify"}, R{VerifyMode{86'400, {}}, false}},
      {{"--verify", "--since", "2h", "--since", "1d", "-J"}, R{VerifyMode{7200, {}}, true}},
      {{"--verify", "--since", "1x"}, "jiv-agents: --since needs a duration like 24h (got: \"1x\")\n"},
      {{"--verify", "--since"}, "jiv-agents: --since needs a duration like 24h (got: \"\")\n"},
      {{"--verify", "--since", "2h", "--since", "soon"},
       "jiv-agents: --since needs a duration like 24h (got: \"soon\")\n"},
      {{"--verify", "--expect-sessions", " a, ,b ", "--expect-sessions", "c"}, R{VerifyMode{86'400, {"a", "b", "c"}}, false}},
      {{"--verify", "--expect-sessions", ""},
       "jiv-agents: --expect-sessions needs a comma-separated session list (got: \"\")\n"},
      {{"--verify", "--expect-sessions"},
       "jiv-agents: --expect-sessions needs a comma-separated session list (got: \"\")\n"},
      {{"--verify", "--expect-sessions", " , ,"},
       "jiv-agents: --expect-sessions normalized to an empty cohort; name at least one session\n"},
      {{"--verify", "--dry-run"},
       "jiv-agents: reap --verify takes only --since/--expect-sessions/--json (got: --dry-run)\n"},
      {{"--release", "w3"}, R{ReleaseMode{"w3"}, false}},
      {{"--json", "--release", "-J"}, R{ReleaseMode{"-J"}, true}},
      {{"--release", "--json"}, "jiv-agents: reap --release needs a row handle (name, short id or session id)\n"},
      {{"--release"}, "jiv-agents: reap --release needs a row handle (name, short id or session id)\n"},
      {{"--release", ""}, "jiv-agents: reap --release needs a row handle (name, short id or session id)\n"},
      {{"--release", "w3", "more"}, "jiv-agents: reap --release takes only a handle and --json (got: more)\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    EXPECT_EQ(parse_args(c.words), c.want) << shown;
  }
}

void aged(const fs::path& p, int64_t secs) {
  t::write_file(p, "{}");
  struct timespec times[2];
  times[0] = times[1] = {static_cast<time_t>(::time(nullptr) - secs), 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Through the built program, as the operator runs it.
struct ReapProgram : ::testing::Test {
  fs::path root = t::tree() / "claims";
  fs::path old = root / ".jiv" / "claims" / ".expired" / "old.json";
  fs::path project = t::tree() / "project";
  t::ProcResult reap(std::vector<std::string> words, std::map<std::string, std::optional<std::string>> env = {}) {
    env.emplace("JIV_CLAIMS_ROOT", root.string());
    words.insert(words.begin(), {t::bin("jiv-agents").string(), "reap"});
    t::RunOptions opts;
    opts.cwd = project;
    opts.env = env;
    return t::run(words, opts);
  }
  void SetUp() override {
    fs::create_directories(project);
    aged(old, 31 * kDay);
  }
};

TEST_F(ReapProgram, StateFilesReportThenApply) {
  auto dry = reap({"--state-files-only"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_NE(dry.out.find("expired_claims: scanned 1; deleted 0; would_delete 1;"), std::string::npos) << dry.out;
  EXPECT_TRUE(dry.out.ends_with("(dry-run: no changes made)\n")) << dry.out;
  EXPECT_TRUE(fs::exists(old));
  auto applied = reap({"--apply", "--state-files-only", "--json"});
  EXPECT_EQ(applied.exit_code, 0) << applied.err;
  auto doc = json_text::parse(applied.out);
  ASSERT_TRUE(doc) << applied.out;
  EXPECT_EQ((*doc)["families"]["expired_claims"]["deleted"], 1);
  EXPECT_EQ((*doc)["applied"], true);
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(ReapProgram, ExitCodes) {
  auto skipped = reap({"--state-files-only"}, {{"JIV_CLAIMS_ROOT", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_EQ(skipped.exit_code, 1) << "a skipped reap is a failure";
  EXPECT_NE(skipped.out.find("skip_reason claims root unavailable"), std::string::npos) << skipped.out;
  auto both = reap({"--state-files-only", "--apply", "--dry-run"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, "jiv-agents: reap --state-files-only cannot combine --apply and --dry-run\n");
  EXPECT_EQ(both.out, "");
  EXPECT_TRUE(fs::exists(old)) << "a refusal changes nothing";
  auto since = reap({"--verify", "--since", "1x"});
  EXPECT_EQ(since.exit_code, 2);
  EXPECT_EQ(since.err, "jiv-agents: --since needs a duration like 24h (got: \"1x\")\n");
  // The sweep and its two companions wait for the GC sweep's run.
  for (const auto& words : std::vector<std::vector<std::string>>{{"--json", "--no-mux"}, {"--verify"}, {"--release", "w"}}) {
    auto r = reap(words);
    EXPECT_EQ(r.exit_code, 1) << words[0];
    EXPECT_NE(r.err.find("not built into this jiv-agents yet (it needs GC sweep and session retirement)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace jiv::reap_verb
