/*
 * Pins the default chord table, the reading and labelling of single keys, and how a configured
 * prefix and rebind list resolve into a keymap plus warnings. Most cases build a local Keymap or
 * read the defaults, so they do not depend on one another. The last test installs into the
 * process-wide map and reads it back through the lookups, the hint and the meta rows. It expects
 * to start before any install and puts a default map back at its end.
 */
#include "mux/input/keys.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "mux/input/scanner.h"

namespace jiv::keys {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(KeyTable, DefaultsAreDistinctAndFirstAndLastRowsHold) {
  const auto all = default_bindings();
  // An ASSERT rather than an EXPECT, since front(), back() and all[2] below need a table that has
  // those rows.
  ASSERT_EQ(all.size(), 58u);
  EXPECT_EQ(all.front().action, "split-right");
  EXPECT_EQ(all.front().key, '%');
  EXPECT_EQ(all.back().action, "detach");
  EXPECT_EQ(all.back().key, 'd');
  EXPECT_EQ(all.back().event.kind, EventKind::Detach);
  // Key 0 marks an action with no default chord. Its label is a one-character string holding the
  // NUL byte, not an empty string, so the length is spelled out.
  EXPECT_EQ(all[2].key, 0);
  EXPECT_EQ(all[2].label, std::string(1, '\0'));
  std::set<uint8_t> seen;
  for (const auto& b : all) {
    // Rows without a chord share key 0 and would fail the uniqueness check.
    if (b.key == 0) continue;
    EXPECT_TRUE(seen.insert(b.key).second) << b.action;
    // Digits 1-9 select tabs and byte 2 is the default prefix, so neither can carry an action.
    EXPECT_FALSE(b.key >= '0' && b.key <= '9') << b.action;
    EXPECT_NE(b.key, 2) << b.action;
  }
}

// The keys list says which edge of the focused pane a resize moves and which
// way the pane changes, as the tree's resize does it.
TEST(KeyTable, ResizeRowsSayWhichEdgeMoves) {
  const std::map<std::string, std::pair<proto::Dir, std::string>> want = {
      {"resize-left", {proto::Dir::Left, "shrinks from the left edge"}},
      {"resize-down", {proto::Dir::Down, "grows at the bottom edge"}},
      {"resize-up", {proto::Dir::Up, "shrinks from the top edge"}},
      {"resize-right", {proto::Dir::Right, "grows at the right edge"}},
  };
  // Counts the rows that matched. Without the final comparison, a renamed action would be skipped
  // by the lookup and the test would pass having checked nothing.
  size_t seen = 0;
  for (const auto& b : default_bindings()) {
    const auto it = want.find(std::string(b.action));
    if (it == want.end()) continue;
    ++seen;
    EXPECT_NE(b.description.find(it->second.second), std::string::npos) << b.action << ": " << b.description;
    ASSERT_TRUE(is_resize(b.event)) << b.action;
    EXPECT_EQ(b.event.command.fields.at(0), proto::Value(it->second.first)) << b.action;
  }
  EXPECT_EQ(seen, want.size());
}

// Menu lookups match the action name by exact case, while resolve_keymap accepts "Split-Up" for
// split-up.
TEST(KeyTable, MenuAcceleratorsAreExact) {
  EXPECT_EQ(menu_binding_for("new-tab")->key, 'n');
  EXPECT_FALSE(menu_binding_for("New-Tab"));
  EXPECT_EQ(menu_key_for("close-tab"), "x");
  EXPECT_FALSE(menu_key_for("nope"));
}

TEST(KeyMap, ParseKeyTable) {
  // A ctrl chord maps a letter to its place in the alphabet, so b gives 2 and Z gives 26, whatever
  // the case. A bare key keeps its case: H is 72 and h is 104. Outer blanks are dropped around
  // "^B", while a lone blank, ctrl with a digit, a key name and a two-byte UTF-8 character give no
  // key.
  const std::vector<std::pair<std::string, std::optional<uint8_t>>> cases = {
      {"ctrl+b", 2}, {"Ctrl-B", 2}, {"c-b", 2},           {"^b", 2},           {"  ^B  ", 2},      {"H", 72},
      {"h", 104},    {"~", 126},    {"ctrl+", std::nullopt}, {"ctrl+bb", std::nullopt}, {"ctrl+1", std::nullopt},
      {"c-", std::nullopt}, {"enter", std::nullopt}, {" ", std::nullopt}, {"\xc3\xa9", std::nullopt},
      {"", std::nullopt}, {"^1", std::nullopt}, {"C-Z", 26},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_key(text), want) << '"' << text << '"';
}

TEST(KeyMap, LabelsOfCtrlAndPrintableBytes) {
  EXPECT_EQ(key_label(2), "ctrl+b");
  EXPECT_EQ(key_label(26), "ctrl+z");
  EXPECT_EQ(key_label('%'), "%");
  // A byte above ASCII is labelled as the code point of the same number in UTF-8, so 0xE9 becomes
  // two bytes. parse_key refuses that same text, so such a label does not read back.
  EXPECT_EQ(key_label(0xE9), "\xc3\xa9");
}

// One resolve_keymap call with the exact warnings it gives, in order, and the prefix the map holds
// afterwards.
struct WarnCase {
  std::optional<std::string> prefix;
  Pairs pairs;
  std::vector<std::string> warnings;
  uint8_t want_prefix;
};

TEST(KeyMap, ResolveWarningsTable) {
  // A refused prefix leaves ctrl+b, byte 2, in force. The two "c" rows show that rebinds count
  // before the prefix is judged: c is refused while new-tab holds it and accepted once new-tab
  // moves to t. A blank prefix counts as unset and gives no warning.
  const std::vector<WarnCase> cases = {
      {"ctrl+a", {}, {}, 1},
      {"5", {}, {"config.mux.prefix: 1-9 select tabs and cannot be the prefix; keeping ctrl+b"}, 2},
      {"f1", {}, {"config.mux.prefix: cannot read \"f1\" as a key; keeping ctrl+b"}, 2},
      {"c",
       {},
       {"config.mux.prefix: c is already new-tab; rebind that action first, or the prefix shadows it. Keeping ctrl+b"},
       2},
      {"c", {{"new-tab", "t"}}, {}, 'c'},
      {std::nullopt, {{"focus-left", "j"}}, {"config.mux.keys.focus-left: j would also be focus-down"}, 2},
      {std::nullopt, {{"detach", "ctrl+b"}}, {"config.mux.keys.detach: ctrl+b is the prefix, so the chord would never fire"}, 2},
      {std::nullopt, {{"no-such", "x"}}, {"config.mux.keys.no-such: no such action (see `prefix+?` for the list)"}, 2},
      {std::nullopt, {{"split-up", "5"}}, {"config.mux.keys.split-up: 1-9 select tabs and cannot be rebound"}, 2},
      {std::nullopt, {{"split-up", " enter"}}, {"config.mux.keys.split-up: cannot read \" enter\" as a key"}, 2},
      {"  ", {}, {}, 2},
  };
  for (const auto& c : cases) {
    auto [map, warnings] = resolve_keymap(c.prefix, c.pairs);
    EXPECT_EQ(warnings, c.warnings) << c.prefix.value_or("-");
    EXPECT_EQ(map.prefix, c.want_prefix) << c.prefix.value_or("-");
  }
}

TEST(KeyMap, RebindsNormaliseAndTheLastPairWins) {
  auto [map, warnings] = resolve_keymap(std::nullopt, {{"Split-Up", "U"}, {"new-tab", "t"}, {"new-tab", "G"}});
  EXPECT_TRUE(warnings.empty());
  // Three pairs leave two entries, because the second new-tab pair replaces the first instead of
  // adding a row.
  ASSERT_EQ(map.keys.size(), 2u);
  EXPECT_EQ(map.keys[0], (std::pair<std::string, uint8_t>{"split-up", 'U'}));
  EXPECT_EQ(map.keys[1], (std::pair<std::string, uint8_t>{"new-tab", 'G'}));
  const auto eff = bindings_for(map);
  // The 58 table rows less split-left, which still has no key; split-up is counted because it now
  // has U. It also keeps its table position, index 2.
  EXPECT_EQ(eff.size(), 57u) << "split-left stays out until rebound";
  EXPECT_EQ(eff[2].action, "split-up");
  EXPECT_EQ(eff[2].label, "U");
  EXPECT_EQ(chord_for(map, 'G')->command.variant, proto::CommandVariant::NewTab);
  EXPECT_FALSE(chord_for(map, 'c')) << "the old chord of a rebound action is free";
}

TEST(KeyMap, ChordLookups) {
  Keymap def;
  // The prefix pressed twice sends the prefix byte itself on as input.
  EXPECT_EQ(chord_for(def, 2), Event::input("\x02"));
  EXPECT_EQ(chord_for(def, '7')->tab, 7u);
  EXPECT_EQ(chord_for(def, '7')->kind, EventKind::SelectTab);
  EXPECT_FALSE(chord_for(def, '0'));
  EXPECT_FALSE(chord_for(def, 'Q'));
  EXPECT_EQ(chord_for(def, 'H')->command,
            (proto::Command{proto::CommandVariant::ResizeDir, {proto::Value(proto::Dir::Left)}}));
  EXPECT_EQ(chord_for(def, '<')->step, -1);
}

TEST(KeyMap, SelectTabDigits) {
  // Zero stands for the text "0" as well as for text that gives no number: the empty string, or a
  // value past the 32-bit limit of 4294967295.
  EXPECT_EQ(select_tab_event("12").tab, 12u);
  EXPECT_EQ(select_tab_event("0").tab, 0u);
  EXPECT_EQ(select_tab_event("+4").tab, 4u);
  EXPECT_EQ(select_tab_event("99999999999").tab, 0u);
  EXPECT_EQ(select_tab_event("").tab, 0u);
  EXPECT_EQ(select_tab_event("4294967295").tab, 4294967295u);
}

TEST(KeyMap, SummaryOfWarnings) {
  EXPECT_FALSE(warning_summary({}));
  EXPECT_EQ(warning_summary({"a"}), "a");
  // The first warning is shown and the rest are counted, so three warnings give "+2".
  EXPECT_EQ(warning_summary({"a", "b", "c"}), "a (+2 more)");
}

// The process-wide map: the first install wins, a reinstall replaces it, and
// the hint, meta rows and prefix follow at once. One test, as the map is global.
TEST(KeyMap, InstalledMapDrivesLookupsHintAndMetaRows) {
  // These three checks describe the map before any install. As the first install wins, an earlier
  // one in the same process would make the ctrl+a checks below fail.
  EXPECT_EQ(prefix(), 2);
  EXPECT_EQ(prefix_hint(), " esc cancel · w workspaces · i new agent · f find · ? all keys ");
  EXPECT_EQ(meta_rows().size(), 25u);
  install(resolve_keymap("ctrl+a", {{"split-up", "U"}, {"split-left", "Z"}, {"find", "G"}}).first);
  install(Keymap{});
  EXPECT_EQ(prefix(), 1) << "a second install leaves the first";
  EXPECT_EQ(prefix_display(), "ctrl+a");
  const auto rows = meta_rows();
  // Two fewer than the 25 above: split-up and split-left each had a "no default chord" row, and
  // both now have a key.
  ASSERT_EQ(rows.size(), 23u);
  EXPECT_EQ(rows[0].key, "ctrl+a <n>");
  EXPECT_EQ(rows[1].key, "ctrl+a ctrl+a");
  EXPECT_EQ(rows[1].description, "literal ctrl+a");
  EXPECT_EQ(prefix_hint(), " esc cancel · w workspaces · i new agent · G find · ? all keys ");
  EXPECT_EQ(resolve_chord(1), Event::input("\x01"));
  // With ctrl+a as the prefix, byte 2 is an ordinary key that no action is bound to.
  EXPECT_EQ(resolve_chord(2), std::nullopt);
  reinstall(Keymap{});
  EXPECT_EQ(prefix(), 2);
  EXPECT_EQ(key_for("split-up"), std::nullopt);
  EXPECT_EQ(meta_rows().back().description, "split left (no default chord; rebind via config.mux.keys.split-left)");
}

}  // namespace
}  // namespace jiv::keys
