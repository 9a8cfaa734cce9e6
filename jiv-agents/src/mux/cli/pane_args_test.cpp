#include "mux/cli/pane_args.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::mux_cli {
namespace {

Result<PaneArgs, std::string> parse(std::vector<std::string> words) {
  const std::string verb = words.front();
  words.erase(words.begin());
  return parse_pane_args(verb, words);
}

template <class T>
T cmd(std::vector<std::string> words) {
  auto r = parse(words);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  if (!r) return T{};
  const T* c = std::get_if<T>(&r->cmd);
  EXPECT_TRUE(c) << "another command";
  return c ? *c : T{};
}

TEST(PaneGrammar, RefusalsAreOneLineEach) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"read", ":7"}, "pane id needs a number, got \":7\""},
      {{"read", "a: 7"}, "pane id needs a number, got \"a: 7\""},
      {{"read", " 7"}, "pane id needs a number, got \" 7\""},
      {{"kill"}, "pane kill needs a pane id"},
      {{"split", "3", "-d", "sideways"}, "-d must be left, right, up, or down (got \"sideways\")"},
      {{"split", "3"}, "pane split needs --direction <left|right|up|down>"},
      {{"send", "3"}, "pane send needs --text <s> or --stdin"},
      {{"send", "3", "--submit"}, "pane send needs --text <s> or --stdin"},
      {{"send", "3", "--text", "a", "--stdin"}, "pane send takes --text OR --stdin, not both"},
      {{"read", "3", "--help"}, "unknown flag: --help"},
      {{"read", "3", "--raw"}, "--raw pairs only with pane send"},
      {{"read", "3", "--fzf"}, "--fzf pairs only with pane focus"},
      {{"read", "3", "--source", "x"}, "--source pairs only with pane send"},
      {{"ls", "--style-exception", "x"}, "--style-exception pairs only with pane send"},
      {{"read", "3", "--lines"}, "--lines needs a value"},
      {{"read", "3", "--lines", "x"}, "--lines needs a number, got \"x\""},
      {{"claim", "3", "--pid", "x"}, "--pid needs a number, got \"x\""},
      {{"claim", "3", "--pid", "2147483648"}, "--pid needs a pid, got \"2147483648\""},
      {{"claim", "3", "--pid", "4294967297"}, "--pid needs a pid, got \"4294967297\""},
      {{"read", "3", "--block", "Last"}, "--block takes `last` or a seq number, got \"Last\""},
      {{"focus"}, "pane focus needs a pane id, a selector, or --fzf"},
      {{"focus", "   "}, "pane focus selector is empty"},
      {{"focus", "--fzf", "x"}, "--fzf takes no pane id or selector"},
      {{"keeper", "--stale-after", "2H"}, "--stale-after needs a duration like 24h, 90m or 3600, got \"2H\""},
      {{"keeper", "--stale-after"}, "--stale-after needs a value"},
      {{"keeper", "x"}, "unknown flag: x"},
      {{"read", "\xff"}, "non-UTF-8 argument"},
  };
  for (const auto& [words, want] : cases) {
    auto r = parse(words);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
}

TEST(PaneGrammar, PaneReferencesNameTheirServerBeforeTheLastColon) {
  auto r = parse({"read", "main:12", "--lines", "40"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->server, "main");
  EXPECT_EQ(std::get<ReadCmd>(r->cmd).pane, 12u);
  EXPECT_EQ(std::get<ReadCmd>(r->cmd).lines, 40);
  EXPECT_EQ(parse({"read", "main:12", "--server", "other"})->server, "other") << "the flag wins over the prefix";
  EXPECT_EQ(parse({"read", "a:b:7"})->server, "a:b");
  EXPECT_EQ(parse({"read", "7"})->server, std::nullopt);
  EXPECT_EQ(cmd<KillCmd>({"kill", "4", "9"}).pane, 4u);
}

TEST(PaneGrammar, LineCountsAboveTheWireCarryAreClampedNotWrapped) {
  EXPECT_EQ(cmd<ReadCmd>({"read", "3", "--lines", "65537"}).lines, 65535);
  EXPECT_EQ(cmd<ReadCmd>({"read", "3", "--lines", "99999999999"}).lines, 65535);
  EXPECT_EQ(cmd<ReadCmd>({"read", "3", "--lines", "65535"}).lines, 65535);
  EXPECT_EQ(cmd<ReadCmd>({"read", "3"}).lines, std::nullopt);
}

TEST(PaneGrammar, EachVerbKeepsTheFieldsItNeeds) {
  EXPECT_EQ(cmd<WaitCmd>({"wait", "3"}).timeout_ms, 30000u);
  EXPECT_EQ(cmd<WaitCmd>({"wait", "3", "--timeout", "5"}).timeout_ms, 5000u);
  EXPECT_EQ(cmd<WaitCmd>({"wait", "3", "--timeout", "18446744073709551615"}).timeout_ms, UINT64_MAX);
  const auto send = cmd<SendCmd>({"send", "3", "--raw", "--submit"});
  EXPECT_EQ(send.text, "") << "a bare Enter";
  EXPECT_TRUE(send.raw && send.submit);
  EXPECT_EQ(cmd<SendCmd>({"send", "3", "--stdin"}).text, std::nullopt);
  EXPECT_EQ(cmd<ReadCmd>({"read", "3", "--text", "hi"}).pane, 3u) << "a flag another verb uses is ignored";
  EXPECT_EQ(cmd<ClaimCmd>({"claim", "3"}).holder_pid, static_cast<uint32_t>(::getppid()));
  EXPECT_EQ(cmd<ClaimCmd>({"claim", "3", "--pid", "70000"}).holder_pid, 70000u);
  EXPECT_EQ(cmd<ClaimCmd>({"claim", "3", "--pid", "2147483647"}).holder_pid, 2147483647u);
  EXPECT_FALSE(cmd<SplitCmd>({"split", "3", "--direction", "up"}).focus);
  EXPECT_EQ(cmd<BreakCmd>({"break", "3", "--name", "  "}).name, std::nullopt);
  EXPECT_EQ(cmd<LsCmd>({"ls", "--jiv-id", "ses_a", "x"}).jiv_id, "ses_a");
  EXPECT_EQ(cmd<KeeperCmd>({"keeper", "--stale-after", "90m"}).stale_after, 5400u);
  EXPECT_EQ(cmd<KeeperCmd>({"keeper", "--stale-after", "3600"}).stale_after, 3600u);
}

TEST(PaneGrammar, FocusTargetsArePanesSelectorsOrThePicker) {
  using K = FocusTarget::Kind;
  EXPECT_EQ(cmd<FocusCmd>({"focus", "12"}).target.kind, K::Pane);
  const auto sel = cmd<FocusCmd>({"focus", " agent-7 "}).target;
  EXPECT_EQ(sel.kind, K::Selector);
  EXPECT_EQ(sel.selector, "agent-7");
  EXPECT_EQ(cmd<FocusCmd>({"focus", "+12"}).target.kind, K::Selector);
  auto remote = parse({"focus", "main:12"});
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->server, "main");
  EXPECT_EQ(cmd<FocusCmd>({"focus", "--fzf"}).target.kind, K::Fzf);
}

TEST(RunGrammar, FlagsThenTheCommandUntouched) {
  EXPECT_EQ(cmd<RunCmd>({"run", "--", "ls", "-la"}).argv, (std::vector<std::string>{"ls", "-la"}));
  EXPECT_EQ(cmd<RunCmd>({"run", "ls", "-la", "--at", "3"}).argv, (std::vector<std::string>{"ls", "-la", "--at", "3"}));
  EXPECT_EQ(cmd<RunCmd>({"run", "-e", "sh"}).argv, (std::vector<std::string>{"-e", "sh"}));
  EXPECT_EQ(cmd<RunCmd>({"run", "sh", "--help"}).argv, (std::vector<std::string>{"sh", "--help"}));
  const auto sized = cmd<RunCmd>({"run", "--size", "144x40", "--max-panes", "+3", "-s", "api", "sh"});
  EXPECT_EQ(sized.size, (std::optional<std::pair<uint16_t, uint16_t>>{{144, 40}}));
  EXPECT_EQ(sized.placement.max_panes, 3u);
  EXPECT_EQ(sized.placement.target.v, (decltype(sized.placement.target.v){proto::PaneTarget::SquadName{"api"}}));
  const auto from = cmd<RunCmd>({"run", "--from", "worker-3", "-x", "right", "sh"});
  EXPECT_EQ(from.placement.from, "worker-3");
  EXPECT_EQ(from.placement.split, proto::Dir::Right);
  EXPECT_EQ(from.placement.fallback, proto::PlacementFallback::NewTab);
  EXPECT_EQ(cmd<RunCmd>({"run", "--fit", "--from", "portal", "2", "sh"}).argv, (std::vector<std::string>{"2", "sh"}));
  EXPECT_EQ(cmd<RunCmd>({"run", "--worker", std::string(64, 'a'), "sh"}).worker, std::string(64, 'a'));
}

TEST(RunGrammar, RefusalsNameTheirFlag) {
  jiv::testing::EnvScope env({{"JIV_PANE", std::nullopt}});
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"run", "--size", "1001x40", "sh"}, "--size needs <cols>x<rows> like 144x40, got \"1001x40\""},
      {{"run", "--size", "x40", "sh"}, "--size needs <cols>x<rows> like 144x40, got \"x40\""},
      {{"run", "--size", "144X40", "sh"}, "--size needs <cols>x<rows> like 144x40, got \"144X40\""},
      {{"run", "--size"}, "--size needs a value like 144x40"},
      {{"run", "--max-panes", "0", "sh"}, "--max-panes needs a positive integer, got 0"},
      {{"run", "--max-panes", "x", "sh"}, "--max-panes needs a positive integer, got \"x\""},
      {{"run", "--fit", "--tab", "new", "sh"},
       "--fit selects its own tab and cannot be combined with --tab, --at, or --split"},
      {{"run", "--worker", "a b", "sh"}, "--worker needs a registry name ([A-Za-z0-9._-], <=64 chars)"},
      {{"run", "--worker", std::string(65, 'a'), "sh"}, "--worker needs a registry name ([A-Za-z0-9._-], <=64 chars)"},
      {{"run", "--workspace", "  ", "sh"}, "--workspace/-s needs a nonblank workspace name"},
      {{"run", "squad"}, "squad needs a value"},
      {{"run", "at"}, "--at needs a value"},
      {{"run", "from"}, "--from needs a value"},
      {{"run", "--at", "x", "sh"}, "--at needs a number, got \"x\""},
      {{"run", "split", "sideways", "sh"}, "split/-x must be left, right, up, or down (got \"sideways\")"},
      {{"run", "--bogus", "sh"}, "unknown flag: --bogus"},
      {{"run", "--claim"}, "pane run needs a command"},
      {{"run", "--at", "current", "htop"}, "--at current requires --split"},
      {{"run", "--at", "current", "--split", "down", "htop"},
       "--at current requires a numeric JIV_PANE (run it inside a mux pane)"},
  };
  for (const auto& [words, want] : cases) {
    auto r = parse(words);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error(), want);
  }
  auto help = parse({"run", "--help"});
  ASSERT_FALSE(help);
  EXPECT_NE(help.error().find("run"), std::string::npos);
}

TEST(RunGrammar, TheCurrentAnchorReadsTheCallingPaneAsEveryVerbDoes) {
  for (const char* pane : {"7", "%7", " 7 "}) {
    jiv::testing::EnvScope env({{"JIV_PANE", std::optional<std::string>(pane)}});
    for (const char* flag : {"--at", "--from"}) {
      const auto run = cmd<RunCmd>({"run", flag, "current", "--split", "down", "htop"});
      EXPECT_EQ(run.placement.at, 7u) << pane << " " << flag;
      EXPECT_EQ(run.placement.fallback, proto::PlacementFallback::Refuse);
      EXPECT_EQ(run.argv, std::vector<std::string>{"htop"});
    }
  }
}

TEST(RunGrammar, ASplitWithNoAnchorTakesTheCallingPaneOrIsRefused) {
  EXPECT_EQ(*anchor_or_refuse(true, false, std::nullopt, 9), std::optional<uint64_t>(9));
  EXPECT_EQ(anchor_or_refuse(true, false, std::nullopt, std::nullopt).error(), kSplitAnchorRefusal);
  EXPECT_EQ(anchor_or_refuse(true, false, std::string(" "), std::nullopt).error(), kSplitAnchorRefusal);
  EXPECT_EQ(*anchor_or_refuse(true, false, std::string("worker-3"), std::nullopt), std::nullopt);
  EXPECT_EQ(*anchor_or_refuse(true, true, std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(*anchor_or_refuse(false, false, std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace jiv::mux_cli
