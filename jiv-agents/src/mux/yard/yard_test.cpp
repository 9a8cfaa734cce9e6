/*
 * Checks the yard from payload text to composed screen. Parsing runs on literal JSON, fetching on
 * small shell scripts and on the built `jiv` with a fake front end, the overlay's lines on
 * hand-made crowds, and painting on a two-pane view. Scripts, pid file and canned answers are
 * written under the test tree, and the environment scopes set what the children inherit. Helpers
 * strip the padding from lines and turn a frame into searchable rows, so text and width are
 * checked apart. The painting test takes one view from closed through pending and failed to
 * loaded, and its steps build on the state left before them.
 */
#include "mux/yard/yard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cerrno>
#include <csignal>
#include <string>

#include "base/testkit/test_env.h"
#include "base/text/text.h"
#include "mux/view/testing/chrome_screen.h"
#include "mux/view/view.h"
#include "mux/view/width.h"

namespace fs = std::filesystem;
using namespace jiv;
using namespace jiv::yard_overlay;

namespace {

// An empty result has to stay distinct from a refusal: the optional is set and the vector inside
// it is empty. A payload without the `citizens` member counts as empty too.
TEST(YardParse, EmptyPayloadsAreUsableAndHoldNoCitizens) {
  for (const char* text : {"{}", R"({"citizens":[]})", R"({"other":1,"citizens":[]})"}) {
    const auto got = parse(text);
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(got->empty()) << text;
  }
}

// Only `id` and `name` are given. The unknown `extra` member has to be passed over rather than
// refuse the citizen.
TEST(YardParse, AMinimalCitizenTakesEveryDefault) {
  const auto got = parse(R"({"citizens":[{"id":"c1","name":"ada","extra":[1]}]})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  const auto& c = (*got)[0];
  EXPECT_EQ(c.id, "c1");
  EXPECT_EQ(c.name, "ada");
  EXPECT_EQ(c.harness, std::nullopt);
  EXPECT_EQ(c.species, 0u);
  EXPECT_EQ(c.rarity, "");
  EXPECT_EQ(c.role_level, 0u);
  EXPECT_FALSE(c.first_sighting);
}

// Species 17 equals `kLastSpecies`, so this pins the upper bound as accepted; the next test
// refuses 18. An explicit null harness reads the same as one left out.
TEST(YardParse, AFullCitizenKeepsEveryFieldInPayloadOrder) {
  const auto got = parse(
      R"({"citizens":[{"id":"a","name":"Ada","harness":"codex","species":17,"rarity":"rare","role_level":4,)"
      R"("first_sighting":true},{"id":"b","name":"bo","harness":null}]})");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].harness, "codex");
  EXPECT_EQ((*got)[0].species, 17u);
  EXPECT_EQ((*got)[0].rarity, "rare");
  EXPECT_EQ((*got)[0].role_level, 4u);
  EXPECT_TRUE((*got)[0].first_sighting);
  EXPECT_EQ((*got)[1].name, "bo");
  EXPECT_EQ((*got)[1].harness, std::nullopt);
}

// The first two payloads put a good citizen before the bad one, so a parser that returned what it
// had so far would fail here. 4294967296 is 2^32, one more than 32 bits hold, and must be refused
// rather than wrap to 0. Repeated keys are refused at both levels, as is text after the closing
// brace.
TEST(YardParse, OneBadCitizenRefusesTheWholePayload) {
  for (const char* text : {
           R"({"citizens":[{"id":"a","name":"ok"},{"id":"b","name":"x","species":18}]})",
           R"({"citizens":[{"id":"a","name":"ok"},{"id":"b"}]})",
           R"({"citizens":[{"name":"no id"}]})",
           R"({"citizens":[{"id":"a","name":"x","species":-1}]})",
           R"({"citizens":[{"id":"a","name":"x","species":"3"}]})",
           R"({"citizens":[{"id":"a","name":"x","role_level":4294967296}]})",
           R"({"citizens":[{"id":"a","name":"x","first_sighting":1}]})",
           R"({"citizens":[{"id":"a","name":"x","harness":5}]})",
           R"({"citizens":[{"id":"a","name":"x","name":"y"}]})",
           R"({"citizens":[],"citizens":[]})",
           R"({"citizens":{}})",
           R"({"citizens":[1]})",
           R"([])",
           "not json",
           R"({"citizens":[]} trailing)",
       })
    EXPECT_FALSE(parse(text)) << text;
}

// Writes a shell script a fetch can run in place of the umbrella program and returns its path. The
// permissions are set after writing because the fetch executes the file directly, which needs the
// execute bit.
fs::path yard_stand_in(const std::string& name, const std::string& body) {
  const fs::path program = jiv::testing::tree() / "yard-fetch" / name;
  jiv::testing::write_file(program, "#!/bin/sh\n" + body);
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

TEST(YardFetch, OnlyACleanExitInTimeGivesCitizens) {
  const std::string payload = R"({"citizens":[{"id":"a","name":"ada","species":3}]})";
  // The script exits 3 unless its arguments are exactly `agents yard --json`, so a successful
  // fetch also proves the command line. The noise goes to stderr and must not end up in the
  // payload.
  const auto good = yard_stand_in(
      "good", "[ \"$*\" = 'agents yard --json' ] || exit 3\necho noise >&2\nprintf '%s' '" + payload + "'\n");
  const auto got = fetch(good.string(), std::chrono::seconds(30));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].species, 3u);
  // The output is the same good payload as above, so the exit status alone can be the reason for
  // the refusal.
  const auto failing = yard_stand_in("failing", "printf '%s' '" + payload + "'\nexit 1\n");
  EXPECT_FALSE(fetch(failing.string(), std::chrono::seconds(30)));
  EXPECT_FALSE(fetch((jiv::testing::tree() / "yard-fetch" / "absent").string(), std::chrono::seconds(30)));
  // A good payload behind more blank bytes than the cap is refused: only the cap stops it.
  const auto padded =
      yard_stand_in("padded", "head -c 9437184 /dev/zero | tr '\\0' ' '\nprintf '%s' '" + payload + "'\n");
  // 9437184 bytes are 9 MiB against a cap of 8 MiB (8388608). The long bound keeps the time limit
  // from being what ends the child.
  EXPECT_FALSE(fetch(padded.string(), std::chrono::seconds(60)));
}

TEST(YardFetch, WithNoFrontEndTheFetchGivesNone) {
  // This system answers no `agents yard` itself: without jiv-py the verb is refused.
  jiv::testing::EnvScope env({{"JIV_PY", std::nullopt}, {"CI", std::nullopt}, {"PATH", "/usr/bin:/bin"}});
  // With `JIV_PY` unset and only the system directories on the path, a front end installed
  // elsewhere on the machine cannot answer in its place.
  EXPECT_FALSE(fetch(jiv::testing::bin("jiv").string(), std::chrono::seconds(30)));
}

// The fake front end answers with the file under `JIV_FAKE_DIR`, so rewriting that file before a
// fetch changes the answer while the environment stays the same.
TEST(YardFetch, TheBuiltJivHandsTheVerbToTheFrontEnd) {
  const fs::path fake = jiv::testing::tree() / "yard-front-end";
  jiv::testing::EnvScope env({{"JIV_PY", jiv::testing::fake_bin("jiv-py").string()},
                              {"JIV_FAKE_DIR", fake.string()},
                              {"CI", std::nullopt}});
  const std::string jiv = jiv::testing::bin("jiv").string();
  struct Case {
    const char* what;
    std::string payload;
    // None stands for a refused payload, which differs from a count of 0.
    std::optional<std::size_t> citizens;
  };
  const Case cases[] = {
      {"an ibex", R"({"citizens":[{"id":"c1","name":"ada","species":17,"first_sighting":true}]})", 1},
      {"species 18 refuses all", R"({"citizens":[{"id":"c1","name":"ada"},{"id":"c2","name":"bo","species":18}]})",
       std::nullopt},
      {"a citizen without a name", R"({"citizens":[{"id":"c1"}]})", std::nullopt},
      {"nothing printed", "", std::nullopt},
  };
  for (const Case& c : cases) {
    jiv::testing::write_file(fake / "answers" / "yard.json", c.payload);
    const auto got = fetch(jiv, std::chrono::seconds(30));
    EXPECT_EQ(got ? std::optional<std::size_t>(got->size()) : std::nullopt, c.citizens) << c.what;
    if (got && !got->empty()) {
      EXPECT_EQ(got->front().species, 17u) << c.what;
    }
  }
  // The front end answering past the bound gives none.
  jiv::testing::write_file(fake / "answers" / "yard.json", R"({"citizens":[]})");
  // The payload first succeeds under a long bound, so the refusal below can only come from the
  // delay.
  EXPECT_TRUE(fetch(jiv, std::chrono::seconds(30)));
  jiv::testing::EnvScope slow("FAKE_JIV_PY_DELAY_MS", "4000");
  // The default bound of 1500 ms runs out well before the 4000 ms the front end now waits.
  EXPECT_FALSE(fetch(jiv));
}

TEST(YardFetch, AChildPastTheBoundIsKilledAndGivesNone) {
  const fs::path pid_file = jiv::testing::tree() / "yard-fetch" / "slow.pid";
  // `exec` replaces the shell with `sleep` under the same pid, so the number written to the file
  // is that of the process the fetch has to kill.
  const auto slow = yard_stand_in("slow", "echo $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  EXPECT_FALSE(fetch(slow.string()));
  const pid_t pid = static_cast<pid_t>(std::stol(jiv::testing::read_file(pid_file)));
  // Signal 0 delivers nothing and only asks whether the process exists. ESRCH shows that the child
  // was reaped as well as killed, since a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

using client::sprites::CrowdEntry;
using client::sprites::Eye;

// The last member is the team size; 0 keeps the crown and the team text out of the lines.
std::vector<CrowdEntry> yard_crowd(std::size_t n) {
  std::vector<CrowdEntry> crowd;
  for (std::size_t i = 0; i < n; ++i) crowd.push_back({"agent" + std::to_string(i), Eye::Star, 0});
  return crowd;
}

// Counts screen columns, not bytes: a glyph such as the selection arrow takes three bytes but one
// column.
void expect_yard_width(const std::vector<std::string>& lines) {
  for (const auto& line : lines) EXPECT_EQ(chrome::str_cols(line), kOverlayColumns) << line;
}

std::string yard_trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The indent takes 3 of the 48 columns and leaves 45 for eyes, so 100 agents give rows of 45, 45
// and 10. After the title, those three rows and a blank line, the selected agent stands at index
// 5.
TEST(YardOverlay, ACrowdOfAHundredFillsRunsOf45) {
  const auto lines = overlay_lines(yard_crowd(100), 500, nullptr, 0, Identity::loaded);
  ASSERT_GE(lines.size(), 7u);
  EXPECT_EQ(yard_trimmed(lines[0]), " the yard \u00b7 n/N pick \u00b7 q close");
  auto run = [](std::size_t n) {
    std::string s = "   ";
    for (std::size_t i = 0; i < n; ++i) s += "\u2726";
    return s;
  };
  EXPECT_EQ(yard_trimmed(lines[1]), run(45));
  EXPECT_EQ(yard_trimmed(lines[2]), run(45));
  EXPECT_EQ(yard_trimmed(lines[3]), run(10));
  EXPECT_EQ(yard_trimmed(lines[4]), "");
  // Past the end the last agent is the selected one; its reason is cut at the width.
  EXPECT_EQ(lines[5], " \u25b8 agent99 \u00b7 no yard identity (not a registry ci");
  EXPECT_EQ(yard_trimmed(lines.back()), "   100 citizens");
  expect_yard_width(lines);
}

TEST(YardOverlay, EachStateWithoutACitizenSaysWhy) {
  const auto crowd = yard_crowd(1);
  const struct {
    Identity identity;
    const char* reason;
    const char* footer;
  } cases[] = {
      {Identity::pending, "identity fold pending", "   folding identities..."},
      {Identity::unavailable, "identity fold unavailable", "   identity fold unavailable - readings only"},
  };
  for (const auto& c : cases) {
    const auto lines = overlay_lines(crowd, 0, nullptr, 1, c.identity);
    // Title, one row of eyes, a blank line, the selected agent and the footer make five; without a
    // citizen there is no creature.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(yard_trimmed(lines[3]), std::string(" \u25b8 agent0 \u00b7 ") + c.reason);
    EXPECT_EQ(yard_trimmed(lines[4]), c.footer);
    expect_yard_width(lines);
  }
  const auto empty = overlay_lines({}, 0, nullptr, 0, Identity::loaded);
  // An empty crowd has nobody to select, so the selected line and the blank one before it fall
  // away.
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(yard_trimmed(empty[1]), "   the yard is empty - nothing was dispatched");
  EXPECT_EQ(yard_trimmed(empty[2]), "   0 citizens");
}

// A running fetch outranks both a failure and held citizens, and a failure outranks held citizens.
// Loaded is reached only when neither flag is set.
TEST(YardOverlay, TheIdentityStateFollowsTheFetchInFlightThenItsAnswer) {
  const struct {
    const char* what;
    bool in_flight, failed, held;
    Identity want;
  } cases[] = {
      {"before any answer", false, false, false, Identity::pending},
      {"a fetch runs", true, false, false, Identity::pending},
      {"a fetch runs over held citizens", true, false, true, Identity::pending},
      {"a fetch runs after a failure", true, true, true, Identity::pending},
      {"the fetch failed", false, true, true, Identity::unavailable},
      {"citizens held", false, false, true, Identity::loaded},
  };
  for (const auto& c : cases) {
    client::YardState y;
    y.in_flight = c.in_flight;
    y.failed = c.failed;
    // An empty list is enough here: the state depends on an answer being held, not on how many
    // citizens it names.
    if (c.held) y.items.emplace();
    EXPECT_EQ(identity_of(y), c.want) << c.what;
  }
}

TEST(YardOverlay, ALeadShowsItsTeamCrownAndCreature) {
  std::vector<CrowdEntry> crowd{{"ada", Eye::Ring, 3}};
  YardItem ibex{"c", "ada", "codex", 17, "", 0, true};
  const auto lines = overlay_lines(crowd, 0, &ibex, 2, Identity::loaded);
  // The 3 covers title, eye row and blank line; then come the selected agent, the crown, the
  // creature's lines and the footer.
  ASSERT_EQ(lines.size(), 3u + 1 + 1 + client::sprites::kLines + 1);
  EXPECT_EQ(yard_trimmed(lines[3]), " \u25b8 ada \u00b7 ibex \u00b7 codex \u00b7 team 3 \u00b7 NEW");
  EXPECT_EQ(yard_trimmed(lines[4]), "     \\^^^/");
  const auto frame = client::sprites::render_frame(17, 2, Eye::Ring);
  for (unsigned i = 0; i < client::sprites::kLines; ++i)
    EXPECT_EQ(lines[5 + i], chrome::pad_to(chrome::clip("  " + frame[i], kOverlayColumns), kOverlayColumns));
  expect_yard_width(lines);
  // Without a team there is no crown, and a name wider than the line is cut.
  std::vector<CrowdEntry> wide{{std::string(80, 'w'), Eye::Dot, 0}};
  YardItem cat{"c", std::string(80, 'w'), std::nullopt, 0, "", 0, false};
  const auto cut = overlay_lines(wide, 0, &cat, 0, Identity::loaded);
  ASSERT_EQ(cut.size(), 3u + 1 + client::sprites::kLines + 1);
  // The lead-in takes three columns, so 45 of the 80 letters fit and the species text falls past
  // the cut.
  EXPECT_EQ(cut[3], " \u25b8 " + std::string(45, 'w'));
  expect_yard_width(cut);
}

// The composed screen's text, one string per row.
std::vector<std::string> yard_screen_rows(const proto::Frame& g) {
  std::vector<std::string> rows;
  for (std::size_t r = 0; r < g.rows; ++r) {
    std::string out;
    for (std::size_t c = 0; c < g.cols; ++c) {
      const proto::Cell& cell = g.cells[r * g.cols + c];
      // A wide character fills two cells, the second being a spacer. Skipping the spacer keeps the
      // row's text free of gaps that would defeat a search.
      if (!(cell.flags & proto::cell_flags::wide_spacer)) text::append_utf8(out, cell.c);
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

// Looks within single rows, so text broken over two rows is not found.
bool yard_screen_shows(const std::vector<std::string>& rows, const std::string& text) {
  for (const auto& r : rows)
    if (r.find(text) != std::string::npos) return true;
  return false;
}

TEST(YardPainting, TheOpenYardIsFramedOverThePanesWithTheSelectedCitizen) {
  using client::chrome_screen::squad_agent;
  // Has to come before the first composition, and also gives the closed check below its meaning:
  // the painter is in place and still draws nothing.
  install_painter();
  auto lead = squad_agent("ada", 1);
  lead.role_level = 3;
  lead.badge = proto::AgentBadge::working;
  client::View v = client::chrome_screen::two_pane_screen({squad_agent("bob", 2), lead});
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(yard_screen_shows(yard_screen_rows(v.compose_at(t0)), "the yard")) << "closed, nothing is painted";

  client::open_yard(v, t0);
  v.yard.selection = 7;  // past the end: the last agent
  auto rows = yard_screen_rows(v.compose_at(t0));
  EXPECT_TRUE(yard_screen_shows(rows, "the yard \u00b7 n/N pick \u00b7 q close"));
  EXPECT_TRUE(yard_screen_shows(rows, "\u2502n/N pick \u00b7 q close")) << "the frame's footer";
  EXPECT_TRUE(yard_screen_shows(rows, "   \u25c9\u00b7")) << "bob has no badge, ada works";
  EXPECT_TRUE(yard_screen_shows(rows, "\u25b8 ada \u00b7 identity fold pending"));
  EXPECT_TRUE(yard_screen_shows(rows, "folding identities..."));

  // Handing in no citizens stands for a failed fetch, after which the panel says so instead of
  // showing pending.
  ASSERT_TRUE(client::apply_yard(v, v.yard.generation, std::nullopt, t0));
  rows = yard_screen_rows(v.compose_at(t0));
  EXPECT_TRUE(yard_screen_shows(rows, "\u25b8 ada \u00b7 identity fold unavailable"));
  EXPECT_TRUE(yard_screen_shows(rows, "identity fold unavailable - readings only"));

  // Only the citizen named exactly as the selected agent draws it.
  const std::vector<YardItem> citizens{{"c0", "Ada", {}, 3, "", 0, false}, {"c1", "ada", "codex", 17, "", 0, true}};
  // A good answer replaces the failure left by the step above.
  ASSERT_TRUE(client::apply_yard(v, v.yard.generation, citizens, t0));
  const auto later = t0 + std::chrono::milliseconds(1700);
  rows = yard_screen_rows(v.compose_at(later));
  EXPECT_TRUE(yard_screen_shows(rows, "\u25b8 ada \u00b7 ibex \u00b7 codex \u00b7 team 3 \u00b7 NEW"));
  EXPECT_TRUE(yard_screen_shows(rows, "\\^^^/"));
  for (const auto& line : client::sprites::render_frame(17, 2, Eye::Dot)) {
    std::string shown = line;
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    // An empty text would be found in every row, so the creature's blank lines prove nothing and
    // are skipped.
    if (!shown.empty()) {
      EXPECT_TRUE(yard_screen_shows(rows, shown)) << "pose 2 at 1.7 s: " << line;
    }
  }
  EXPECT_TRUE(yard_screen_shows(rows, "2 citizens"));

  v.yard.selection = 0;
  rows = yard_screen_rows(v.compose_at(later));
  // `bob` is four letters shorter than the `agent99` of the line test, so four more letters of the
  // reason fit: `citize` instead of `ci`.
  EXPECT_TRUE(yard_screen_shows(rows, "\u25b8 bob \u00b7 no yard identity (not a registry citize"));
  EXPECT_FALSE(yard_screen_shows(rows, "registry citizen")) << "cut at the overlay's width";
}

}  // namespace
