// The Core's side of the rows feed: what each message replaces and what the
// attached clients' layouts then carry.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace core_rows_test {

using proto::ServerVariant;

// Feeds agent rows, tail and context maps, truth readings and client attaches to a Core that has
// no panes, then checks both what it holds and what its clients are sent. Attached clients have no
// size, and their layouts are inspected as encoded text. Because attaching queues layouts of its
// own, the row tests empty the box first, so that each later read shows the effect of a single
// message. The last test follows the published client count through the watch that other threads
// would wait on.
struct Rig {
  std::shared_ptr<Published> published = std::make_shared<Published>();
  Core core{"dev", jiv::testing::tree() / "dev.sock", published};
};

// The encoded body of every layout the client was sent.
std::vector<std::string> layouts(Outbox& box) {
  std::vector<std::string> out;
  for (;;) {
    auto s = box.next();
    // A frame ends the loop just as an empty box does, so only layouts queued ahead of the first
    // frame are returned. With no panes registered here, no pane output gets in the way.
    if (s.kind != Outbox::Step::Kind::message) return out;
    if (s.msg.variant == ServerVariant::Layout)
      if (auto text = proto::encode_msg(s.msg)) out.push_back(*text);
  }
}

mux_agents::RegistryAgent row(std::string name, std::optional<std::string> session, std::string hsid = "") {
  mux_agents::RegistryAgent a;
  a.name = std::move(name);
  a.harness = "claude";
  if (!hsid.empty()) a.harness_session_id = hsid;
  // Pane 99 is never registered in these tests, so the binding names a session but no pane it
  // holds.
  if (session) a.mux = agents_view::MuxBinding{*session, 99};
  return a;
}

TEST(MuxCoreRows, RowsReachTheLayoutWithoutOtherSessionsRows) {
  Rig rig;
  auto box = std::make_shared<Outbox>();
  rig.core.handle_msg(msg::Attach{"/w", "/w", box, 1, 0, 0});
  (void)layouts(*box);
  // The Core's session is "dev". The three rows cover its own session, no session and a foreign
  // one; only the last is kept out of the layout.
  rig.core.handle_msg(msg::AgentRows{{row("here", "dev", "s-here"), row("free", std::nullopt), row("away", "other")},
                                     {{"/w", "main"}},
                                     {{"s-here", "last words"}},
                                     {{"s-here", "12k"}},
                                     true});
  EXPECT_TRUE(rig.core.rows_complete());
  EXPECT_EQ(rig.core.agent_branches().at("/w"), "main");
  EXPECT_EQ(rig.core.agent_context().at("s-here"), "12k");
  auto sent = layouts(*box);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("name":"here")"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("name":"free")"), std::string::npos);
  EXPECT_EQ(sent[0].find(R"("name":"away")"), std::string::npos);
  EXPECT_NE(sent[0].find(R"("tail":"last words")"), std::string::npos);
  // A pane the session does not hold is no binding.
  EXPECT_EQ(sent[0].find(R"("pane_id":99)"), std::string::npos);

  // Both maps are replaced whole and not merged, so the empty second map clears the "12k" stored
  // before.
  rig.core.handle_msg(msg::AgentMaps{{{"s-here", "newer words"}}, {}});
  sent = layouts(*box);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("tail":"newer words")"), std::string::npos);
  EXPECT_TRUE(rig.core.agent_context().empty());
  // A context text the table does not show changes no layout.
  rig.core.handle_msg(msg::AgentMaps{{{"s-here", "newer words"}}, {{"s-here", "40k"}}});
  EXPECT_TRUE(layouts(*box).empty());
  // The new value is stored all the same; only the push is skipped.
  EXPECT_EQ(rig.core.agent_context().at("s-here"), "40k");
}

TEST(MuxCoreRows, TailsAreFoundByTheKeyTheFeedReadsThemUnder) {
  Rig rig;
  auto box = std::make_shared<Outbox>();
  rig.core.handle_msg(msg::Attach{"/w", "/w", box, 1, 0, 0});
  (void)layouts(*box);
  // Without a harness session id, the row's only key is the uuid set below.
  auto uuid_only = row("uuid-only", "dev");
  uuid_only.claude_session_uuid = "u-1";
  auto unkeyed = row("unkeyed", "dev");
  unkeyed.harness = "codex";
  const std::vector<mux_agents::RegistryAgent> rows = {uuid_only, unkeyed};
  std::map<std::string, std::string> tails;
  // The keys come from the same function the feed uses. If the layout looked tails up under
  // another key, "words of u-1" would not appear in it.
  for (const auto& [key, path] : tail_targets_of(rows)) tails[key] = "words of " + key;
  tails["unkeyed"] = "words by name";  // no target is ever keyed by a name
  rig.core.handle_msg(msg::AgentRows{rows, {}, tails, {}, true});
  auto sent = layouts(*box);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("tail":"words of u-1")"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[0].find("words by name"), std::string::npos) << sent[0];
}

TEST(MuxCoreRows, TruthReadingsOlderThanTheHeldOnesAreDropped) {
  Rig rig;
  // The token count equals the sequence number sent with it, so the held value tells which message
  // was accepted.
  auto reading = [](uint64_t tokens) {
    mux_agents::TruthReading t;
    t.session_tokens = tokens;
    return std::map<std::string, mux_agents::TruthReading>{{"a", t}};
  };
  rig.core.handle_msg(msg::TruthReadings{reading(9), 9});
  // 7 is below the held 9, so neither the sequence nor the readings may change.
  rig.core.handle_msg(msg::TruthReadings{reading(7), 7});
  EXPECT_EQ(rig.core.truth_seq(), 9u);
  EXPECT_EQ(rig.core.truth_readings().at("a").session_tokens, 9u);
  rig.core.handle_msg(msg::TruthReadings{reading(9), 9});  // the same number is not newer
  // 10 is above 9, so this one replaces the held readings.
  rig.core.handle_msg(msg::TruthReadings{reading(10), 10});
  EXPECT_EQ(rig.core.truth_readings().at("a").session_tokens, 10u);
}

TEST(MuxCoreRows, TheClientCountWatchSeesOnlyRealChanges) {
  Rig rig;
  auto watch = std::make_shared<ClientCount>();
  rig.published->client_watch = watch;
  rig.core.publish_client_count();
  // The deadline is already reached, so the wait returns at once. Due means no change was seen:
  // publishing zero clients on a new watch does not count as one.
  EXPECT_EQ(watch->wait_until(std::chrono::steady_clock::now()), ClientCount::Wake::due);
  auto box = std::make_shared<Outbox>();
  rig.core.handle_msg(msg::Attach{"/w", "/w", box, 1, 0, 0});
  rig.core.publish_client_count();
  EXPECT_EQ(watch->current(), 1u);
  // A pending change wins over a deadline that has passed, and reporting it uses it up. Publishing
  // the same count of 1 again therefore ends in due.
  EXPECT_EQ(watch->wait_until(std::chrono::steady_clock::now()), ClientCount::Wake::changed);
  rig.core.publish_client_count();
  EXPECT_EQ(watch->wait_until(std::chrono::steady_clock::now()), ClientCount::Wake::due);
  watch->close();
  // Closing has to end the wait at once; otherwise this line would block for the full hour.
  EXPECT_EQ(watch->wait_until(std::chrono::steady_clock::now() + std::chrono::hours(1)), ClientCount::Wake::closed);
}

}  // namespace core_rows_test
}  // namespace jiv::mux_server
