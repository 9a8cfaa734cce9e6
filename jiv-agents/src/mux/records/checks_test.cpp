#include "mux/records/checks.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "mux/records/testing/answer_screens.h"

namespace jiv::proto {
namespace {

using records::testing::answer_screens;

std::array<uint8_t, 32> digest_of(std::string_view hex) {
  std::array<uint8_t, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16));
  return out;
}

TEST(AnswerCheck, RegionAndDigestMatchTheSharedScreens) {
  for (const auto& s : answer_screens()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(answer_region(s.screen, s.region_lines), s.region);
    EXPECT_EQ(digest::hex(answer_fingerprint(s.screen, s.region_lines)), s.blake3_hex);
  }
}

TEST(AnswerCheck, TypesOnlyWhileThePromptIsUnchanged) {
  const std::string screen = "Working...\n\nProceed with edit?\n  1. Yes\n  2. No\n";
  const auto fp = digest_of("968ce8e4376c1b7bbdae612367c0c0df64ce575b2a7c543f654389c4e8989e88");
  const std::vector<uint8_t> one = {'1', '\r'};
  struct Row {
    const char* name;
    std::string screen;
    uint64_t region_lines;
    std::array<uint8_t, 32> fingerprint;
    std::vector<uint8_t> keystroke;
    bool typed;
  };
  const std::vector<Row> rows = {
      {"same screen", screen, 3, fp, one, true},
      {"blank lines added below the prompt", screen + "\n   \n\t\n", 3, fp, one, true},
      {"blank lines between its lines", "Proceed with edit?\n\n  1. Yes\n \n  2. No", 3, fp, one, true},
      {"an option changed", "Proceed with edit?\n  1. Yes\n  2. Never", 3, fp, one, false},
      {"the screen scrolled on", screen + "$ ls\n", 3, fp, one, false},
      {"empty keystroke with a matching digest", screen, 3, fp, {}, false},
      {"zero lines against the digest of nothing",
       "anything", 0, digest_of("af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"), one, true},
      {"zero lines against another digest", "anything", 0, fp, one, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto verdict = check_answer(r.screen, r.region_lines, r.fingerprint, r.keystroke);
    EXPECT_EQ(static_cast<bool>(verdict), r.typed);
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "prompt changed - focus to answer");
    }
  }
}

LayoutTreeSpec leaf(std::string name) {
  LayoutTreeSpec t;
  t.slot = std::move(name);
  return t;
}

LayoutTreeSpec split(std::vector<LayoutTreeChild> children) {
  LayoutTreeSpec t;
  t.leaf = false;
  t.children = std::move(children);
  return t;
}

LayoutSlot slot(std::string name, LayoutBinding::Kind kind = LayoutBinding::Kind::shell) {
  LayoutSlot s;
  s.name = std::move(name);
  s.binding.kind = kind;
  return s;
}

// An anchored spec of `n` leaves side by side, slot "a" the anchor.
AnchoredLayoutSpec row_of(std::size_t n) {
  AnchoredLayoutSpec spec;
  std::vector<LayoutTreeChild> children;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string name = i == 0 ? "a" : "s" + std::to_string(i);
    children.push_back({1.0f, leaf(name)});
    spec.slots.push_back(slot(name, i == 0 ? LayoutBinding::Kind::anchor : LayoutBinding::Kind::shell));
  }
  spec.tree = split(std::move(children));
  return spec;
}

TEST(AnchoredSpec, RulesRefuseInOrderWithTheirWords) {
  AnchoredLayoutSpec one;
  one.tree = leaf("a");
  one.slots = {slot("a", LayoutBinding::Kind::anchor)};
  EXPECT_TRUE(validate_anchored(one));
  EXPECT_TRUE(validate_anchored(row_of(24)));

  struct Row {
    const char* name;
    AnchoredLayoutSpec spec;
    std::string error;
  };
  std::vector<Row> rows;
  rows.push_back({"25 leaves", row_of(25), "layout tree must have 1..=24 leaves, got 25"});
  {
    AnchoredLayoutSpec s = row_of(25);
    s.version = 2;
    rows.push_back({"version 2 before the tree", s, "anchor spec version 2 is unsupported (expected 1)"});
  }
  {
    AnchoredLayoutSpec s = one;
    for (int i = 0; i < 16; ++i) s.tree = split({{1.0f, s.tree}, {1.0f, leaf("x" + std::to_string(i))}});
    rows.push_back({"depth 17", s, "layout tree depth must be <= 16, got 17"});
  }
  {
    AnchoredLayoutSpec s = one;
    s.tree = split({{1.0f, leaf("a")}});
    rows.push_back({"a split of one", s, "a split must have >= 2 children, one has 1"});
  }
  for (float w : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    AnchoredLayoutSpec s = row_of(2);
    s.tree.children[1].weight = w;
    rows.push_back({"bad weight", s, "layout weights must be finite and positive"});
  }
  {
    AnchoredLayoutSpec s = row_of(2);
    s.slots.push_back(slot("s1"));
    rows.push_back({"a slot name twice", s, "slot \"s1\" is referenced more than once in the tree"});
  }
  {
    AnchoredLayoutSpec s = row_of(2);
    s.slots[1].binding.kind = LayoutBinding::Kind::anchor;
    rows.push_back({"two anchors", s, "exactly one slot must bind Anchor, found 2"});
  }
  {
    AnchoredLayoutSpec s = row_of(2);
    s.slots[0].binding.kind = LayoutBinding::Kind::jiv;
    rows.push_back({"no anchor", s, "exactly one slot must bind Anchor, found 0"});
  }
  {
    AnchoredLayoutSpec s = row_of(2);
    s.tree.children[1].tree.slot = "q\"\\";
    rows.push_back({"unknown slot, quoted", s, "the tree references unknown slot \"q\\\"\\\\\""});
  }
  {
    AnchoredLayoutSpec s = row_of(2);
    s.tree.children[1].tree.slot = "a";
    rows.push_back({"a leaf twice", s, "slot \"a\" is referenced more than once in the tree"});
  }
  {
    AnchoredLayoutSpec s = row_of(2);
    s.slots.push_back(slot("spare"));
    rows.push_back({"a slot never used", s, "slot \"spare\" is defined but never referenced in the tree"});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto v = validate_anchored(r.spec);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), r.error);
  }
}

TEST(TemplateSlots, CountsFitTheTemplate) {
  LayoutSpec spec;
  spec.template_name = TemplateName::Grid2x2;
  spec.slots.assign(4, SlotBinding{});
  EXPECT_TRUE(check_template_slots(spec));
  spec.slots.pop_back();
  EXPECT_EQ(check_template_slots(spec).error(), "template arity: want 4 (variadic=false), got 3");
  spec.template_name = TemplateName::MainLeft;
  EXPECT_TRUE(check_template_slots(spec));
  spec.slots.resize(1);
  EXPECT_EQ(check_template_slots(spec).error(), "template arity: want 2 (variadic=true), got 1");
}

// A spec tree in a short text: a slot's name, or axis letter and children as weight bits.
std::string shape(const LayoutTreeSpec& t) {
  if (t.leaf) return t.slot;
  std::string out = t.axis == Axis::Horizontal ? "H[" : "V[";
  for (std::size_t i = 0; i < t.children.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, &t.children[i].weight, 4);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", bits);
    out += (i ? " " : "") + std::string(hex) + ":" + shape(t.children[i].tree);
  }
  return out + "]";
}

TEST(TemplateTree, ShapesAndArityOfEveryTemplate) {
  struct Case {
    TemplateName name;
    std::vector<std::string> slots;
    std::string want;
  };
  const Case cases[] = {
      {TemplateName::MainLeft, {"a", "b"}, "H[3F000000:a 3F000000:b]"},
      {TemplateName::MainLeft, {"a", "b", "c", "d"}, "H[3F000000:a 3F000000:V[3EAAAAAB:b 3EAAAAAB:c 3EAAAAAA:d]]"},
      {TemplateName::MainTop, {"a", "b", "c"}, "V[3F000000:a 3F000000:H[3F000000:b 3F000000:c]]"},
      {TemplateName::RowThirds, {"a", "b", "c"}, "H[3EAAAAAB:a 3EAAAAAB:b 3EAAAAAA:c]"},
      {TemplateName::ColThirds, {"a", "b", "c"}, "V[3EAAAAAB:a 3EAAAAAB:b 3EAAAAAA:c]"},
      {TemplateName::Grid2x2, {"a", "b", "c", "d"}, "V[3F000000:H[3F000000:a 3F000000:b] 3F000000:H[3F000000:c 3F000000:d]]"},
      {TemplateName::MainLeft, {"a"}, "template arity: want 2 (variadic=true), got 1"},
      {TemplateName::MainTop, {}, "template arity: want 2 (variadic=true), got 0"},
      {TemplateName::Grid2x2, {"a", "b", "c", "d", "e"}, "template arity: want 4 (variadic=false), got 5"},
      {TemplateName::RowThirds, {"a", "b"}, "template arity: want 3 (variadic=false), got 2"},
  };
  for (const Case& c : cases) {
    auto t = template_to_tree(c.name, c.slots);
    EXPECT_EQ(t ? shape(*t) : t.error(), c.want) << c.want;
  }
}

TEST(TemplateTree, LongRunsStillSumToOne) {
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("s" + std::to_string(i));
  auto t = template_to_tree(TemplateName::MainTop, names);
  ASSERT_TRUE(t);
  const auto& row = t->children[1].tree.children;
  ASSERT_EQ(row.size(), 29u);
  float sum = 0;
  for (const auto& c : row) sum += c.weight;
  EXPECT_EQ(sum, 1.0f);
  const std::vector<float> five = equal_shares(5);
  uint32_t last = 0;
  std::memcpy(&last, &five.back(), 4);
  EXPECT_EQ(last, 0x3E4CCCCCu);
}

std::string three_byte_chars(int n) {
  std::string m;
  for (int i = 0; i < n; ++i) m += "\xE2\x82\xAC";
  return m;
}

TEST(LaunchRequest, RulesRefuseInOrderWithTheirWords) {
  AgentLaunchRequest base;
  base.request_id = 1;
  base.cwd = "/work/p";
  base.harness = "claude";
  std::vector<std::string> looked_up;
  auto dirs = [&](std::string_view p) {
    looked_up.emplace_back(p);
    return p == "/work/p";
  };
  auto flags = [](std::string_view f) -> Result<void, std::string> {
    if (f == "--bad") return Err(std::string("flag refused"));
    return {};
  };
  EXPECT_TRUE(check_launch(base, flags, dirs));

  struct Row {
    const char* name;
    std::function<void(AgentLaunchRequest&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {"a refused flag first", [](auto& r) { r.extra_flags = {"--ok", "--bad"}; r.route = "x"; r.model = "m"; }, "flag refused"},
      {"route with model", [](auto& r) { r.route = "x"; r.model = "m"; },
       "a route pin owns the model; send route, model, or provider, never a route beside either"},
      {"route with provider", [](auto& r) { r.route = "x"; r.provider = "p"; },
       "a route pin owns the model; send route, model, or provider, never a route beside either"},
      {"provider without model", [](auto& r) { r.provider = "p"; r.harness = ""; }, "a provider pin requires a model"},
      {"provider with a harness-naming model", [](auto& r) { r.provider = "p"; r.model = "m"; r.model_names_harness = true; },
       "a provider pin cannot omit the selected harness"},
      {"blank harness", [](auto& r) { r.harness = " \t"; r.substrate = "x"; }, "no harness selected"},
      {"unknown substrate", [](auto& r) { r.substrate = "tmux"; r.split = "diag"; }, "unsupported substrate \"tmux\""},
      {"thread substrate", [](auto& r) { r.substrate = "thread"; }, ""},
      {"unknown split", [](auto& r) { r.split = "Up"; r.cwd = "rel"; }, "unsupported split direction \"Up\""},
      {"relative cwd", [](auto& r) { r.cwd = "work/p"; }, "project path \"work/p\" is not absolute"},
      {"missing cwd", [](auto& r) { r.cwd = "/nope"; r.node = "-x"; }, "project path \"/nope\" does not exist"},
      {"node with a hyphen first", [](auto& r) { r.node = "-x"; }, "invalid node id \"-x\""},
      {"node with a space", [](auto& r) { r.node = "a b"; }, "invalid node id \"a b\""},
      {"empty node", [](auto& r) { r.node = ""; }, "invalid node id \"\""},
      {"node with a control character", [](auto& r) { r.node = "a\tb"; }, "invalid node id \"a\tb\""},
      {"plain node", [](auto& r) { r.node = "n-12"; }, ""},
      {"branch with a space", [](auto& r) { r.branch = "my branch"; }, "invalid branch \"my branch\""},
      {"400 three-byte characters", [](auto& r) { r.message = three_byte_chars(400); }, ""},
      {"401 characters", [](auto& r) { r.message = three_byte_chars(400) + "x"; }, "message too long (max 400 chars)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AgentLaunchRequest r = base;
    row.change(r);
    looked_up.clear();
    auto v = check_launch(r, flags, dirs);
    if (row.error.empty()) {
      EXPECT_TRUE(v) << v.error();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), row.error);
    }
  }
  // A relative path is refused before the directory is looked up.
  AgentLaunchRequest rel = base;
  rel.cwd = "p";
  looked_up.clear();
  EXPECT_FALSE(check_launch(rel, flags, dirs));
  EXPECT_TRUE(looked_up.empty());
}

TEST(Placement, CombinationsRefusedWithTheirWords) {
  struct Row {
    const char* name;
    std::function<void(PanePlacement&)> change;
    PlacementUse use;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"default", [](auto&) {}, PlacementUse::pane_run, ""},
      {"fit with tab", [](auto& p) { p.fit = true; p.tab = TabSel{}; }, PlacementUse::pane_run,
       "--fit selects its own tab and cannot be combined with --tab, --at, or --split"},
      {"fit with portal_new", [](auto& p) { p.fit = true; p.portal_new = true; }, PlacementUse::pane_run,
       "--fit selects its own tab and cannot be combined with --tab, --at, or --split"},
      {"fit alone", [](auto& p) { p.fit = true; p.max_panes = 4; }, PlacementUse::pane_run, ""},
      {"here with split on attach", [](auto& p) { p.here = true; p.split = Dir::Left; }, PlacementUse::attach,
       "open-here takes no split or target"},
      {"here with a target on attach", [](auto& p) { p.here = true; p.target.v = PaneTarget::SquadId{3}; },
       PlacementUse::attach, "open-here takes no split or target"},
      {"here alone on attach", [](auto& p) { p.here = true; }, PlacementUse::attach, ""},
      {"here through a portal", [](auto& p) { p.here = true; p.portal = 2; }, PlacementUse::attach,
       "a portal takes no split, target, or anchor"},
      {"here on a thread pane", [](auto& p) { p.here = true; }, PlacementUse::thread_pane,
       "a portal takes no split, target, or anchor"},
      {"exact with a new tab", [](auto& p) { p.at = 4; p.fallback = PlacementFallback::Refuse; p.tab = TabSel{TabSel::Kind::New, 0, {}}; },
       PlacementUse::pane_run, "exact placement cannot combine --at with a new-tab selector"},
      {"anchor with fallback and a new tab", [](auto& p) { p.at = 4; p.tab = TabSel{TabSel::Kind::New, 0, {}}; },
       PlacementUse::pane_run, ""},
      {"blank workspace name", [](auto& p) { p.target.v = PaneTarget::SquadName{"  "}; }, PlacementUse::pane_run,
       "workspace name cannot be blank"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PanePlacement p;
    row.change(p);
    auto v = check_placement(p, row.use);
    if (row.error.empty()) {
      EXPECT_TRUE(v) << v.error();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), row.error);
    }
  }
}

TEST(Placement, TabsSeatsAndCaps) {
  const std::vector<TabRef> tabs = {{10, "main"}, {11, std::nullopt}, {12, "main"}};
  EXPECT_EQ(resolve_tab(TabSel{TabSel::Kind::Index, 0, {}}, tabs, 0).error(), "tab ordinal starts at 1");
  EXPECT_EQ(*resolve_tab(TabSel{TabSel::Kind::Index, 2, {}}, tabs, 0), 1u);
  EXPECT_EQ(resolve_tab(TabSel{TabSel::Kind::Index, 4, {}}, tabs, 0).error(), "no tab at ordinal 4");
  EXPECT_EQ(*resolve_tab(TabSel{TabSel::Kind::Id, 12, {}}, tabs, 0), 2u);
  EXPECT_EQ(resolve_tab(TabSel{TabSel::Kind::Id, 9, {}}, tabs, 0).error(), "no tab with id 9");
  EXPECT_EQ(resolve_tab(TabSel{TabSel::Kind::Name, 0, "main"}, tabs, 0).error(), "ambiguous tab name: main");
  EXPECT_EQ(resolve_tab(TabSel{TabSel::Kind::Name, 0, "x"}, tabs, 0).error(), "no tab named x");
  EXPECT_EQ(*resolve_tab(TabSel{}, tabs, 2), 2u);
  EXPECT_EQ(resolve_tab(TabSel{TabSel::Kind::New, 0, {}}, tabs, 0).error(),
            "cannot select the 'new' tab of an existing set");

  std::vector<uint8_t> live = {0, 1, 3};
  EXPECT_EQ(*free_portal_seat(live), 2);
  live.clear();
  for (int i = 0; i < 256; ++i) live.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(free_portal_seat(live).error(), "all 256 portal indices are live; close one first");

  PanePlacement p;
  EXPECT_TRUE(check_tab_cap(p, 100));
  p.max_panes = 3;
  EXPECT_TRUE(check_tab_cap(p, 2));
  EXPECT_EQ(check_tab_cap(p, 3).error(),
            "placement refused: target tab has 3 panes and the cap is 3. Use --workspace <name> to place this worker elsewhere");
  EXPECT_EQ(no_room_refusal(p), "placement cannot fit: a resulting pane would be below the minimum size");
  p.at = 1;
  p.fallback = PlacementFallback::Refuse;
  EXPECT_EQ(check_tab_cap(p, 5).error().rfind("exact placement refused: target tab has 5 panes", 0), 0u);
  EXPECT_EQ(no_room_refusal(p), "exact placement cannot fit: a resulting pane would be below the minimum size");
}

}  // namespace
}  // namespace jiv::proto

namespace jiv::proto {
namespace {

TEST(LaunchRequest, ServerVersionGatesPinsFlagsAndWorktrees) {
  AgentLaunchRequest r;
  EXPECT_TRUE(check_launch_support(r, 80));
  r.extra_flags = {"--x"};
  EXPECT_EQ(check_launch_support(r, 90).error(),
            "the connected mux server does not support provider pins or extra launch flags; reconnect to a server "
            "running current jiv");
  EXPECT_TRUE(check_launch_support(r, 91));
  r.worktree = true;
  EXPECT_EQ(check_launch_support(r, 94).error(),
            "the connected mux server does not support worktree launches; reconnect to a server running current jiv");
  EXPECT_TRUE(check_launch_support(r, 95));
}

TEST(LaunchRequest, SpawnArgumentsInTheirOrder) {
  AgentLaunchRequest r;
  r.harness = "claude";
  r.substrate = "pane";
  r.force = true;
  r.model = "opus";
  r.placement = "new";
  r.portal = 3;
  r.split = "right";
  r.extra_flags = {"--a", "b c"};
  r.cwd = "/p";
  r.node = "n1";
  EXPECT_EQ(spawn_arguments(r, "main"),
            (std::vector<std::string>{"--harness", "claude", "--cwd", "/p", "--node", "n1", "--substrate", "pane",
                                      "--mux-session", "main", "--no-wait",
                                      "--force", "--model", "opus", "--tab", "new", "--portal", "3", "--split", "right",
                                      "--a", "b c", "--prompt-file", "-"}));
  AgentLaunchRequest t;
  t.harness = "codex";
  t.substrate = "thread";
  t.model_names_harness = true;
  t.route = "r1";
  t.cwd = "/q";
  EXPECT_EQ(spawn_arguments(t, "main"), (std::vector<std::string>{"--cwd", "/q", "--substrate", "thread", "--no-wait",
                                                                   "--route", "r1", "--prompt-file", "-"}));
  t.substrate.clear();  // no substrate: the spawn's own default
  EXPECT_EQ(spawn_arguments(t, "main"),
            (std::vector<std::string>{"--cwd", "/q", "--no-wait", "--route", "r1", "--prompt-file", "-"}));
  t.provider = "p";  // a provider keeps the harness flag
  EXPECT_EQ(spawn_arguments(t, "main").front(), "--harness");
}

TEST(AnchoredSpec, GraftSharesDivideByTheSum) {
  std::vector<LayoutTreeChild> children(2);
  children[0].weight = 1.0f;
  children[1].weight = 0.5f;
  auto shares = graft_shares(children);
  EXPECT_FLOAT_EQ(shares[0], 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(shares[1], 1.0f / 3.0f);
  children[0].weight = 0.0f;
  children[1].weight = -1.0f;
  shares = graft_shares(children);
  EXPECT_FLOAT_EQ(shares[0], 0.5f);
  EXPECT_FLOAT_EQ(shares[1], 0.5f);
}

}  // namespace
}  // namespace jiv::proto
