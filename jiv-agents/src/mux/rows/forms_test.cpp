/*
 * Checks which form tables parse, how a parsed form turns into argv or a shell line, and which ids
 * are refused. Tables are written as TOML and go through the real configuration parser, while the
 * render tests build AttachForm directly.
 */
#include "mux/rows/forms.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "config/agents_config/agents_config.h"

namespace jiv::agents_view {
namespace forms_test {

using agents_config::ConfigValue;

// The text must define `f`: its lookup is dereferenced unchecked.
ConfigValue form_of(const std::string& toml) {
  auto doc = agents_config::parse_document(toml);
  EXPECT_TRUE(doc.has_value()) << toml;
  return doc ? *doc->get("f") : ConfigValue{};
}

TEST(AttachForms, ParseTable) {
  struct Case {
    std::string toml;
    FormKind kind;
    std::optional<AttachIdKind> want;
  };
  // The same short-id table parses for Attach but not for Resume. "--id={session_id}" counts as no
  // placeholder because it is only part of a token, and a kind of 7 is ignored because it is not
  // text.
  const Case cases[] = {
      {R"(f = {kind = "subcommand", tokens = ["claude", "attach", "{short_id}"]})", FormKind::Attach,
       AttachIdKind::ShortId},
      {R"(f = {kind = "subcommand", tokens = ["claude", "attach", "{short_id}"]})", FormKind::Resume, std::nullopt},
      {R"(f = {tokens = ["x", "{session_id}"]})", FormKind::Resume, AttachIdKind::SessionId},
      {R"(f = {kind = "unsupported", tokens = ["x", "{session_id}"]})", FormKind::Attach, std::nullopt},
      {R"(f = {tokens = ["x", "{session_id}", "{short_id}"]})", FormKind::Attach, std::nullopt},
      {R"(f = {tokens = ["x", 3, "{session_id}"]})", FormKind::Attach, std::nullopt},
      {R"(f = {tokens = []})", FormKind::Attach, std::nullopt},
      {R"(f = {tokens = ["x", "--id={session_id}"]})", FormKind::Attach, std::nullopt},
      {R"(f = {kind = 7, tokens = ["x", "{session_id}"]})", FormKind::Attach, AttachIdKind::SessionId},
  };
  for (const auto& c : cases) {
    auto got = parse_form(c.kind, form_of(c.toml));
    // Stops at a mismatch, so the comparison below never reads an empty `want`.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.toml;
    if (got) {
      EXPECT_EQ(got->id_kind, *c.want) << c.toml;
    }
  }
}

TEST(AttachForms, PreExecKeepsTextsOnly) {
  // A number in pre_exec is skipped, whereas one among the tokens voids the form.
  auto f = parse_form(FormKind::Attach, form_of(R"(f = {tokens = ["x", "{session_id}"], pre_exec = ["a", 1, "b"]})"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->pre_exec, (std::vector<std::string>{"a", "b"}));
}

TEST(AttachForms, RenderPlainAndComposed) {
  AttachForm claude{{"claude", "attach", "{short_id}"}, {}, AttachIdKind::ShortId};
  EXPECT_EQ(shell_join(*claude.render("1a2b3c4d")), "'claude' 'attach' '1a2b3c4d'");
  AttachForm codex{{"codex", "resume", "{session_id}", "--remote", "unix://"},
                   {"codex", "app-server", "daemon", "start"},
                   AttachIdKind::SessionId};
  // With a pre_exec the argv becomes three words, the last holding both quoted commands.
  auto argv = codex.render("X");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv,
            (std::vector<std::string>{
                "sh", "-c", "'codex' 'app-server' 'daemon' 'start'; exec 'codex' 'resume' 'X' '--remote' 'unix://'"}));
  // Only whole placeholder tokens are replaced.
  AttachForm mixed{{"x", "{session_id}", "{short_id}x"}, {}, AttachIdKind::SessionId};
  EXPECT_EQ(*mixed.render("S1"), (std::vector<std::string>{"x", "S1", "{short_id}x"}));
}

TEST(AttachForms, UnsafeIdsRenderNothing) {
  AttachForm f{{"h", "{session_id}"}, {}, AttachIdKind::SessionId};
  // Covers a leading dash, an empty id, a space, slashes, a newline and 129 characters, one over
  // the limit that the accepted list below meets exactly.
  for (const std::string& id : std::vector<std::string>{"-rf", "", "a b", "../x", "a/b", std::string(129, 'a'), "a\n"})
    EXPECT_FALSE(f.render(id)) << id;
  for (const std::string& id : std::vector<std::string>{"a", "1a2b3c4d", "ses_X.1:2-3", std::string(128, 'a')})
    EXPECT_TRUE(f.render(id)) << id;
  EXPECT_FALSE(pi_attach_argv("-x"));
}

TEST(AttachForms, ShellJoin) {
  // The quote inside closes the quoted text, adds an escaped quote and opens it again.
  EXPECT_EQ(shell_join({"it's", "a b"}), "'it'\\''s' 'a b'");
  // An empty word keeps its quotes, or the shell would lose the argument.
  EXPECT_EQ(shell_join({""}), "''");
  EXPECT_EQ(shell_join({}), "");
}

TEST(AttachForms, PiArgvFromEnvironment) {
  {
    // Unset and empty both fall back to the default.
    testing::EnvScope env({{"JIV_PI_PROVIDER", std::nullopt}, {"JIV_PI_MODEL", ""}});
    EXPECT_EQ(*pi_attach_argv("S"), (std::vector<std::string>{"pi", "--session-id", "S", "--provider", "openai-codex",
                                                              "--model", "gpt-5.5"}));
  }
  // The byte 0xff is not valid UTF-8, so the model falls back while the provider is still taken.
  testing::EnvScope env({{"JIV_PI_PROVIDER", "p"}, {"JIV_PI_MODEL", "m\xff"}});
  auto argv = *pi_attach_argv("S");
  EXPECT_EQ(argv[4], "p");
  EXPECT_EQ(argv[6], "gpt-5.5");
}

TEST(AttachForms, ThreadReach) {
  // An empty attach id still means Drive.
  EXPECT_EQ(thread_reach(std::nullopt, std::string()), PortalReach::Drive);
  EXPECT_EQ(thread_reach(std::string("codex"), std::nullopt), PortalReach::Follow);
  EXPECT_EQ(thread_reach(std::string("claude"), std::nullopt), PortalReach::Follow);
  // The harness name is matched with its case.
  EXPECT_EQ(thread_reach(std::string("Codex"), std::nullopt), PortalReach::Locate);
  EXPECT_EQ(thread_reach(std::nullopt, std::nullopt), PortalReach::Locate);
}

}  // namespace forms_test
}  // namespace jiv::agents_view
