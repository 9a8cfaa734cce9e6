// The inbox line grammar, the priority suffix, where the file is found and the open items.
#include "backlog/triage/inbox.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"

namespace jiv::backlog::triage {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Each refused line breaks one rule of the grammar. "- [  ] fu-a" has a blank where the closing
// bracket must stand, and "- [ ]fu-a" has a letter where the blank must. "- [ ] fu-a -" is refused
// because nothing follows the separator, but one more blank makes it an item with an empty title.
TEST(Inbox, LineGrammar) {
  struct Case {
    std::string line;
    // When this is false the remaining fields are only fillers; the loop moves on before comparing
    // them.
    bool item;
    InboxState state = InboxState::open;
    std::string id, title;
    std::optional<std::string> priority;
  };
  for (const Case& c : std::vector<Case>{
           {"- [ ] fu-cache-warmup - Warm the cache on start (p1)", true, InboxState::open, "fu-cache-warmup",
            "Warm the cache on start", "p1"},
           {"- [x] fu-a - Done", true, InboxState::promoted, "fu-a", "Done", std::nullopt},
           {"- [-] fu-a - Dropped", true, InboxState::dismissed, "fu-a", "Dropped", std::nullopt},
           {"- [X] fu-a - Upper", false, InboxState::open, "", "", std::nullopt},
           {"  - [ ] fu-a - Indented", false, InboxState::open, "", "", std::nullopt},
           {"-[ ] fu-a - No blank", false, InboxState::open, "", "", std::nullopt},
           {"- [  ] fu-a - Two states", false, InboxState::open, "", "", std::nullopt},
           {"- [ ]fu-a - No blank after", false, InboxState::open, "", "", std::nullopt},
           {"- [ ] fu-A - Upper id", false, InboxState::open, "", "", std::nullopt},
           {"- [ ] fu-a_b - Underscore", false, InboxState::open, "", "", std::nullopt},
           {"- [ ] fu- - Empty id", false, InboxState::open, "", "", std::nullopt},
           {"- [ ] fu--a - Dash first", false, InboxState::open, "", "", std::nullopt},
           {"- [ ] fu-1-b - Digit first", true, InboxState::open, "fu-1-b", "Digit first", std::nullopt},
           {"- [ ] fu-a \xE2\x80\x94 Em dash", true, InboxState::open, "fu-a", "Em dash", std::nullopt},
           {"- [ ] fu-a -- Double hyphen", false, InboxState::open, "", "", std::nullopt},
           {"- [ ] fu-a -", false, InboxState::open, "", "", std::nullopt},
           {"- [ ] fu-a - ", true, InboxState::open, "fu-a", "", std::nullopt},
           {"- [ ] fu-a - Fix (p2) login", true, InboxState::open, "fu-a", "Fix", "p2"},
           {"- [ ] fu-a -  Lead blank (p3)", true, InboxState::open, "fu-a", " Lead blank", "p3"},
           {"- [ ] fu-a -  Lead blank", true, InboxState::open, "fu-a", "Lead blank", std::nullopt},
           {"- [ ] fu-a - Spaced  inner  (p0)  ", true, InboxState::open, "fu-a", "Spaced  inner", "p0"},
           {"- [ ] bug-a - Other type", false, InboxState::open, "", "", std::nullopt},
       }) {
    auto got = parse_inbox_line(c.line);
    // A mismatch here ends the test, so a line wrongly accepted is not also compared with filler
    // values.
    ASSERT_EQ(got.has_value(), c.item) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->state, c.state) << c.line;
    EXPECT_EQ(got->id, c.id) << c.line;
    EXPECT_EQ(got->title, c.title) << c.line;
    EXPECT_EQ(got->priority, c.priority) << c.line;
  }
}

// The match is exact: a capital P, two digits or a word leaves the text whole as the title. In "A
// (p1) then (x)" the last pair holds one character, and the search does not go back to the earlier
// one. "(p9)" alone gives an empty title with a priority.
TEST(Inbox, PrioritySuffix) {
  using P = std::pair<std::string, std::optional<std::string>>;
  struct Case {
    const char* text;
    P want;
  };
  for (const Case& c : std::vector<Case>{
           {"Fix login (p2)", {"Fix login", "p2"}},
           {"Fix login (P2)", {"Fix login (P2)", std::nullopt}},
           {"Fix login (p10)", {"Fix login (p10)", std::nullopt}},
           {"Fix login (high)", {"Fix login (high)", std::nullopt}},
           // Only the last pair is tried.
           {"A (p1) then (x)", {"A (p1) then (x)", std::nullopt}},
           {"(p9)", {"", "p9"}},
           {"  ", {"", std::nullopt}},
       })
    EXPECT_EQ(split_priority_suffix(c.text), c.want) << c.text;
}

// Runs each test inside a fresh repository directory, because the code under test starts from the
// process's current directory.
class InboxFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    was_ = fs::current_path();
    root_ = t::tree() / "repo";
    // The `.git` directory is what marks `repo` as the repository root.
    fs::create_directories(root_ / ".git");
    // The path must be canonical before it is compared: the current directory may be reported with
    // symbolic links resolved, and expected paths built on the unresolved form would then differ.
    root_ = fs::canonical(root_);
    fs::current_path(root_);
  }
  // The current directory belongs to the whole process, so leaving it changed would affect later
  // tests.
  void TearDown() override { fs::current_path(was_); }
  fs::path was_, root_;
  // As a member this is built before SetUp and destroyed after TearDown, so it covers the whole
  // test.
  t::EnvScope env_{{{"JIV_CONFIG", std::nullopt}, {"JIV_CONFIG_SEARCH_ROOT", std::nullopt}}};
};

// The steps build on one tree, each adding a place that outranks the one before, so their order
// matters. Rewriting the settings between calls also shows that a lookup must see the new file
// contents.
TEST_F(InboxFiles, PathRulesInOrder) {
  const fs::path ordinary = root_ / ".jiv" / "backlog", internal = root_ / "internal" / "jiv" / "backlog";
  // Neither file exists yet; the path is still given, as the place where the inbox would be.
  EXPECT_EQ(inbox_markdown_path(), ordinary / "parking-lot.md");
  t::write_file(ordinary / "inbox.md", "");
  EXPECT_EQ(inbox_markdown_path(), ordinary / "inbox.md");
  // An internal tree wins even without an inbox of its own.
  fs::create_directories(root_ / "internal");
  EXPECT_EQ(inbox_markdown_path(), internal / "parking-lot.md");
  t::write_file(internal / "inbox.md", "");
  EXPECT_EQ(inbox_markdown_path(), internal / "inbox.md");
  // Configured places come first: the parking lot, then the inbox over it.
  t::write_file(root_ / ".jiv" / "config.toml", "[post_merge]\nparking_lot_path = \"lot/./p.md\"\n");
  // The dot is folded away and the path stays relative: a configured value is not joined to the
  // repository root.
  EXPECT_EQ(inbox_markdown_path(), fs::path("lot/p.md"));
  t::write_file(root_ / ".jiv" / "config.toml",
                "[post_merge]\nparking_lot_path = \"lot.md\"\n[paths]\ninbox_path = \"~/in.md\"\n");
  // `HOME` must be set for this test, since a null pointer cannot be made into a path.
  EXPECT_EQ(inbox_markdown_path(), fs::path(std::getenv("HOME")) / "in.md");
  // A value that is not text, or empty, is not set.
  t::write_file(root_ / ".jiv" / "config.toml", "[post_merge]\nparking_lot_path = 3\n[paths]\ninbox_path = \"\"\n");
  // Both configured values are refused, so the choice falls back to the internal inbox written
  // earlier in the test.
  EXPECT_EQ(inbox_markdown_path(), internal / "inbox.md");
}

// The file mixes CRLF line ends, a heading, prose and a last line without a newline. The id
// `fu-one` appears twice and both records are expected, so duplicates are not merged.
TEST_F(InboxFiles, OpenItemsOnly) {
  EXPECT_TRUE(collect_inbox_items().empty());  // no file
  t::write_file(root_ / ".jiv" / "backlog" / "inbox.md",
                "# Inbox\r\n\r\n- [ ] fu-one - First (p1)\r\n- [x] fu-two - Promoted\r\n- [-] fu-three - Dismissed\r\n"
                "prose\r\n- [ ] fu-one - Again\r\n- [ ] fu-last - No newline");
  // The records are joined into one text so that a single comparison covers their number, their
  // order and the order of their keys.
  std::string got;
  for (const Json& r : collect_inbox_items()) got += json_text::compact_dumps(r) + "\n";
  EXPECT_EQ(got,
            "{\"id\":\"fu-one\",\"id_type\":\"fu\",\"title\":\"First\",\"priority\":\"p1\",\"source\":\"inbox\"}\n"
            "{\"id\":\"fu-one\",\"id_type\":\"fu\",\"title\":\"Again\",\"priority\":null,\"source\":\"inbox\"}\n"
            "{\"id\":\"fu-last\",\"id_type\":\"fu\",\"title\":\"No newline\",\"priority\":null,\"source\":\"inbox\"}\n");
  // Apart from the byte 0xFF, which never occurs in UTF-8, this line would be an open item.
  t::write_file(root_ / ".jiv" / "backlog" / "inbox.md", "- [ ] fu-one - Bad \xff\n");
  EXPECT_TRUE(collect_inbox_items().empty());
}

}  // namespace
}  // namespace jiv::backlog::triage
