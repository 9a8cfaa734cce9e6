/*
 * Checks which links reach the opener, what notices come back and how plan paths map into a vault.
 * Most cases pass a recording opener, so they can assert both the returned notice and that nothing
 * was started. The last case runs the real `spawn_opener` against a shell script placed first on
 * PATH, and steers that script's ending through environment variables.
 */
#include "mux/links/open.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::link {
namespace {

// Stands in for the system opener: it keeps each target and returns `answer`, where an empty one
// means success. The function from `opener()` holds a pointer to this object, so the recorder must
// outlive it and stay in place.
struct Recorder {
  std::vector<std::string> targets;
  std::optional<std::string> answer;
  Opener opener() {
    return [this](const std::string& t) {
      targets.push_back(t);
      return answer;
    };
  }
};

TEST(LinkOpen, OnlyObsidianUrisReachTheOpenerForPlans) {
  Recorder r;
  EXPECT_EQ(open_jiv_uri("obsidian://", r.opener()), std::nullopt) << "the prefix alone is enough";
  EXPECT_EQ(open_jiv_uri("OBSIDIAN://open", r.opener()), "refused to open OBSIDIAN://open");
  EXPECT_EQ(open_jiv_uri("https://example.com/x", r.opener()), "refused to open https://example.com/x");
  EXPECT_EQ(open_jiv_uri("file:/etc/passwd", r.opener()), "refused to open file:/etc/passwd");
  EXPECT_EQ(r.targets, std::vector<std::string>{"obsidian://"}) << "a refused link starts nothing";
  // From here the opener itself fails, and its notice must come back unchanged.
  r.answer = "open exited 1";
  EXPECT_EQ(open_jiv_uri("obsidian://open?vault=v", r.opener()), "open exited 1");
}

TEST(LinkOpen, WebLinksMustBeOpenable) {
  Recorder r;
  EXPECT_EQ(open_url("jiv-sender:a b", r.opener()), "refused to open jiv-sender:a b");
  EXPECT_TRUE(r.targets.empty());
  // 9 characters and 91 more make 100, past the limit of 60, so the notice keeps 59.
  const std::string longer = "notalink:" + std::string(91, 'x');
  const auto refused = open_url(longer, r.opener());
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, "refused to open " + longer.substr(0, 59) + "…");
}

TEST(LinkOpen, NoticeShorteningAndQueryEncoding) {
  EXPECT_EQ(for_notice(std::string(60, 'a')), std::string(60, 'a'));
  EXPECT_EQ(for_notice(std::string(61, 'a')), std::string(59, 'a') + "…");
  // "ü" is two bytes in UTF-8 and gives two escapes, while the slash stays readable.
  EXPECT_EQ(percent_encode_query("a b/ü"), "a%20b/%C3%BC");
  // "&" and "=" must be escaped, or a file name could end its query value and begin another.
  EXPECT_EQ(percent_encode_query("A-z.0_~&="), "A-z.0_~%26%3D");
}

TEST(LinkOpen, PlanLinksUnderTheVault) {
  const std::string home = "/home/op";
  mux_config::ObsidianCfg cfg{true, "~/notes"};
  auto uri = plan_link("/home/op/notes/plans/x y.md", cfg, home);
  ASSERT_TRUE(std::holds_alternative<PlanUri>(uri));
  EXPECT_EQ(std::get<PlanUri>(uri).uri, "obsidian://open?vault=notes&file=plans/x%20y.md");
  EXPECT_TRUE(std::holds_alternative<PlanPath>(plan_link("/elsewhere/x.md", cfg, home)));
  // The path starts with the vault's text but normalizes to "/home/op/x.md", which lies outside
  // it.
  EXPECT_TRUE(std::holds_alternative<PlanPath>(plan_link("/home/op/notes/../x.md", cfg, home)));
  cfg.vault = "vault";
  EXPECT_EQ(std::get<PlanUri>(plan_link("/home/op/vault/a.md", cfg, home)).uri, "obsidian://open?vault=vault&file=a.md")
      << "a relative vault is under HOME";
  auto none = plan_link(std::nullopt, cfg, home);
  ASSERT_TRUE(std::holds_alternative<NoLink>(none));
  EXPECT_FALSE(std::get<NoLink>(none).settings_off);
  // The plan path is still valid here, so the flag comes from the settings alone.
  cfg.enabled = false;
  EXPECT_TRUE(std::get<NoLink>(plan_link("/home/op/vault/a.md", cfg, home)).settings_off);
}

TEST(LinkOpen, TheSystemOpenerGetsOneArgumentAndItsStatusIsTold) {
  const auto bin = jiv::testing::tree() / "bin";
  const auto log = jiv::testing::tree() / "opened.log";
  // The opener's streams are the null device: a program it starts holds no pipe of ours.
  jiv::testing::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> \"" + log.string() +
                                                 "\"\nfor fd in 0 1 2; do [ \"$(readlink /proc/$$/fd/$fd)\" = /dev/null ] || exit 7; done\n"
                                                 "[ -n \"$FAKE_OPEN_KILL\" ] && kill -9 $$\n"
                                                 "exit \"${FAKE_OPEN_EXIT:-0}\"\n");
  // The script needs its execute bit to be started by name through PATH.
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(jiv::testing::tree() / "tmp");
  jiv::testing::EnvScope env({{"PATH", bin.string() + ":/usr/bin:/bin"},
                              {"FAKE_OPEN_EXIT", std::nullopt},
                              {"FAKE_OPEN_KILL", std::nullopt},
                              {"TMPDIR", (jiv::testing::tree() / "tmp").string()}});
  EXPECT_EQ(spawn_opener("obsidian://open?vault=v&file=a b.md"), std::nullopt);
  // The script logs its argument count before the target: the space and "&" did not split it, as
  // no shell read the text.
  EXPECT_EQ(jiv::testing::read_file(log), "1|obsidian://open?vault=v&file=a b.md\n");
  // This stays set to the end of the test, but the kill in the next block comes before the
  // script's exit line.
  jiv::testing::EnvScope fail("FAKE_OPEN_EXIT", "3");
  EXPECT_EQ(spawn_opener("/tmp/x.txt"), "open exited 3");
  {
    jiv::testing::EnvScope killed("FAKE_OPEN_KILL", "1");
    EXPECT_EQ(spawn_opener("/tmp/x.txt"), "open exited -1");
  }
  // No opener can be found in this PATH, so starting it fails and there is no exit code to report.
  jiv::testing::EnvScope gone("PATH", (jiv::testing::tree() / "empty").string());
  const auto missing = spawn_opener("/tmp/x.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->rfind("open: ", 0), 0u) << *missing;
}

}  // namespace
}  // namespace jiv::link
