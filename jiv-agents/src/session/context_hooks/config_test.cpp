/*
 * Checks the three stages of choosing producers: loading a group, working out the entry state, and
 * filtering by entry and role. The loading test writes real configuration files under the test
 * tree and compares whole error texts, because callers print them as they are. The other two build
 * groups in memory, so they do not depend on the file format.
 */
#include "session/context_hooks/config.h"

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"

namespace jiv::context_hooks {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using owner_ladder::Role;

// The table follows the order in which loading checks things, from the JSON itself down to a
// single producer's `argv`. Its last row has three wrong fields and expects only the first,
// `harness`, to be named.
TEST(ContextHooksConfig, LoadFaultsInOrder) {
  const fs::path root = t::tree() / "plugin";
  const std::string path = (root / "hooks" / "context-hooks.json").string();
  // Rewrites the same file for each case, so no case sees an earlier one's text. A load that
  // unexpectedly succeeds returns "<ok>", which lacks the error prefix and so fails the check in
  // the loop.
  auto fault = [&](const std::string& text, const std::string& group) {
    t::write_file(root / "hooks" / "context-hooks.json", text);
    auto r = load_group(root, group);
    return r ? std::string("<ok>") : r.error();
  };
  {
    // The reason comes from the file reader, so only the part in front of it is compared.
    auto missing = load_group(t::tree() / "none", "g");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().rfind("context-run: " + (t::tree() / "none/hooks/context-hooks.json").string() + ": ", 0),
              0u)
        << missing.error();
  }
  // Group names are case-sensitive: "G" in the file does not answer to "g". Producers are counted
  // from zero, so the 3 in second place is reported as producer 1.
  struct Case {
    const char* text;
    const char* group;
    std::string want;  // after "context-run: {path}: "
  } cases[] = {
      {R"({"groups": [})", "g", "*"},  // a parse error: its own words
      {R"({"other": {}})", "g", "no `groups` object"},
      {R"([1])", "g", "no `groups` object"},
      {R"({"groups": {"G": {}}})", "g", "unknown group `g`"},
      {R"({"groups": {"g": {"event": "e", "producers": []}}})", "g", "group `g`: missing `harness`"},
      {R"({"groups": {"g": {"harness": "claude", "producers": []}}})", "g", "group `g`: missing `event`"},
      {R"({"groups": {"g": {"harness": "claude", "event": "e", "producers": {}}}})", "g",
       "group `g`: missing `producers` array"},
      {R"({"groups": {"g": {"harness": "claude", "event": "e", "producers": [{"id": "a", "argv": ["x"]}, 3]}}})", "g",
       "group `g`: producer 1: missing `id`"},
      {R"({"groups": {"g": {"harness": "claude", "event": "e", "producers": [{"id": "a"}]}}})", "g",
       "group `g`: producer `a`: missing `argv`"},
      // The second producer holds only numbers: the whole group fails on it.
      {R"({"groups": {"g": {"harness": "claude", "event": "e",
           "producers": [{"id": "a", "argv": ["x"]}, {"id": "b", "argv": [1, 2]}]}}})",
       "g", "group `g`: producer `b`: empty `argv`"},
      {R"({"groups": {"g": {"harness": 1, "event": 2, "producers": 3}}})", "g", "group `g`: missing `harness`"},
  };
  for (const auto& c : cases) {
    const std::string got = fault(c.text, c.group);
    const std::string prefix = "context-run: " + path + ": ";
    // Has to stop the test on a mismatch, since the `substr` below cuts at the prefix length and
    // would compare the wrong part, or throw on a shorter text.
    ASSERT_EQ(got.rfind(prefix, 0), 0u) << c.text << " -> " << got;
    if (c.want != "*") {
      EXPECT_EQ(got.substr(prefix.size()), c.want) << c.text;
    }
  }
  // A group that loads in spite of oddities: unknown keys, a number among the strings of `argv`
  // and `sources`, and optional fields of the wrong type. Required fields fail the load; these are
  // dropped or take their default.
  t::write_file(root / "hooks" / "context-hooks.json",
                R"({"x": 1, "groups": {"g": {"harness": "claude", "event": "SessionStart", "entry": "resume", "more": 1,
                    "producers": [{"id": "a", "argv": ["p", 7, "q"], "sources": ["startup", 3], "audience": "lead",
                                   "deliver": "no", "warning": true}]}}})");
  auto g = load_group(root, "g");
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->harness, "claude");
  EXPECT_EQ(g->entry, "resume");
  ASSERT_EQ(g->producers.size(), 1u);
  const Producer& p = g->producers[0];
  EXPECT_EQ(p.argv, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(p.sources, (std::vector<std::string>{"startup"}));
  EXPECT_FALSE(p.audience) << "an audience that is not an array is absent";
  // "no" is a string, not a boolean, so the default of true stands; `warning` is a real boolean
  // and replaces its default of false.
  EXPECT_TRUE(p.deliver);
  EXPECT_TRUE(p.warning);
}

// The spellings of post-compact all end in one word, and whatever is not recognised, of the wrong
// type or missing ends in "startup".
TEST(ContextHooksConfig, EntryState) {
  struct Case {
    std::optional<std::string> entry;
    const char* payload;
    const char* want;
  } cases[] = {
      {std::nullopt, R"({"source": "Post-Compact"})", "post_compact"},
      {std::nullopt, R"({"source": "POST_COMPACT"})", "post_compact"},
      {std::nullopt, R"({"source": "compact"})", "post_compact"},
      {std::nullopt, R"({"source": "PostCompact"})", "post_compact"},
      {std::nullopt, R"({"source": "RESUME"})", "resume"},
      {std::nullopt, R"({"source": "clear"})", "clear"},
      {std::nullopt, R"({"source": "reboot"})", "startup"},
      {std::nullopt, R"({"source": 3})", "startup"},
      {std::nullopt, R"({})", "startup"},
      {std::nullopt, "not json", "startup"},
      {std::string("Clear"), R"({"source": "resume"})", "clear"},  // the group's entry wins
      {std::string("nonsense"), R"({"source": "resume"})", "startup"},
  };
  for (const auto& c : cases) {
    Group g;
    g.entry = c.entry;
    // Goes through parse_payload, so the "not json" row also shows that a null payload is
    // accepted.
    EXPECT_EQ(entry_state(g, parse_payload(c.payload)), c.want) << c.payload;
  }
  // The escaped line feed becomes a real one in parsing and is trimmed with the spaces. A number,
  // or a payload that is an array, gives an empty id rather than an error.
  EXPECT_EQ(payload_session_id(parse_payload(R"({"session_id": "  s1 \n"})")), "s1");
  EXPECT_EQ(payload_session_id(parse_payload(R"({"session_id": 5})")), "");
  EXPECT_EQ(payload_session_id(parse_payload("[]")), "");
}

// Each producer isolates one rule of the filters, and the expected lists also pin that file order
// is kept.
TEST(ContextHooksConfig, Selection) {
  auto producer = [](const char* id, std::optional<std::vector<std::string>> sources,
                     std::optional<std::vector<std::string>> audience) {
    Producer p;
    p.id = id;
    // The program is not run here; the filter looks only at sources and audience.
    p.argv = {"true"};
    p.sources = std::move(sources);
    p.audience = std::move(audience);
    return p;
  };
  Group g;
  // An absent list admits everything and an empty one nothing, so "no-sources" and "no-audience"
  // appear in no result. In "resume-only" it is the lower-case word that matches.
  g.producers = {
      producer("all", std::nullopt, std::nullopt),
      producer("resume-only", std::vector<std::string>{"Resume", "resume"}, std::nullopt),
      producer("no-sources", std::vector<std::string>{}, std::nullopt),
      producer("no-audience", std::nullopt, std::vector<std::string>{}),
      producer("leads", std::nullopt, std::vector<std::string>{" LEAD "}),
      producer("operators", std::nullopt, std::vector<std::string>{"operator"}),
  };
  auto ids = [&](const char* entry, Role role) {
    std::vector<std::string> out;
    for (const auto& p : select_producers(g, entry, role)) out.push_back(p.id);
    return out;
  };
  // "operator" is read as Role::Other, so that producer joins the unrestricted one; "resume-only"
  // is out because the entry is "startup".
  EXPECT_EQ(ids("startup", Role::Other), (std::vector<std::string>{"all", "operators"}));
  // " LEAD " matches in spite of its case and blanks, unlike sources, which must match exactly.
  EXPECT_EQ(ids("resume", Role::Lead), (std::vector<std::string>{"all", "resume-only", "leads"}));
  EXPECT_EQ(ids("startup", Role::Worker), (std::vector<std::string>{"all"}));
  EXPECT_EQ(role_word(Role::Worker), "worker");
  EXPECT_EQ(role_word(Role::Lead), "lead");
  EXPECT_EQ(role_word(Role::Other), "user");
}

}  // namespace
}  // namespace jiv::context_hooks
