/*
 * Checks the provider table through its public lookup: which names resolve, which providers have a
 * terminal view, and what that view hands out. It also covers the framing of typed input, the
 * treatment of empty session ids and the error of a probe that can't decide. The expected counts
 * and names are written out, so adding a provider or giving one a terminal view means updating
 * them here.
 */
#include "daemon/lane_provider/provider.h"

#include <gtest/gtest.h>

#include <set>

namespace jiv::provider {
namespace {

TEST(Provider, ForNameIsExact) {
  struct Case {
    const char* name;
    bool found;
  };
  // The near misses differ by case, a trailing blank, an underscore or a missing suffix; none may
  // resolve.
  const Case cases[] = {{"codex", true},        {"Codex", false},  {"codex ", false},       {"", false},
                        {"jivane", true},       {"Claude", false}, {"cursor_agent", false}, {"cursor", false},
                        {"cursor-agent", true}, {"pi", true},      {"zcode", true},         {"grok", true}};
  for (const auto& c : cases) {
    const Provider* p = for_name(c.name);
    EXPECT_EQ(p != nullptr, c.found) << c.name;
    if (p) {
      EXPECT_EQ(p->name(), c.name);
    }
  }
}

TEST(Provider, EveryNameGivesBackItsProvider) {
  ASSERT_EQ(all_providers().size(), 10u);
  std::set<std::string_view> names;
  for (const Provider* p : all_providers()) {
    // Compares pointers, so two entries sharing a name would fail: the lookup returns the first
    // for both.
    EXPECT_EQ(for_name(p->name()), p);
    names.insert(p->name());
  }
  EXPECT_EQ(names.size(), 10u);
}

TEST(Provider, TerminalProvidersAreExactlyFour) {
  std::set<std::string_view> pty;
  for (const Provider* p : all_providers())
    if (const auto* t = p->as_pty()) {
      pty.insert(p->name());
      // The link must hold in both directions; a terminal entry wired to the wrong provider is
      // caught here.
      EXPECT_EQ(t->provider, p);
      // Catches a detector factory paired with the wrong harness.
      EXPECT_EQ(t->readiness_detector()->provider_name(), p->name());
      EXPECT_EQ(t->default_restart_policy(), for_name("codex")->as_pty()->default_restart_policy());
    }
  EXPECT_EQ(pty, (std::set<std::string_view>{"codex", "gemini", "agy", "opencode"}));
  auto policy = for_name("agy")->as_pty()->default_restart_policy();
  EXPECT_EQ(policy.backoff.first, std::chrono::milliseconds(500));
  EXPECT_EQ(policy.backoff.max, std::chrono::seconds(30));
  EXPECT_EQ(policy.backoff.factor_bound, 2000u);
  EXPECT_EQ(policy.max_restarts, 5u);
}

TEST(Provider, EnvelopesFrameInput) {
  auto json = for_name("codex")->as_pty()->envelope();
  // Quotes in the message are escaped by the JSON, and the keys keep the order v, from, msg.
  EXPECT_EQ(json.wrap_input("hi \"x\"", std::string("lead")),
            "\u2402ABI {\"v\":1,\"from\":\"lead\",\"msg\":\"hi \\\"x\\\"\"}\n");
  // Non-ASCII text stays as it is instead of turning into an escape sequence.
  EXPECT_EQ(json.wrap_input("caf\u00e9"), "\u2402ABI {\"v\":1,\"msg\":\"caf\u00e9\"}\n");
  EXPECT_EQ(for_name("gemini")->as_pty()->envelope().kind, Envelope::Kind::Json);
  for (const char* plain : {"agy", "opencode"})
    EXPECT_EQ(for_name(plain)->as_pty()->envelope().wrap_input("raw\n", std::string("x")), "raw\n") << plain;
}

TEST(Provider, EmptySessionIdCountsAsAbsent) {
  // Differs from `without` only in holding an empty text instead of none.
  AgentEntry with_empty{"a", "codex", "/w", std::nullopt, std::string()};
  AgentEntry without{"a", "codex", "/w", std::nullopt, std::nullopt};
  EXPECT_EQ(with_empty.session(), without.session());
  EXPECT_EQ(with_empty.session(), std::nullopt);
  AgentEntry with{"a", "codex", "/w", std::nullopt, std::string("s1")};
  EXPECT_EQ(with.session(), std::optional<std::string>("s1"));
}

TEST(Provider, AProbeThatCannotSayIsAnErrorOfItsProvider) {
  const Provider* p = for_name("gemini");
  auto probe =
      p->reachability(AgentEntry{"a", "gemini", "/w", std::nullopt, std::string("s")}, std::chrono::milliseconds(250));
  // "Can't tell" must come back as an error, not as false, which would mean the session is gone.
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().provider, "gemini");
  // The one-character id is shorter than the eight bytes the message refers to.
  EXPECT_EQ(probe.error().message(), "session_id too short or non-char-boundary at 8: \"s\"");
}

}  // namespace
}  // namespace jiv::provider
