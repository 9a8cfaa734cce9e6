/*
 * Checks law staging from both ends: the text renderers and word parsers directly, and the full
 * answers through real files in a temporary tree. The staging tests build a decision store, a
 * settings file and sometimes a graph, then send hooks and compare the JSON that comes back.
 * Environment variables point the code at that tree, and the working directory decides which
 * project applies, so helpers switch it and put it back. Several tests send the same hook twice,
 * because the session cursor saved by one call changes the next answer.
 */
#include "plans/law_match/stage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "journal/event_store/append.h"
#include "plans/law_match/law_lane.h"

namespace jiv::law_match {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Must equal the header the renderer writes byte for byte, final newline included, since its size
// goes into the budget sums below.
const std::string kHeaderReview =
    "## Law governing review\n\nThese live operator rulings govern the review you are starting. Act inside them. Do "
    "not re-derive them.\n";

TEST(StageBlock, LinesFitTheBudgetThenShortenOrDrop) {
  const std::string header_edit =
      "## Law governing edit\n\nThese live operator rulings govern the edit you are starting. Act inside them. Do "
      "not re-derive them.\n";
  // A first line is kept whole whatever its size.
  const std::string huge = "- d-1 (s, global): " + std::string(5000, 'x');
  EXPECT_EQ(render_stage_block("edit", {huge}, 0, {}), header_edit + huge + "\n");

  // The header counts: the second line fills the text to exactly 1999 bytes.
  const std::string first = "- d-00000001 (a, global): one.";
  // The size of the text once the header, the first line and its newline are in, which is what the
  // renderer has when it weighs the second line.
  const std::size_t used = kHeaderReview.size() + first.size() + 1;
  // The 26 is the length of "- d-00000002 (b, global): ", so the filler brings header and lines to
  // 1999 bytes. The newline after this line is not part of the renderer's test, and the finished
  // text is 2000 bytes long.
  const std::string exact = "- d-00000002 (b, global): " + std::string(1999 - used - 26, 'y');
  ASSERT_EQ(used + exact.size(), 1999u);
  EXPECT_EQ(render_stage_block("review", {first, exact}, 0, {}), kHeaderReview + first + "\n" + exact + "\n");
  // One byte more ends the full part; later lines, short or not, are shortened or dropped.
  const std::string over = exact + "y";
  // One entry for each way a late line can end: too long by one byte, short but after the cut, a
  // nudge, a subject that contains the closing mark, a dash line without the mark, and plain text.
  // The last two and the nudge leave no trace in the result.
  const std::vector<std::string> lines{first,
                                       over,
                                       "- d-1a2b3c4d (review-rounds, global): Two rounds at most.",
                                       "law: d-9 graduated ('x'): its node ab-1234 closed.",
                                       "- d-00000005 (odd): subject, global): cut at the first mark.",
                                       "- no close mark here",
                                       "plain text"};
  EXPECT_EQ(render_stage_block("review", lines, 0, {}),
            kHeaderReview + first + "\n" +
                "- d-00000002 (b, global): jiv backlog decisions d-00000002\n"
                "- d-1a2b3c4d (review-rounds, global): jiv backlog decisions d-1a2b3c4d\n"
                "- d-00000005 (odd): jiv backlog decisions d-00000005\n");
  // The receipt closes the block; an id without " (" is its whole head.
  EXPECT_EQ(render_stage_block("target", {"x", std::string(2000, 'z'), "- bare): t"}, 2, {"n"}),
            "## Law governing target\n\nThese live operator rulings govern the target you are starting. Act inside "
            "them. Do not re-derive them.\nx\n- bare): jiv backlog decisions bare\n"
            "2 index row(s) could not be parsed, so this list may be incomplete.\nUnread: n\n");
}

TEST(StageBlock, TheReadReceipt) {
  // With nothing to report the receipt is empty, which lets the renderer append it without a
  // check.
  EXPECT_EQ(render_read_receipt(0, {}), "");
  EXPECT_EQ(render_read_receipt(3, {"a", "b"}),
            "3 index row(s) could not be parsed, so this list may be incomplete.\nUnread: a\nUnread: b\n");
  EXPECT_EQ(render_read_receipt(0, {"a"}), "Unread: a\n");
}

TEST(StageWords, CommandWordsAndNodeIds) {
  struct KindCase {
    const char* command;
    std::optional<std::string> kind;
  } kinds[] = {
      {"review", "review"},         {"/code-review", "review"},   {"$sigma-review", "review"},
      {"review-changes x", "review"}, {"/target", "target"},       {"$execute", "target"},
      {"/plugin:execute", "target"}, {"a:b:blueprint", "blueprint"}, {"/Review", std::nullopt},
      {"review:", std::nullopt},    {"//review", std::nullopt},   {"", std::nullopt},
      {"/", std::nullopt},          {"reviews", std::nullopt},
  };
  // The null cases pin the limits of the parser: no case folding ("/Review"), one leading mark
  // ("//review"), nothing after the colon ("review:") and no prefix match ("reviews").
  for (const auto& c : kinds) EXPECT_EQ(stage_kind_of(c.command), c.kind) << c.command;

  struct NodeCase {
    const char* text;
    std::optional<std::string> id;
  } nodes[] = {
      {"/review check ab-12cd3", "ab-12cd3"},
      {"look at (AB-12CD3), please", "ab-12cd3"},
      {"\"x-1234\"... then y-5678", "x-1234"},
      {"no node here, x-12 too short", std::nullopt},
  };
  // The third text holds two ids and the first must win. In the last, "x-12" has just two hex
  // digits where four are the minimum.
  for (const auto& c : nodes) EXPECT_EQ(payload_node_id(c.text), c.id) << c.text;
}

// What `sh -c` prints for `printf %s {quoted}`.
std::string printed_by_sh(const std::string& quoted) {
  // `quoted` goes in raw, so the shell itself undoes the quoting. With "%s" and no newline, printf
  // returns the argument's exact bytes.
  const std::string command = "printf %s " + quoted;
  std::FILE* pipe = ::popen(command.c_str(), "r");  // runs `sh -c command`
  // Both failure paths return text that differs from the expected subject, so a broken shell shows
  // up as a failed comparison.
  if (!pipe) return "(no shell)";
  std::string got;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) got.append(buf, n);
  if (::pclose(pipe) != 0) got += "(shell failed)";
  return got;
}

// The stores of one staging test: the decision index and the graph under the
// test's tree, with project "app" mapped to its own directory.
struct StageStores {
  // As a member it is initialised before the constructor body runs. It must stay alive as long as
  // the test calls into the code, since the store, graph and settings locations come from these
  // variables.
  testing::EnvScope env{{{"JIV_HOME", (testing::tree() / "jh").string()},
                         {"JIV_STATE_DIR", (testing::tree() / "state").string()},
                         {"JIV_REPO_ROOT", (testing::tree() / "app").string()},
                         {"JIV_TRACKER_BACKEND", std::nullopt},
                         {"JIV_GLOBAL_SETTINGS_PATH", (testing::tree() / "global" / "settings.yaml").string()}}};
  StageStores() {
    fs::create_directories(testing::tree() / "app");
    fs::create_directories(testing::tree() / "jh");
    // This uses the name-keyed work.projects form. The path has to equal the text the process
    // reports for its working directory, because the project lookup compares strings.
    testing::write_file(testing::tree() / "global" / "settings.yaml",
                        "work:\n  projects:\n    app: {path: " + (testing::tree() / "app").string() + "}\n");
  }
  static fs::path cursor(const std::string& name) { return testing::tree() / "jh" / "law-edit-seen" / name; }
  // ASSERT_TRUE needs a function returning void, and a failure leaves `seed` but not the test that
  // called it. The envelope takes its time from the law, so each test controls the order of its
  // rows.
  void seed(const std::vector<Json>& data) const {
    for (const Json& d : data)
      ASSERT_TRUE(event_store::append_envelope(
          testing::tree() / "jh" / "decisions.jsonl",
          Json{{"ts", d.value("ts", "2026-09-01T00:00:00Z")}, {"type", "operator_decision"}, {"source", "target"}, {"data", d}}.dump()));
  }
  // Appends to the existing store, so the good rows before these lines stay readable and only the
  // damaged count grows.
  void damage(int lines) const {
    std::ofstream out(testing::tree() / "jh" / "decisions.jsonl", std::ios::app);
    for (int i = 0; i < lines; ++i) out << "{not json\n";
  }
  Json stage(const Json& hook, const std::vector<std::string>& paths = {}) const {
    // The working directory belongs to the whole process. Restoring it in a destructor puts it
    // back even if staging throws, so later tests do not start inside "app".
    struct Back {
      fs::path saved = fs::current_path();
      ~Back() { fs::current_path(saved); }
    } back;
    fs::current_path(testing::tree() / "app");
    return stage_answer_with(StageRequest{hook, paths});
  }
};

// The default time is recent enough for the row to count as a law. The keyword test passes an
// earlier one to get a row that does not.
Json staged_law(const std::string& id, const std::string& subject, const std::string& decision,
                const std::string& ts = "2026-09-01T00:00:00Z", const std::string& scope = "global") {
  return Json{{"decision_id", id}, {"subject", subject},          {"decision", decision},
              {"scope", scope},    {"authority_source", "operator"}, {"ts", ts}};
}

Json with_globs(Json law, Json globs) {
  law["paths"] = std::move(globs);
  return law;
}

std::string context_of(const Json& answer) { return answer["hook_output"]["hookSpecificOutput"]["additionalContext"]; }

TEST(EditStaging, GlobsSelectNewestFirstAndTheCursorStagesEachLawOnce) {
  StageStores s;
  s.seed({with_globs(staged_law("d-00000001", "docs", "Docs stay short."), {"docs/*.md"}),
          with_globs(staged_law("d-00000002", "src", "Keep it tidy. More.", "2026-09-02T00:00:00Z"), {7, "src/*"}),
          with_globs(staged_law("d-00000003", "q", "One char.", "2026-09-01T00:00:00Z"), {"src/?.c"}),
          with_globs(staged_law("d-00000004", "odd", "Not a list."), "src/*"),
          staged_law("d-00000005", "none", "No globs."),
          with_globs(staged_law("d-00000006", "cls", "Classes."), {"lib/[!x]-[a-c].h"})});
  // The hook carries a prompt for a review too, yet the answer must be an edit because paths are
  // given. The slash in the session id tests how the cursor file is named.
  const Json hook{{"hook_event_name", "PreToolUse"}, {"session_id", "team/s1"}, {"prompt", "/review ab-12cd3"}};
  const Json first = s.stage(hook, {"src/deep/a.c", "docs/x.md", "lib/y-b.h"});
  EXPECT_EQ(first["stage"], "edit");
  EXPECT_EQ(first["unread"], Json::array());
  EXPECT_EQ(first["hook_output"]["hookSpecificOutput"]["hookEventName"], "PreToolUse");
  // "*" crosses "/"; "?" does not match "deep/a"; non-string globs and a law without a list never match.
  EXPECT_EQ(context_of(first),
            "## Law governing edit\n\nThese live operator rulings govern the edit you are starting. Act inside them. "
            "Do not re-derive them.\n- d-00000002 (src, global): Keep it tidy\n- d-00000001 (docs, global): Docs "
            "stay short.\n- d-00000006 (cls, global): Classes.\n");
  // The session's "/" becomes "_" in the cursor's name; the ids are saved sorted.
  std::ifstream in(StageStores::cursor("team_s1.json"));
  ASSERT_TRUE(in) << "no cursor";
  EXPECT_EQ(Json::parse(in), (Json{{"seen", {"d-00000001", "d-00000002", "d-00000006"}}}));

  // Seen laws are dropped; a new match is staged and joins the cursor.
  const Json again = s.stage(hook, {"src/deep/a.c", "src/b.c"});
  EXPECT_EQ(context_of(again).substr(context_of(again).find("- d")), "- d-00000003 (q, global): One char.\n");
  const Json third = s.stage(hook, {"src/deep/a.c", "src/b.c"});
  EXPECT_EQ(third["stage"], "edit");
  // Once every match has been seen the stage is still named, but there is no context for the agent
  // to read.
  EXPECT_TRUE(third["hook_output"].is_null()) << third.dump();
  std::ifstream in2(StageStores::cursor("team_s1.json"));
  EXPECT_EQ(Json::parse(in2), (Json{{"seen", {"d-00000001", "d-00000002", "d-00000003", "d-00000006"}}}));
}

TEST(EditStaging, NoUsableSessionMeansNoCursor) {
  StageStores s;
  s.seed({with_globs(staged_law("d-00000001", "docs", "Docs stay short."), {"*"})});
  // One byte over the limit of 255, so this id is refused outright.
  const std::string long_id(256, 's');
  const Json hooks[] = {Json{{"prompt", "x"}},
                        Json{{"session_id", 7}},
                        Json{{"session_id", ""}},
                        Json{{"session_id", long_id}},
                        Json{{"session_id", std::string("a\0b", 3)}},
                        Json("not an object"),
                        Json::array()};
  for (const Json& hook : hooks) {
    // Two rounds are needed: had any of these hooks saved a cursor, the second answer would have
    // no output.
    for (int round = 0; round < 2; ++round) {
      const Json got = s.stage(hook, {"a"});
      EXPECT_NE(context_of(got).find("- d-00000001 (docs, global)"), std::string::npos) << hook.dump();
    }
  }
  EXPECT_TRUE(s.stage(Json("x"), {"a"})["hook_output"]["hookSpecificOutput"]["hookEventName"].is_null());
  // None of the calls so far may have created the cursor directory, not even an empty one.
  EXPECT_FALSE(fs::exists(testing::tree() / "jh" / "law-edit-seen"));
  // A long id within the limit still names its cursor; at the limit the name
  // is too long for the file system, and the failed save changes nothing.
  const std::string fits(200, 'e');
  s.stage(Json{{"session_id", fits}}, {"a"});
  EXPECT_TRUE(fs::exists(StageStores::cursor(fits + ".json")));
  for (int round = 0; round < 2; ++round)
    EXPECT_NE(context_of(s.stage(Json{{"session_id", std::string(255, 'f')}}, {"a"})).find("d-00000001"),
              std::string::npos);
}

TEST(EditStaging, AnUnreadableCursorCountsAsEmptyAndAnUnreadableIndexIsSaid) {
  StageStores s;
  s.seed({with_globs(staged_law("d-00000001", "docs", "Docs stay short."), {"*"})});
  testing::write_file(StageStores::cursor("s.json"), "{broken");
  EXPECT_NE(context_of(s.stage(Json{{"session_id", "s"}}, {"a"})).find("d-00000001"), std::string::npos);
  // Two unparsable rows reach the edit block's receipt but never make one alone.
  s.damage(2);
  // The broken cursor counted as empty above and was replaced by a good one when the law was
  // staged, so the same session now gets nothing. Damaged rows alone do not produce output on the
  // edit path.
  EXPECT_TRUE(s.stage(Json{{"session_id", "s"}}, {"a"})["hook_output"].is_null());
  // A hook without a session has no cursor, so the law is staged again and the block carries the
  // damaged count.
  EXPECT_NE(context_of(s.stage(Json::object(), {"a"})).find("2 index row(s) could not be parsed"), std::string::npos);

  // Pointing the home at a regular file makes the store beneath it unreadable, which differs from
  // a store that is merely absent or empty.
  testing::EnvScope gone{{{"JIV_HOME", (testing::tree() / "home-file").string()},
                          {"JIV_STATE_DIR", (testing::tree() / "no-state").string()}}};
  testing::write_file(testing::tree() / "home-file", "x");
  const Json got = s.stage(Json{{"session_id", "s"}}, {"a"});
  const std::string text = context_of(got);
  EXPECT_TRUE(text.starts_with("The decision index could not be read (")) << text;
  EXPECT_TRUE(text.ends_with("), so the rulings that govern this edit are unknown. Run `jiv backlog decisions --lane "
                             "law --state live` before you act on the files you are changing.\n"))
      << text;
  // On an edit the failure is told in the context alone. The prompt path also lists it under
  // "unread".
  EXPECT_EQ(got["unread"], Json::array());
}

// Two hooks of one session racing: each loads the cursor before the other
// saves, so the later save replaces the earlier one whole and a law the
// earlier hook staged is staged once more.
TEST(EditStaging, TheLaterOfTwoRacingSavesHoldsTheCursor) {
  StageStores s;
  s.seed({with_globs(staged_law("d-0000000a", "a", "Rule a."), {"a/*"}),
          with_globs(staged_law("d-0000000b", "b", "Rule b."), {"b/*"})});
  const Json hook{{"session_id", "race"}};
  EXPECT_NE(context_of(s.stage(hook, {"a/x"})).find("d-0000000a"), std::string::npos);
  // The other hook read the empty cursor before that save and staged b alone.
  testing::write_file(StageStores::cursor("race.json"), R"({"seen":["d-0000000b"]})");
  // Law a was staged before, but the overwritten cursor no longer knows it, so it comes back. Law
  // b is in the cursor and stays out, and the save afterwards holds both.
  const std::string text = context_of(s.stage(hook, {"a/x", "b/y"}));
  EXPECT_NE(text.find("d-0000000a"), std::string::npos) << text;
  EXPECT_EQ(text.find("d-0000000b"), std::string::npos) << text;
  std::ifstream in(StageStores::cursor("race.json"));
  EXPECT_EQ(Json::parse(in), (Json{{"seen", {"d-0000000a", "d-0000000b"}}}));
}

Json prompt(const std::string& text) { return Json{{"hook_event_name", "UserPromptSubmit"}, {"prompt", text}}; }

TEST(PromptStaging, KeywordsNodeScopeAndProjectSelectTheLaws) {
  StageStores s;
  // The blanks and capitals around the parent and project are deliberate: the lookup has to reduce
  // them to "ep-1234" and "app" before they can match law text and scopes.
  graph_test::seed({Json{{"id", "ab-12cd3"}, {"title", "T"}, {"status", "ready"}, {"parent", " EP-1234 "},
                         {"project", " App "}}});
  // Each row isolates one rule. The first matches by keyword, the second has the node as its
  // subject, the third matches through the parent id, the fourth contains "review" but belongs to
  // another project, and the fifth matches nothing.
  s.seed({staged_law("d-00000001", "review-rounds", "Two rounds at most."),
          staged_law("d-00000002", "ab-12cd3", "The node's own law is left out."),
          staged_law("d-00000003", "epic", "See ep-1234 first.", "2026-09-03T00:00:00Z", "project:app"),
          staged_law("d-00000004", "elsewhere", "A review rule.", "2026-09-04T00:00:00Z", "project:web"),
          staged_law("d-00000005", "unrelated", "Nothing to see."),
          staged_law("d-00000006", "Findings", "upper case subject matches.", "2026-08-01T00:00:00Z")});
  const Json got = s.stage(prompt("/review check (AB-12CD3)."));
  EXPECT_EQ(got["stage"], "review");
  EXPECT_EQ(got["unread"], Json::array());
  EXPECT_EQ(context_of(got), kHeaderReview +
                                 "- d-00000003 (epic, project:app): See ep-1234 first.\n"
                                 "- d-00000001 (review-rounds, global): Two rounds at most.\n");
  // The row written before the law cut-over fails the law test, so "Findings" is never staged.

  // A node that names no row: no epic joins, and the working directory's project filters.
  const Json other = s.stage(prompt("/review zz-99999"));
  EXPECT_EQ(context_of(other), kHeaderReview + "- d-00000001 (review-rounds, global): Two rounds at most.\n");
  // Without a node id nothing filters by project: the web law is staged too.
  EXPECT_NE(context_of(s.stage(prompt("review please"))).find("d-00000004"), std::string::npos);

  // Unknown words and payloads without a stage input answer a null stage.
  for (const Json& hook : {prompt("/Review now"), prompt("review: x"), Json("str"), Json{{"prompt", "  "}}}) {
    const Json none = s.stage(hook);
    EXPECT_EQ(none, (Json{{"ok", true}, {"stage", nullptr}, {"hook_output", nullptr}, {"unread", Json::array()}}))
        << hook.dump();
  }
  // A skill invocation: its name is the command, its arguments the text.
  const Json skill{{"tool_name", "Skill"}, {"tool_input", {{"skill", "plugin:execute"}, {"args", "ab-12cd3"}}}};
  const Json target = s.stage(skill);
  EXPECT_EQ(target["stage"], "target");
  EXPECT_NE(context_of(target).find("d-00000003"), std::string::npos) << context_of(target);
}

TEST(PromptStaging, UnreadSourcesBecomeNotesAndTheReceipt) {
  StageStores s;
  s.seed({staged_law("d-00000001", "unrelated", "Nothing here.")});
  // Nothing matches and nothing is unread: no output at all.
  EXPECT_EQ(s.stage(prompt("/blueprint")),
            (Json{{"ok", true}, {"stage", "blueprint"}, {"hook_output", nullptr}, {"unread", Json::array()}}));
  {
    // With an external tracker the local graph is not consulted. The note is the whole output
    // because the single law matches neither a keyword nor the node.
    testing::EnvScope external("JIV_TRACKER_BACKEND", "linear");
    const Json got = s.stage(prompt("/review ab-12cd3"));
    EXPECT_EQ(got["unread"], (Json{"the node's epic and project (graph: external backend selected)"}));
    EXPECT_EQ(context_of(got), "Unread: the node's epic and project (graph: external backend selected)\n");
  }
  {
    // A graph file that exists but cannot be parsed is an error with a note. It is removed
    // afterwards so that the next case gets past the graph and reaches the project lookup.
    testing::write_file(testing::tree() / "state" / "graph.json", "{broken");
    const Json got = s.stage(prompt("/review ab-12cd3"));
    ASSERT_EQ(got["unread"].size(), 1u) << got.dump();
    EXPECT_TRUE(got["unread"][0].get<std::string>().starts_with("the node's epic and project (graph: ")) << got.dump();
    fs::remove(testing::tree() / "state" / "graph.json");
  }
  {
    // A directory no project claims: the scope filter stays open.
    fs::create_directories(testing::tree() / "stray");
    struct Back {
      fs::path saved = fs::current_path();
      ~Back() { fs::current_path(saved); }
    } back;
    fs::current_path(testing::tree() / "stray");
    // Calls the entry point directly, since the `stage` helper would switch to the "app" directory
    // and the project would resolve.
    const Json got = stage_answer_with(StageRequest{prompt("/review ab-12cd3"), {}});
    ASSERT_EQ(got["unread"].size(), 1u) << got.dump();
    const std::string note = got["unread"][0];
    EXPECT_TRUE(note.starts_with("the node's project (") && note.ends_with("; scope filter open)")) << note;
  }
  s.damage(2);
  // No law matches, yet the damaged rows are reported. This is where prompts differ from edits,
  // which stay silent in the same situation.
  EXPECT_EQ(context_of(s.stage(prompt("/review"))),
            "2 index row(s) could not be parsed, so this list may be incomplete.\n");

  testing::EnvScope gone{{{"JIV_HOME", (testing::tree() / "home-file").string()},
                          {"JIV_STATE_DIR", (testing::tree() / "no-state").string()}}};
  testing::write_file(testing::tree() / "home-file", "x");
  const Json got = s.stage(prompt("/review"));
  ASSERT_EQ(got["unread"].size(), 1u);
  const std::string note = got["unread"][0];
  EXPECT_TRUE(note.starts_with("the decision index (")) << note;
  const std::string text = context_of(got);
  EXPECT_TRUE(text.starts_with("The decision index could not be read (")) << text;
  EXPECT_NE(text.find("so the rulings that govern this review are unknown. Run jiv backlog decisions --lane law "
                      "--state live before you act on review policy.\n"),
            std::string::npos)
      << text;
  // The failure appears twice on purpose: in the sentence that tells the agent what to run, and in
  // the receipt that closes the text.
  EXPECT_TRUE(text.ends_with("Unread: " + note + "\n")) << text;
}

TEST(PromptStaging, GraduationNudgesForClosedFollowUpNodes) {
  StageStores s;
  graph_test::seed({Json{{"id", "ab-12cd3"}, {"title", "T"}, {"status", "done"}},
                    Json{{"id", "ab-4567"}, {"title", "U"}, {"status", "ready"}},
                    Json{{"id", "ab-8888"}, {"title", "V"}, {"status", "superseded"}}});
  // The decision text avoids the target keywords, as do the subjects below, so any line in the
  // answer comes from the graduation check and not from an ordinary match.
  auto graduated = [](const char* id, const char* subject, const char* kind, const char* follow) {
    Json law = staged_law(id, subject, "Unrelated words.");
    law["graduation"] = {{"kind", kind}, {"follow_up", follow}};
    return law;
  };
  // Holds the characters a shell would act on: a single quote, a dollar sign, backticks, a
  // backslash and double quotes. The stored copy has blanks around it that must be trimmed before
  // quoting.
  const std::string subject = "it's $x `y` \\ \"q\"";
  // Only the first and fifth rows qualify, with nodes that are done and superseded. The others
  // fail on an open node, another kind, a node the graph does not know, and a follow-up too short
  // to hold "node:".
  s.seed({graduated("d-00000001", " it's $x `y` \\ \"q\" ", "should-be-enforced-but-i-did-not", "node:ab-12cd3"),
          graduated("d-00000002", "open", "should-be-enforced-but-i-did-not", "node:ab-4567"),
          graduated("d-00000003", "other kind", "enforced-by-gate", "node:ab-12cd3"),
          graduated("d-00000004", "missing", "should-be-enforced-but-i-did-not", "node:zz-0000"),
          graduated("d-00000005", "replaced", "should-be-enforced-but-i-did-not", "node:ab-8888"),
          graduated("d-00000006", "short", "should-be-enforced-but-i-did-not", "node")});
  const Json got = s.stage(prompt("/target"));
  const std::string text = context_of(got);
  const std::string nudge =
      "law: d-00000001 graduated ('it'\\''s $x `y` \\ \"q\"'): its node ab-12cd3 closed. Retract it: jiv inbox law "
      "retract 'it'\\''s $x `y` \\ \"q\"' --reason \"graduation node ab-12cd3 closed\"\n";
  EXPECT_EQ(text, "## Law governing target\n\nThese live operator rulings govern the target you are starting. Act "
                  "inside them. Do not re-derive them.\n" +
                      nudge +
                      "law: d-00000005 graduated ('replaced'): its node ab-8888 closed. Retract it: jiv inbox law "
                      "retract 'replaced' --reason \"graduation node ab-8888 closed\"\n");
  // The pasted command gives the shell back the subject exactly.
  const std::string quoted = nudge.substr(nudge.find("retract ") + 8, nudge.find(" --reason") - nudge.find("retract ") - 8);
  EXPECT_EQ(printed_by_sh(quoted), subject);
}

TEST(PromptStaging, ManyLongLawsOverflowToPointers) {
  StageStores s;
  std::vector<Json> laws;
  for (int i = 0; i < 12; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "d-%08d", i);
    char ts[32];
    // Times run backwards with i, so law 0 is the newest and comes first while law 11 comes last.
    // The first must therefore be shown in full and the last as a pointer.
    std::snprintf(ts, sizeof ts, "2026-09-%02dT00:00:00Z", 28 - i);
    // Twelve texts of 150 bytes make 1800, and the header and line heads take the total past the
    // budget, so some laws must be cut.
    laws.push_back(staged_law(id, "review-" + std::to_string(i), std::string(150, 'r'), ts));
  }
  s.seed(laws);
  const std::string text = context_of(s.stage(prompt("/review")));
  EXPECT_NE(text.find("- d-00000011 (review-11, global): jiv backlog decisions d-00000011\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- d-00000000 (review-0, global): rrr"), std::string::npos);
  // The first pointer marks the end of the full part. The newline before it closes the last whole
  // line, so its offset equals the size the budget test allowed, at most 1999.
  const std::size_t cut = text.find("jiv backlog decisions");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_LE(text.rfind('\n', cut), 1999u);
}

}  // namespace
}  // namespace jiv::law_match
