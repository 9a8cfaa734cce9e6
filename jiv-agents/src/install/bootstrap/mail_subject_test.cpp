/*
 * Checks the subject handling twice, first as plain functions over tables and then through the
 * built `jiv` program with a fake front end that logs its calls. The second half does the same for
 * the `JIV_PY` pin: a table for the function, then one run of the program. The runs of the program
 * matter because they show the order of things, namely that a bad subject or pin ends with status
 * 2 before a front end is started.
 */
#include "install/bootstrap/mail_subject.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::bootstrap {
namespace {

using Words = std::vector<std::string>;

TEST(MailSubject, PeelTable) {
  struct Case {
    Words in, kept;
    std::optional<std::string> subject;
  };
  // A row gives the words in, the words kept and the subject. An empty subject and no subject are
  // different results: `--subject=` yields an empty string, while a trailing `--subject` yields
  // nothing and stays among the words.
  const std::vector<Case> cases = {
      {{"mail", "send", "--subject", "hi", "bob"}, {"mail", "send", "bob"}, "hi"},
      {{"mail", "send", "--subject=hi there"}, {"mail", "send"}, "hi there"},
      {{"mail", "send", "--subject="}, {"mail", "send"}, ""},
      {{"mail", "send", "--subject", ""}, {"mail", "send"}, ""},
      // A trailing --subject, or one followed by an option, passes on.
      {{"mail", "send", "--subject"}, {"mail", "send", "--subject"}, std::nullopt},
      {{"mail", "send", "--subject", "--to", "x"}, {"mail", "send", "--subject", "--to", "x"}, std::nullopt},
      // Wherever it stands, the later one winning.
      {{"--subject", "a", "mail", "send", "--subject=b"}, {"mail", "send"}, "b"},
      {{"x", "mail", "send", "--subject", "a"}, {"x", "mail", "send"}, "a"},
      // Not adjacent, or not the pair: nothing is peeled.
      {{"mail", "x", "send", "--subject", "a"}, {"mail", "x", "send", "--subject", "a"}, std::nullopt},
      {{"send", "mail", "--subject", "a"}, {"send", "mail", "--subject", "a"}, std::nullopt},
      {{"mail"}, {"mail"}, std::nullopt},
      {{}, {}, std::nullopt},
      // A word that only begins like the option stays.
      {{"mail", "send", "--subjectx"}, {"mail", "send", "--subjectx"}, std::nullopt},
      // Words passed on keep their bytes; the subject is text.
      {{"mail", "send", "b\xff", "--subject", "s\xff"}, {"mail", "send", "b\xff"}, "s\xEF\xBF\xBD"},
  };
  for (const Case& k : cases) {
    const PeeledSubject p = peel_mail_subject(k.in);
    EXPECT_EQ(p.kept, k.kept) << ::testing::PrintToString(k.in);
    EXPECT_EQ(p.subject, k.subject) << ::testing::PrintToString(k.in);
  }
}

TEST(MailSubject, RuleTable) {
  // Eighty two-byte letters make 160 bytes but 80 characters, so this passes and one more letter
  // fails. A limit counted in bytes would refuse it.
  std::string eighty_two_byte;
  for (int i = 0; i < 80; ++i) eighty_two_byte += "\u00e9";
  // The middle dot is refused only with a space on both sides, hence the last two rows differ.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain subject", true},
      {eighty_two_byte, true},
      {eighty_two_byte + "e", false},
      {std::string(80, 'a'), true},
      {std::string(81, 'a'), false},
      {"two\nlines", false},
      {"carriage\rreturn", false},
      {"a `tick`", false},
      {"a \u00b7 b", false},
      {"a\u00b7b", true},
  };
  for (const auto& [s, ok] : cases) EXPECT_EQ(subject_allowed(s), ok) << s;
}

TEST(MailSubject, TheForwardHandsTheSubjectOverOrRefusesItFirst) {
  namespace t = jiv::testing;
  const auto fake = t::tree() / "fake";
  t::RunOptions o;
  // JIV_MAIL_SUBJECT is unset for the child, so a value seen in the log can only have come from
  // the program under test.
  o.env = {{"JIV_PY", t::fake_bin("jiv-py").string()},
           {"JIV_FAKE_DIR", fake.string()},
           {"JIV_FAKE_LOG_ENV", "JIV_MAIL_SUBJECT"},
           {"JIV_MAIL_SUBJECT", std::nullopt},
           {"CI", std::nullopt}};
  auto r = t::run({t::bin("jiv").string(), "mail", "send", "bob", "--subject", "a `tick`", "hi"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, std::string(kSubjectRefusal) + "\n");
  // No log means the fake front end was never started for the refused subject.
  EXPECT_FALSE(std::filesystem::exists(fake / "calls.jsonl"));

  // The leading `agents` shows that the pair may stand further along, and `--raw` that other
  // options pass through in their place.
  r = t::run({t::bin("jiv").string(), "agents", "mail", "send", "bob", "--subject", "status", "hi", "--raw"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto call = nlohmann::json::parse(t::read_file(fake / "calls.jsonl"));
  EXPECT_EQ(call["argv"], nlohmann::json({"agents", "mail", "send", "bob", "hi", "--raw"}));
  EXPECT_EQ(call["env"]["JIV_MAIL_SUBJECT"], "status");
}

}  // namespace
}  // namespace jiv::bootstrap

#include "install/bootstrap/front_end.h"

namespace jiv::bootstrap {
namespace {

// Unset and empty both mean no pin. A link is accepted through its target but returned under its
// own name. A plain file, a directory, a missing path and a bare word are refused; the bare word
// is taken as a path, not looked up on PATH.
TEST(FrontEndOverride, JivPyIsAnExecutableFileOrRefused) {
  namespace t = jiv::testing;
  const auto dir = t::tree() / "pins";
  t::write_file(dir / "run", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  t::write_file(dir / "plain", "");
  std::filesystem::create_symlink(dir / "run", dir / "link");
  struct Case {
    std::optional<std::string> value;
    std::optional<std::filesystem::path> path;
    bool refused;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {(dir / "run").string(), dir / "run", false},
      {(dir / "link").string(), dir / "link", false},
      {(dir / "plain").string(), std::nullopt, true},
      {dir.string(), std::nullopt, true},
      {(dir / "missing").string(), std::nullopt, true},
      {"jiv-py", std::nullopt, true},
  };
  for (const Case& k : cases) {
    t::EnvScope env("JIV_PY", k.value);
    auto r = env_override_python();
    if (k.refused) {
      ASSERT_FALSE(r) << *k.value;
      EXPECT_EQ(r.error().code, 2);
      EXPECT_EQ(r.error().message, "JIV_PY is set to `" + *k.value + "`, which is not an executable file; fix or unset it");
    } else {
      ASSERT_TRUE(r) << k.value.value_or("(unset)");
      EXPECT_EQ(*r, k.path);
    }
  }
}

TEST(FrontEndOverride, TheForwardRefusesABadPinBeforeAnythingElse) {
  namespace t = jiv::testing;
  t::RunOptions o;
  // The pin is a directory, which usually has execute bits, so it is refused for not being a
  // regular file. The program adds the "jiv: " that the function's message lacks.
  o.env = {{"JIV_PY", t::tree().string()}, {"CI", std::nullopt}};
  auto r = t::run({t::bin("jiv").string(), "config", "get", "x"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv: JIV_PY is set to `" + t::tree().string() + "`, which is not an executable file; fix or unset it\n");
}

}  // namespace
}  // namespace jiv::bootstrap
