/*
 * Pins down how attention items are built, judged, ordered and written as JSON. Rows from the
 * journal, note pages and lines of a lane text become items of one type; each gets a list of
 * problems, and a question is ready when that list is empty. The later tests combine the pieces:
 * one runs all three sources into a single sorted list, another adds to askers how to reach them.
 * Exact key order, problem texts and problem order are part of what is expected here.
 */
#include "needs/attention/attention.h"

#include <gtest/gtest.h>

#include "needs/escalation/escalation.h"
#include "registry/row/registry_doc.h"

namespace jiv::attention {
namespace {

// Lists keys in iteration order, so comparing the result checks order as well as presence. The
// expected orders are not alphabetical, so the JSON type has to keep insertion order.
std::vector<std::string> keys_of(const Json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

// Some keys are written even when their value is empty, such as title and project, while unset
// optional fields leave no key. Filling the rest then shows where each optional key belongs.
TEST(AttentionJson, KeysInOrderWithTheOmissionRules) {
  AttentionItem bare;
  bare.id = "q-1";
  bare.kind = "mine";
  bare.priority = "normal";
  EXPECT_EQ(keys_of(to_json(bare)), (std::vector<std::string>{"id", "kind", "title", "project", "priority",
                                                               "created_at", "ready", "missing", "state"}));
  // An item without problems carries an empty array, so readers need not handle a null or absent
  // list.
  EXPECT_EQ(to_json(bare)["missing"], Json::array());

  AttentionItem full = bare;
  full.recovery_batch = "b";
  full.body = "B";
  full.deadline = full.on_silence = full.class_ = full.subject = full.node = std::string("x");
  full.blocked_because = full.options_rationale = full.unknowns = full.reversible = std::string("x");
  full.cost_if_wrong = full.meanwhile = std::string("x");
  full.blocks = {"n-1"};
  // These brace lists follow the declaration order of the members (handle, session id, harness,
  // rank, live, reach), so a member inserted in the middle shifts the values after it.
  full.asker = Asker{"w1", {}, {}, {}, {}, {}};
  full.recommendation = Recommendation{1, "", {}};
  full.options = {ItemOption{1, "a", {}, {}, {}}};
  full.settled = true;
  EXPECT_EQ(keys_of(to_json(full)),
            (std::vector<std::string>{"recovery_batch", "id", "kind", "title", "body", "project", "priority",
                                      "created_at", "deadline", "on_silence", "class", "blocks", "subject", "asker",
                                      "node", "blocked_because", "options_rationale", "recommendation", "options",
                                      "unknowns", "reversible", "cost_if_wrong", "meanwhile", "ready", "missing",
                                      "state", "settled"}));
  EXPECT_EQ(to_json(full)["settled"], true);

  // An unset live and a false one look the same in the output: the key appears when the value is
  // true.
  Asker unknown{"w1", "s-1", {}, {}, std::nullopt, {}};
  EXPECT_EQ(keys_of(to_json(unknown)), (std::vector<std::string>{"handle", "session_id"}));
  Asker not_live = unknown;
  not_live.live = false;
  EXPECT_FALSE(to_json(not_live).contains("live"));
  Asker live{"w1", {}, "claude", "lead", true, "jiv agents attach w1"};
  EXPECT_EQ(keys_of(to_json(live)), (std::vector<std::string>{"handle", "harness", "rank", "live", "reach"}));

  // The text is written even when empty, while the empty cons list leaves no key.
  ItemOption opt{3, "", "then", {"p"}, {}};
  EXPECT_EQ(to_json(opt).dump(), R"({"n":3,"text":"","next":"then","pros":["p"]})");
  // The two members left empty here produce no keys, so five of the seven remain.
  Answered ans{"q-1", "T", {}, "option 2", {}, "delivered", "2026-01-01T00:00:00Z"};
  EXPECT_EQ(keys_of(to_json(ans)), (std::vector<std::string>{"id", "title", "answer", "outcome", "at"}));
}

TEST(AttentionOptions, FromJsonElementsAndFromPageOptions) {
  struct Case {
    const char* name;
    const char* elements;
    std::vector<std::pair<std::uint32_t, std::string>> want;
  };
  // A number that is negative, fractional or missing falls back to the position counted from 1:
  // after n 5, the second element is still 2. Elements that are neither text nor object keep their
  // place with an empty text. 4294967298 is 2 to the 32nd plus 2, so cutting it to 32 bits leaves
  // 2.
  const Case cases[] = {
      {"two strings", R"(["yes","no"])", {{1, "yes"}, {2, "no"}}},
      {"objects, n given or by position", R"([{"n":5,"text":"a"},{"text":"b"}])", {{5, "a"}, {2, "b"}}},
      {"negative and fractional n", R"([{"n":-1,"text":"a"},{"n":2.5,"text":"b"}])", {{1, "a"}, {2, "b"}}},
      {"other values", R"([7,null,[1],true])", {{1, ""}, {2, ""}, {3, ""}, {4, ""}}},
      {"n beyond 32 bits is cut", R"([{"n":4294967298,"text":"x"}])", {{2, "x"}}},
      {"not an array", R"({"n":1})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::uint32_t, std::string>> got;
    for (const auto& o : options_from_json(Json::parse(c.elements))) got.emplace_back(o.n, o.text);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // Non-text members of a list are dropped one by one, but a plain text where a list belongs gives
  // an empty list, not a list of one.
  auto rich = options_from_json(Json::parse(R"([{"text":"a","next":"n","pros":["p",1,"q"],"cons":"x"}])"));
  ASSERT_EQ(rich.size(), 1u);
  EXPECT_EQ(rich[0].next, std::optional<std::string>("n"));
  EXPECT_EQ(rich[0].pros, (std::vector<std::string>{"p", "q"}));
  EXPECT_TRUE(rich[0].cons.empty());

  // Page options are numbered by position, and an empty second text becomes an unset next rather
  // than an empty one.
  auto page = options_from_escalation({{"Rotate", "pause"}, {"Wait", ""}});
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].n, 1u);
  EXPECT_EQ(page[0].next, std::optional<std::string>("pause"));
  EXPECT_EQ(page[1].n, 2u);
  EXPECT_EQ(page[1].next, std::nullopt);
}

TEST(AttentionOrder, ItemsByPriorityNewestThenIdAndAnswersNewestStable) {
  auto item = [](const char* id, const char* pri, const char* at) {
    AttentionItem i;
    i.id = id;
    i.priority = pri;
    i.created_at = at;
    return i;
  };
  // The input is shuffled against each sorting key: d stands before e although e has a time, and
  // c2 before c1 although their times are equal.
  std::vector<AttentionItem> items = {
      item("mine-1", "normal", ""),
      item("b", "normal", "2026-01-01T00:00:00Z"),
      item("a", "normal", "2026-01-02T00:00:00Z"),
      item("d", "high", ""),
      item("c2", "normal", "2026-01-01T00:00:00Z"),
      item("c1", "normal", "2026-01-01T00:00:00Z"),
      item("e", "high", "2025-01-01T00:00:00Z"),
  };
  sort_items(items);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  // High priority comes first, and within one priority the newest; an empty time sorts last, so d
  // follows e and mine-1 ends the list. Equal times fall back to the id: b, c1, c2.
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "d", "a", "b", "c1", "c2", "mine-1"}));

  std::vector<Answered> answers = {{"first", "", {}, "", {}, {}, "2026-01-01T00:00:00Z"},
                                   {"newest", "", {}, "", {}, {}, "2026-01-03T00:00:00Z"},
                                   {"second", "", {}, "", {}, {}, "2026-01-01T00:00:00Z"}};
  // The two answers with equal times must keep their input order.
  sort_answers(answers);
  EXPECT_EQ(answers[0].id, "newest");
  EXPECT_EQ(answers[1].id, "first");
  EXPECT_EQ(answers[2].id, "second");
}

// A question row that is complete; each case spoils it in one way.
Json complete_row() {
  // The values matter to several tests: the question has a second line after a carriage return,
  // blocks holds a number among the texts, and the recommendation points to the first of two
  // options.
  return Json::parse(R"({"type":"operator_question","ts":"2026-01-01T00:00:00Z","data":{
    "question_id":"q-1","question":"Rotate?\r\nmore","asker":"w1","session_id":"s-1","node":"n-7",
    "cwd":"/work/repos/api","blocks":["n-7",3],
    "options":[{"text":"now","next":"pause"},{"text":"later","next":"wait"}],
    "context":{"blocked_because":"key leaked","unknowns":"none","options_rationale":"only two",
      "recommendation":{"option":1,"why":"safer","downside":"pause"},"reversible":"no","meanwhile":"idle",
      "class":"credential"}}})");
}

// The expected lists are compared as a whole, so an extra, missing or reordered problem fails the
// case.
TEST(AttentionReadiness, ProblemsOfQuestionRowsInOrder) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    const char* patch;  // merged into data
    V want;
  };
  // A row with an ask is held to four things: asker, node, blocked_because and unknowns. The ask
  // case has the first two, so two problems remain although options and context are gone. Without
  // an ask, removing the options also puts recommendation 1 outside the now empty list.
  const Case cases[] = {
      {"complete", "{}", {}},
      {"no asker, blank node", R"({"asker":null,"node":"  "})", {"missing asker", "missing node"}},
      {"pin stops after the first four", R"({"ask":"rotate it","options":null,"context":null})",
       {"missing blocked_because", "missing unknowns"}},
      {"no ask and no options", R"({"options":null})",
       {"fewer than two options", "recommendation outside the options"}},
      {"two plain strings", R"({"options":["a","b"]})", {"option 1 has no next", "option 2 has no next"}},
      {"option text blank", R"({"options":[{"text":" ","next":"x"},{"text":"b"}]})",
       {"option 1 has no text", "option 2 has no next"}},
  };
  for (const auto& c : cases) {
    Json row = complete_row();
    // A merge patch removes a key given as null, replaces arrays whole and merges objects, so each
    // case states just its difference from the complete row.
    row["data"].merge_patch(Json::parse(c.patch));
    auto item = item_from_question_row(row, "t");
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->missing, c.want) << c.name;
    EXPECT_EQ(item->ready, c.want.empty()) << c.name;
  }
  struct CtxCase {
    const char* name;
    const char* context_patch;
    V want;
  };
  // An option of -1 or 1.5 is no valid number and voids the recommendation, while 0 or 3 is a
  // number outside the two options and is reported as such. The reversible values are matched with
  // their case, and costly asks for a cost_if_wrong as well.
  const CtxCase ctx_cases[] = {
      {"option -1", R"({"recommendation":{"option":-1,"why":"x"}})", {"missing recommendation"}},
      {"option 1.5", R"({"recommendation":{"option":1.5,"why":"x"}})", {"missing recommendation"}},
      {"option 0 without why", R"({"recommendation":{"option":0,"why":null}})",
       {"recommendation outside the options", "recommendation has no why"}},
      {"option past the list", R"({"recommendation":{"option":3,"why":"x"}})", {"recommendation outside the options"}},
      {"capital Yes", R"({"reversible":"Yes"})", {"unknown reversible: Yes"}},
      {"costly without cost", R"({"reversible":"costly"})", {"missing cost_if_wrong"}},
      {"costly with cost", R"({"reversible":"costly","cost_if_wrong":"a day"})", {}},
      {"empty reversible", R"({"reversible":""})", {"missing reversible"}},
      {"no reversible, no meanwhile", R"({"reversible":null,"meanwhile":null})",
       {"missing reversible", "missing meanwhile"}},
      {"no rationale", R"({"options_rationale":null})", {"missing options_rationale"}},
  };
  for (const auto& c : ctx_cases) {
    Json row = complete_row();
    // Patching the context one level down leaves its other members in place, so a problem can come
    // just from the patched member.
    row["data"]["context"].merge_patch(Json::parse(c.context_patch));
    auto item = item_from_question_row(row, "t");
    ASSERT_TRUE(item) << c.name;
    EXPECT_EQ(item->missing, c.want) << c.name;
  }
}

// Follows one complete row into its fields, then varies the few that are derived rather than
// copied.
TEST(AttentionRows, FieldsOfAQuestionRow) {
  auto item = item_from_question_row(complete_row(), "2026-01-01T00:00:00Z");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, "q-1");
  EXPECT_EQ(item->kind, "question");
  // The title is the first line of the question without its carriage return; the body keeps the
  // whole text.
  EXPECT_EQ(item->title, "Rotate?");
  EXPECT_EQ(item->body, std::optional<std::string>("Rotate?\r\nmore"));
  // The project is the last segment of the working directory, here api from /work/repos/api.
  EXPECT_EQ(item->project, "api");
  EXPECT_EQ(item->priority, "high");
  // The number 3 in the row's blocks is dropped.
  EXPECT_EQ(item->blocks, (std::vector<std::string>{"n-7"}));
  ASSERT_TRUE(item->asker);
  EXPECT_EQ(item->asker->session_id, std::optional<std::string>("s-1"));
  ASSERT_TRUE(item->recommendation);
  EXPECT_EQ(item->recommendation->downside, std::optional<std::string>("pause"));

  Json row = complete_row();
  // After a trailing slash the last segment is empty, and the project stays empty instead of
  // falling back to the segment before it.
  row["data"]["cwd"] = "/work/repos/api/";
  row["data"]["blocks"] = Json::array();
  // A class raises the priority by being present, even when empty; with the key erased the
  // priority is normal. Blocks are emptied first, so the class alone differs between the two
  // checks.
  row["data"]["context"]["class"] = "";
  EXPECT_EQ(item_from_question_row(row, "")->project, "");
  EXPECT_EQ(item_from_question_row(row, "")->priority, "high");
  row["data"]["context"].erase("class");
  EXPECT_EQ(item_from_question_row(row, "")->priority, "normal");

  // A question id of the wrong type inside data is not replaced by the valid one at the top level;
  // the row gives no item.
  Json mixed = Json::parse(R"({"type":"operator_question","question_id":"q-top","data":{"question_id":7}})");
  EXPECT_FALSE(item_from_question_row(mixed, ""));
}

TEST(AttentionProject, JournalPagesAndLaneIntoOneOrderedList) {
  // Each line covers one rule: the later q-a row replaces the earlier, q-b stays closed although
  // it is asked again afterwards, the superseded answer leaves q-c open, and the unparsable line
  // is skipped without losing those after it.
  const std::string journal =
      R"({"type":"operator_question","ts":"2026-01-01T00:00:00Z","data":{"question_id":"q-a","question":"old"}})"
      "\n"
      R"({"type":"operator_question","ts":"2026-01-02T00:00:00Z","data":{"question_id":"q-a","question":"new"}})"
      "\n"
      R"({"type":"operator_question_closed","data":{"question_id":"q-b"}})"
      "\n"
      R"({"type":"operator_question","ts":"2026-01-03T00:00:00Z","data":{"question_id":"q-b","question":"again"}})"
      "\n"
      R"({"type":"operator_question","ts":"2026-01-01T00:00:00Z","data":{"question_id":"q-c","question":"c"}})"
      "\n"
      R"({"type":"attention_answer","data":{"item_id":"q-c","superseded":true}})"
      "\n"
      R"({"type":"attention_answer","data":{"item_id":"q-a"}})"
      "\n"
      "not json but operator_question\n"
      R"({"type":"other","data":{"question_id":"q-z"}})"
      "\n";
  // A page becomes an item when its status is exactly open; a capital letter or a missing status
  // leaves it out.
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"open", "---\nstatus: open\nraised_at: 2026-01-05T00:00:00Z\nraised_by: w2\nnode: n-3\nrecommend: 1\n---\n"
               "# Ship it?\n## Options\n1. Yes. What happens next: ships\n2. No\n## Recommendation\nYes.\n"},
      {"capital", "---\nstatus: Open\n---\n# Not an item\n"},
      {"nostatus", "# Not an item either\n"},
  };
  // Ticked lines, lines with an arrow and lines without text give no item. The two remaining lines
  // differ in indentation and line ending.
  const std::string lane =
      "  - [ ] call the bank\n- [x] done already\n- [ ] see -> elsewhere\n- [ ]   \n- [ ] call the bank\r\n";
  auto items = project(journal, pages, lane);
  std::vector<std::string> ids;
  for (const auto& i : items) ids.push_back(i.id);
  // Both lane lines give the same id, because the surrounding blanks and the carriage return do
  // not count, and both stay in the list: duplicates are not merged. Having no time, they come
  // after the dated questions.
  EXPECT_EQ(ids, (std::vector<std::string>{"note-open", "q-a", "q-c", "mine-ee45610a73c3832c",
                                           "mine-ee45610a73c3832c"}));
  EXPECT_EQ(items[1].title, "new");
  EXPECT_EQ(items[1].state, "answered");
  EXPECT_EQ(items[2].state, "open");
  const auto& note = items[0];
  EXPECT_EQ(note.kind, "question");
  EXPECT_EQ(note.priority, "high");
  EXPECT_EQ(note.title, "Ship it?");
  // The page names a node but no blocks, and the node is taken as what the question blocks.
  EXPECT_EQ(note.blocks, (std::vector<std::string>{"n-3"}));
  ASSERT_TRUE(note.asker);
  EXPECT_EQ(note.asker->handle, "w2");
  ASSERT_TRUE(note.recommendation);
  // The number comes from the page header and the reason from the recommendation section.
  EXPECT_EQ(note.recommendation->why, "Yes.");
  EXPECT_FALSE(note.ready);
  // Option 1 takes its next step from the text after "What happens next:", so just option 2 lacks
  // one. The page has no such context fields as reversible or meanwhile, and each is reported in
  // turn.
  EXPECT_EQ(note.missing, (std::vector<std::string>{"missing blocked_because", "missing unknowns",
                                                    "option 2 has no next", "missing options_rationale",
                                                    "missing reversible", "missing meanwhile"}));
  EXPECT_EQ(items[3].title, "call the bank");
  EXPECT_EQ(items[3].project, "user");
  // An item from the lane is ready without asker, node or options; the demands made of questions
  // do not apply to it.
  EXPECT_TRUE(items[3].ready);
  EXPECT_TRUE(items[3].missing.empty());
}

// Four askers cover the outcomes: alive, registered but stale, already carrying a reach, and
// unknown to the registry.
TEST(AttentionReach, AliveAskersGetHowToAttach) {
  state::Registry reg;
  state::RegistryEntry alive;
  alive.name = "w1";
  alive.liveness = "alive";
  state::RegistryEntry idle;
  idle.name = "w2";
  idle.liveness = "stale";
  reg.agents = {alive, idle};
  std::vector<AttentionItem> items(4);
  items[0].asker = Asker{"w1", {}, {}, {}, {}, {}};
  items[1].asker = Asker{"w2", {}, {}, {}, {}, {}};
  items[2].asker = Asker{"w1", {}, {}, {}, {}, "ask in chat"};
  items[3].asker = Asker{"nobody", {}, {}, {}, {}, {}};
  attach_reach(items, reg);
  EXPECT_EQ(items[0].asker->live, std::optional<bool>(true));
  EXPECT_EQ(items[0].asker->reach, std::optional<std::string>("jiv agents attach w1"));
  // A stale asker is left unset rather than marked false.
  EXPECT_EQ(items[1].asker->live, std::nullopt);
  EXPECT_EQ(items[1].asker->reach, std::nullopt);
  // An asker that already has a reach is passed over entirely, so live stays unset although w1 is
  // alive.
  EXPECT_EQ(items[2].asker->live, std::nullopt);
  EXPECT_EQ(items[2].asker->reach, std::optional<std::string>("ask in chat"));
  EXPECT_EQ(items[3].asker->reach, std::nullopt);
}

}  // namespace
}  // namespace jiv::attention
