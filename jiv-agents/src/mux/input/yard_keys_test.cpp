// The yard's keys through the router: the selection walks around the crowd,
// q and Esc close it, and with nobody in the yard any key closes it.

#include "mux/input/yard_keys.h"

#include <gtest/gtest.h>

#include "mux/input/dispatch.h"
#include "mux/input/router.h"
#include "mux/input/scanner.h"
#include "mux/input/testing/menu_fixture.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys::yard_keys_test {
namespace {

using client::testing::alpha;
using client::testing::MenuFixture;

// Starts every test with the yard already open over the given number of agents, opened through the
// same event dispatch a key binding uses.
struct YardFixture : MenuFixture {
  AuxIo aux{io, {}, {}, {}, {}};
  KeyInputs inputs;
  keys::Scanner scanner;
  // Fixed once, so no time passes between reads; a test sends the flush itself as an empty read.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();

  explicit YardFixture(size_t agents) {
    std::vector<proto::AgentRow> rows;
    for (size_t i = 0; i < agents; ++i) {
      auto a = alpha();
      a.name = "agent-" + std::to_string(i);
      rows.push_back(a);
    }
    set_agents(rows);
    EXPECT_TRUE(dispatch_event(view, io, keys::Event::of(keys::EventKind::Yard)));
  }
  // Goes through the whole router, so these tests also cover the yard being given the keyboard.
  Routed read(std::string_view bytes) { return route({view, io, aux, inputs, scanner, now}, bytes); }
};

TEST(YardKeys, TheYardBindingOpensItWantingAFetchAndTakesTheKeyboard) {
  YardFixture f(3);
  EXPECT_TRUE(yard_open(f.view));
  EXPECT_TRUE(f.view.overlays.yard_refresh);
  EXPECT_TRUE(f.view.yard.opened_at);
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "yard");
  // Selecting a sideline row while the yard is open shows which of the two owners wins.
  f.view.selection = 0;
  EXPECT_EQ(keyboard_owner(f.view, f.inputs).value_or(""), "sideline selector") << "the selector comes first";
}

TEST(YardKeys, TheSelectionWrapsBothWaysAndStaysInTheCrowd) {
  struct Case {
    const char* keys;
    size_t from, to;
  };
  // Worked for three agents: "nn" from 1 goes to 2 and then 0, and "k" from 0 gives (0 + 3 - 1) %
  // 3 = 2.
  const Case cases[] = {
      {"j", 2, 0}, {"n", 0, 1}, {"nn", 1, 0}, {"k", 0, 2}, {"N", 1, 0}, {"\x1b[B", 2, 0},
      {"\x1b[A", 0, 2}, {"x", 1, 1}, {"j", 9, 0} /* past the end counts as the last */,
  };
  for (const Case& c : cases) {
    YardFixture f(3);
    f.view.yard.selection = c.from;
    EXPECT_EQ(f.read(c.keys), Routed::taken()) << c.keys;
    EXPECT_EQ(f.view.yard.selection, c.to) << c.keys;
    EXPECT_TRUE(yard_open(f.view)) << c.keys;
  }
  EXPECT_TRUE(YardFixture(3).sent.empty());
}

TEST(YardKeys, QAndEscCloseRaisingTheGenerationAndDropWhatFollows) {
  // In "qn" the q closes the yard and the n must be dropped. A lone Esc could still begin an arrow
  // sequence, so it is held until the empty read.
  for (std::string_view close : {"qn", "\x1b"}) {
    YardFixture f(3);
    const uint64_t gen = f.view.yard.generation;
    EXPECT_EQ(f.read(close), Routed::taken());
    if (close == "\x1b") {
      EXPECT_EQ(f.read(""), Routed::taken()) << "the lone Esc arrives with the flush";
    }
    EXPECT_FALSE(yard_open(f.view));
    EXPECT_EQ(f.view.yard.selection, 0u) << "nothing after the close was handled";
    EXPECT_EQ(f.view.yard.generation, gen + 1);
    EXPECT_EQ(f.view.yard.closes, 1u);
    EXPECT_FALSE(keyboard_owner(f.view, f.inputs));
    EXPECT_TRUE(f.sent.empty());
  }
}

TEST(YardKeys, WithNoAgentsAnyKeyClosesTheYard) {
  YardFixture f(0);
  // An empty read folds to no keys, so the empty-yard check does not close it.
  EXPECT_EQ(f.read(""), Routed::taken()) << "a flush with nothing pending is no key";
  EXPECT_TRUE(yard_open(f.view));
  // Closes before any wrapping is computed, which would divide by zero with no agents.
  EXPECT_EQ(f.read("n"), Routed::taken());
  EXPECT_FALSE(yard_open(f.view));
  EXPECT_EQ(f.view.yard.closes, 1u);
}

}  // namespace
}  // namespace jiv::client::overlay_keys::yard_keys_test
