#include "resume/routes/resume_args.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "home/paths/paths.h"
#include "resume/routes/testing/registry_seed.h"

namespace jiv::resume_args {
namespace {

namespace seed_testing = resume_route::seed_testing;

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

struct Outcome {
  Parsed parsed;
  std::string err;
};

Outcome parse_capturing(const Words& words, bool validate = false) {
  ::testing::internal::CaptureStderr();
  Parsed p = validate ? parse_and_validate(words) : parse_resume_args(words);
  return {std::move(p), ::testing::internal::GetCapturedStderr()};
}

TEST(ResumeArgs, RefusalsCarryTheirLinesAndCode) {
  const std::string ask_hint =
      "resume reattaches a session; it does not carry a message. Send one with: jiv agents ask <name> \"<prompt>\"\n";
  struct Case {
    Words words;
    std::string err;
  } cases[] = {
      {{}, "jiv-agents: resume needs a <name>\n"},
      {{"a", "b"}, "jiv-agents: resume takes one NAME and no prompt (got extra: \"b\").\n" + ask_hint},
      {{"a", std::string(45, 'x')},
       "jiv-agents: resume takes one NAME and no prompt (got extra: \"" + std::string(40, 'x') + "...\").\n" +
           ask_hint},
      {{"a", "--substrate=pane"},
       "jiv-agents: resume --substrate takes only 'thread' (got \"pane\"); thread-to-pane conversion is not built, and "
       "a pane-to-pane resume is the bare verb\n"},
      {{"a", "--dry-run"},
       "jiv-agents: resume --dry-run applies to a conversion only; pass --substrate thread, or drop the flag\n"},
      {{"a", "--allow-new-id"},
       "jiv-agents: resume --allow-new-id applies to a conversion only; pass --substrate thread, or drop the flag\n"},
      {{"a", "--message-already-queued"}, "jiv-agents: --message-already-queued needs --message\n"},
      {{"a", "--cwd", "--dry-run"}, "jiv-agents: --cwd needs a value\n"},
      {{"a", "--account"}, "jiv-agents: --account needs a value\n"},
      {{"a", "--substrate"}, "jiv-agents: --substrate needs a value (thread)\n"},
      {{"a", "--from-name"}, "jiv-agents: --from-name needs a value\n"},
      {{"a", "-m"}, "jiv-agents: -m needs a value\n"},
      {{"a", "--message"}, "jiv-agents: --message needs a value\n"},
      {{"a", "--bogus"}, "jiv-agents: unknown resume flag: --bogus\n"},
      {{"a", "--"}, "jiv-agents: unknown resume flag: --\n"},
      {{"--dry-run", "--substrate", "thread"}, "jiv-agents: resume needs a <name>\n"},
  };
  for (const auto& c : cases) {
    auto o = parse_capturing(c.words);
    ASSERT_TRUE(std::holds_alternative<int>(o.parsed)) << c.err;
    EXPECT_EQ(std::get<int>(o.parsed), 2) << c.err;
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(ResumeArgs, FlagsAndTheirValues) {
  auto o = parse_capturing({"-x", "--from-name", "--odd", "-m", "--harness x", "--message-already-queued", "--cwd=/a",
                            "--cwd", "/b", "--account", "acct", "--print-command", "--cross-project"});
  ASSERT_TRUE(std::holds_alternative<ResumeArgs>(o.parsed)) << o.err;
  const auto& a = std::get<ResumeArgs>(o.parsed);
  EXPECT_EQ(a.name, "-x");
  EXPECT_EQ(a.from_name, "--odd");
  EXPECT_EQ(a.message, "--harness x");
  EXPECT_TRUE(a.message_already_queued && a.print_command && a.cross_project);
  EXPECT_EQ(a.cwd, "/b");  // the later value wins
  EXPECT_EQ(a.account, "acct");
  EXPECT_FALSE(a.substrate);

  auto conv = parse_capturing({"n", "--substrate", "thread", "--dry-run", "--allow-new-id"});
  ASSERT_TRUE(std::holds_alternative<ResumeArgs>(conv.parsed));
  EXPECT_TRUE(std::get<ResumeArgs>(conv.parsed).dry_run && std::get<ResumeArgs>(conv.parsed).allow_new_id);
}

TEST(ResumeArgs, AReplacementDirectoryMustExist) {
  auto gone = parse_capturing({"a", "--cwd", "/nope"}, true);
  ASSERT_TRUE(std::holds_alternative<int>(gone.parsed));
  EXPECT_EQ(std::get<int>(gone.parsed), 13);
  EXPECT_EQ(gone.err, "jiv agents resume: replacement cwd '/nope' is not an existing directory.\n");
  auto here = parse_capturing({"a", "--cwd", testing::tree().string()}, true);
  EXPECT_TRUE(std::holds_alternative<ResumeArgs>(here.parsed));
  EXPECT_EQ(here.err, "");
}

TEST(ResumeArgs, ConversionDoor) {
  EXPECT_TRUE(requests_conversion(Words{"a", "--substrate", "pane"}));
  EXPECT_TRUE(requests_conversion(Words{"a", "--substrate=thread"}));
  EXPECT_FALSE(requests_conversion(Words{"a", "--substrates", "-m", "--substrate-x"}));
  EXPECT_FALSE(requests_conversion(Words{"a", "-m", "--substrate"}));
  EXPECT_FALSE(requests_conversion(Words{"a", "--from-name", "--substrate=thread"}));
  EXPECT_TRUE(requests_conversion(Words{"a", "-m", "hi", "--substrate", "thread"}));

  ::testing::internal::CaptureStderr();
  auto bad = parse_conversion_args(Words{"a", "b", "--substrate", "thread"});
  auto plain = parse_conversion_args(Words{"a"});
  auto good = parse_conversion_args(Words{"a", "--substrate", "thread", "--dry-run"});
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::get<std::string>(bad), "resume --substrate thread takes one NAME, plus --dry-run and --allow-new-id");
  EXPECT_EQ(std::get<std::string>(plain),
            "resume reached the convert door without --substrate thread; this is a re-entry, not a lifecycle "
            "conversion");
  EXPECT_TRUE(std::get<ResumeArgs>(good).dry_run);
}

TEST(ResumeArgs, AConversionOfARowWithoutPaneOrThreadIsAPlainResume) {
  auto home = paths::AgentsHome::from_env();
  seed_testing::seed_rows(
      {R"({"name":"h1","cwd":"/w","harness":"claude","harness_session_id":"s-h1","substrate":"headless"})",
       R"({"name":"n1","cwd":"/w","harness":"claude","harness_session_id":"s-n1"})",
       R"({"name":"p1","cwd":"/w","harness":"claude","harness_session_id":"s-p1","substrate":"pane"})",
       R"({"name":"t1","cwd":"/w","harness":"claude","harness_session_id":"s-t1","substrate":"thread"})"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"h1", "--substrate", "thread", "-m", "hi"}, home),
            (Words{"h1", "-m", "hi"}));
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"--substrate=thread", "n1"}, home), (Words{"n1"}));
  // A flag's value that reads like the substrate flag is the user's text and stays.
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"h1", "-m", "--substrate", "--substrate", "thread"}, home),
            (Words{"h1", "-m", "--substrate"}));
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(
                Words{"h1", "--message=--substrate", "--substrate=thread", "--from-name", "--substrate"}, home),
            (Words{"h1", "--message=--substrate", "--from-name", "--substrate"}));
  // "--a=--substrate" after -m is the message "--a" and then the flag: only the message half stays.
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"h1", "-m", "--a=--substrate", "thread"}, home),
            (Words{"h1", "-m", "--a"}));
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"p1", "--substrate", "thread"}, home), std::nullopt);
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"t1", "--substrate", "thread"}, home), std::nullopt);
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"h1", "--substrate", "thread", "--dry-run"}, home), std::nullopt);
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"nobody", "--substrate", "thread"}, home), std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(reentry_argv_for_unpaned_conversion(Words{"h1", "x", "--substrate", "thread"}, home), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // the convert door reports, not this routine
}

}  // namespace
}  // namespace jiv::resume_args
