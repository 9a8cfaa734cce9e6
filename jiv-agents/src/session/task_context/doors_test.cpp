/*
 * Checks the show, stage, payload and prepare doors by calling their request functions directly
 * with JSON, so no process or standard input is involved. Cases start from one fixture binding,
 * either plain or stamped with its digest, and refusals are mostly compared whole, which pins
 * their wording. Answers of one door are handed to another, to show that a plain binding and the
 * digest beside it can be joined into the bound form again. Cases with files work under the test
 * tree and set the environment through a scope object.
 */
#include "session/task_context/doors.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/test_env.h"
#include "session/task_context/binding.h"
#include "session/task_context/testing/binding_fixture.h"

namespace jiv::task_context {
namespace {

namespace fs = std::filesystem;
using test_fixture::plain_binding;
using test_fixture::stamp;
using testing::tree;


// Gives the keys in the order the object iterates them, so a test can pin the order of members as
// well as their presence. The expected lists are not alphabetical, so they hold only while Json
// keeps insertion order.
std::vector<std::string> keys_of(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ShowDoor, PrintsTheLoadedBindingAnewWithoutUnknownKeys) {
  Json bound = stamp(plain_binding());
  Json with_extra = bound;
  // Added after stamping, yet the binding still loads: a member the binding does not know takes no
  // part in the digest. It is gone from the answer because that is printed from the loaded
  // binding, not echoed from the request.
  with_extra["extra"] = true;
  Json a = show_request(Json{{"binding", with_extra}});
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "bound", "binding", "stage"}));
  EXPECT_EQ(a["ok"], true);
  EXPECT_EQ(a["stage"], "prepared");
  EXPECT_FALSE(a["binding"].contains("extra"));
  EXPECT_EQ(a["binding"]["binding_digest"], bound["binding_digest"]);
  EXPECT_TRUE(a["binding"]["bundle_digest"].is_null());

  EXPECT_EQ(show_request(Json::array({bound})), refusal("malformed_binding: missing binding"))
      << "an array request has no members";
  // A null binding is a member that is present, so it gets past the missing check and fails as a
  // wrong type. The stage door differs and calls null missing.
  EXPECT_EQ(show_request(Json{{"binding", nullptr}}),
            refusal("malformed_binding: invalid type: null, expected struct BoundBinding"));
}

// The requests in the loop carry no binding at all, so a refusal about the stage shows that the
// target word is judged first.
TEST(StageDoor, UnknownStageWordsAreQuotedAndJudgedBeforeTheBinding) {
  struct Case {
    Json to;
    std::string shown;
  };
  for (const auto& c : std::vector<Case>{{"prepared", "\"prepared\""},
                                         {"Observed", "\"Observed\""},
                                         {nullptr, "\"\""},
                                         {5, "\"\""},
                                         {"a\"b\\c\td\x01\u200b", "\"a\\\"b\\\\c\\td\\u{1}\\u{200b}\""}}) {
    Json request{{"to", c.to}};
    EXPECT_EQ(stage_request(request),
              refusal("malformed_binding: unknown stage " + c.shown + " (expected submitted|observed|unavailable)"))
        << c.to.dump();
  }
  EXPECT_EQ(stage_request(Json::object()),
            refusal("malformed_binding: unknown stage \"\" (expected submitted|observed|unavailable)"));
  // With a valid target the binding is looked at next, and here null and absent give the same
  // refusal.
  EXPECT_EQ(stage_request(Json{{"to", "submitted"}, {"binding", nullptr}}),
            refusal("malformed_binding: missing binding"));
  EXPECT_EQ(stage_request(Json{{"to", "submitted"}}), refusal("malformed_binding: missing binding"));
}

TEST(StageDoor, AdvancesWithAFreshDigestBesideThePlainBinding) {
  Json bound = stamp(plain_binding());
  Json a = stage_request(Json{{"to", "submitted"}, {"binding", bound}});
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "binding", "binding_digest", "stage"}));
  EXPECT_EQ(a["stage"], "submitted");
  EXPECT_EQ(a["binding"]["stage"], "submitted");
  // The digest is answered beside the binding, not inside it, so a caller has to join the two
  // before another door will load the result.
  EXPECT_FALSE(a["binding"].contains("binding_digest"));
  // The stage is part of what is digested, so each advance needs a new digest and the old one no
  // longer fits.
  EXPECT_NE(a["binding_digest"], bound["binding_digest"]);
  // The answer's two halves make the bound form the next door loads.
  Json next = a["binding"];
  next["binding_digest"] = a["binding_digest"];
  Json observed = stage_request(Json{{"to", "observed"}, {"binding", next}});
  EXPECT_EQ(observed["stage"], "observed");
  // The answered binding has no digest, so it is stamped first. Without that the request would
  // fail on loading and never reach the transition rule under test.
  EXPECT_EQ(stage_request(Json{{"to", "unavailable"}, {"binding", stamp(observed["binding"])}}),
            refusal("stage_transition_invalid: observed -> unavailable"));
  // The request's binding was not advanced in place: it still loads at its own stage.
  EXPECT_EQ(show_request(Json{{"binding", bound}})["stage"], "prepared");
  // Stages cannot be skipped: observed is reached from submitted, as above, and not straight from
  // prepared.
  EXPECT_EQ(stage_request(Json{{"to", "observed"}, {"binding", bound}}),
            refusal("stage_transition_invalid: prepared -> observed"));
}

TEST(PayloadBlock, LinesOfTheBlock) {
  Json plain = plain_binding();
  Json bound = stamp(plain);
  const std::string digest = bound["binding_digest"];
  // The whole text is compared: the digest and stage sit in the opening tag, and the closing
  // sentence ends without a line feed.
  EXPECT_EQ(*payload_block(bound),
            "<task-context node=\"N1\" attempt=\"att-1\" binding_digest=\"" + digest +
                "\" stage=\"prepared\">\nRequired constraints:\n- keep the API\n- no new deps\n</task-context>\n"
                "The binding pointer is not a read; required sources revalidate through the resume receipt "
                "context gate.");

  // Constraints are trimmed of Unicode blanks and dropped when nothing is left, so of these three
  // only "x" makes a line. U+3000 is the ideographic space, which an ASCII trim would keep.
  plain["required_constraints"] = Json::array({"", "  x ", "\u3000"});
  auto one = *payload_block(stamp(plain));
  EXPECT_NE(one.find("Required constraints:\n- x\n</task-context>"), std::string::npos) << one;

  // When no constraint survives trimming the heading goes too. What remains is the opening tag,
  // the closing tag and the pointer sentence, three lines parted by two line feeds.
  plain["required_constraints"] = Json::array({" ", ""});
  auto none = *payload_block(stamp(plain));
  EXPECT_EQ(std::count(none.begin(), none.end(), '\n'), 2) << "three lines with no constraint";
  EXPECT_EQ(none.find("Required"), std::string::npos);

  // At most ten constraints are printed. The closing tag follows c10 directly, so the block does
  // not say that c11 was cut.
  Json eleven = Json::array();
  for (int i = 1; i <= 11; ++i) eleven.push_back("c" + std::to_string(i));
  plain["required_constraints"] = eleven;
  auto ten = *payload_block(stamp(plain));
  EXPECT_NE(ten.find("- c10\n</task-context>"), std::string::npos);
  EXPECT_EQ(ten.find("c11"), std::string::npos);

  Json wrong = bound;
  wrong["node"] = "N2";
  EXPECT_FALSE(payload_block(wrong)) << "a binding whose digest does not match gives no block";
}

// The payload door answers ok with a null block for each fault tried here, so a caller cannot tell
// from the answer what went wrong.
TEST(PayloadDoor, PathRulesAndEveryFaultAsANullBlock) {
  const fs::path good = tree() / "bound.json";
  testing::write_file(good, stamp(plain_binding()).dump());
  Json wrong = stamp(plain_binding());
  // Changed after stamping, so the file parses well but its digest no longer fits.
  wrong["attempt"] = "other";
  const fs::path bad = tree() / "wrong.json";
  testing::write_file(bad, wrong.dump());
  const fs::path fifo = tree() / "fifo";
  // Nothing ever opens the writing end, so a plain blocking open for reading would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path not_utf8 = tree() / "latin1.json";
  // A lone 0xE9 byte is Latin-1 text and not valid UTF-8.
  testing::write_file(not_utf8, "{\"node\":\"\xe9\"}");

  const Json null_block{{"ok", true}, {"block", nullptr}};
  {
    testing::EnvScope env("JIV_TASK_CONTEXT_FILE", good.string());
    auto from_env = payload_request(Json::object());
    ASSERT_TRUE(from_env["block"].is_string());
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // block begins with the tag.
    EXPECT_EQ(from_env["block"].get<std::string>().rfind("<task-context node=\"N1\"", 0), 0u);
    EXPECT_EQ(payload_request(Json{{"path", "   "}}), null_block) << "a blank path beats the environment";
    EXPECT_TRUE(payload_request(Json{{"path", 7}})["block"].is_string()) << "a path that is no text is absent";
    EXPECT_TRUE(payload_request(Json{{"path", " " + good.string() + "\n"}})["block"].is_string()) << "trimmed";
  }
  {
    testing::EnvScope env("JIV_TASK_CONTEXT_FILE", std::nullopt);
    EXPECT_EQ(payload_request(Json::object()), null_block);
  }
  // In turn a stale digest, a FIFO, bytes that are not UTF-8, a path that does not exist and a
  // directory.
  for (const fs::path& p : {bad, fifo, not_utf8, tree() / "missing.json", tree()})
    EXPECT_EQ(payload_request(Json{{"path", p.string()}}), null_block) << p;
}

TEST(PrepareDoor, AnswersTheBindingWithItsDigestAndKeepsItsStage) {
  Json plain = plain_binding();
  plain["binding_digest"] = std::string(64, '0');
  plain["stage"] = "submitted";
  // An empty `out` means no file, so this run only answers.
  Json a = prepare_request(Json{{"binding", plain}, {"out", ""}});
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"ok", "binding", "binding_digest", "stage"}));
  EXPECT_EQ(a["stage"], "submitted");
  EXPECT_FALSE(a["binding"].contains("binding_digest"));
  EXPECT_TRUE(a["binding"]["bundle_reference"].is_null());
  EXPECT_EQ(a["binding_digest"], *read_binding(plain)->digest()) << "the stale stamp in the request is ignored";
  EXPECT_EQ(prepare_request(Json::object()), refusal("malformed_binding: missing binding"));
  // The refusal names TaskContextBinding because prepare reads the plain form; the show door loads
  // the bound form and names BoundBinding.
  EXPECT_EQ(prepare_request(Json{{"binding", nullptr}}),
            refusal("malformed_binding: invalid type: null, expected struct TaskContextBinding"));
}

TEST(PrepareDoor, WritesTheBoundFormThatShowLoads) {
  // Neither parent directory exists yet; the door makes both before it writes.
  const fs::path out = tree() / "deep/er/bound.json";
  Json a = prepare_request(Json{{"binding", plain_binding()}, {"out", out.string()}});
  ASSERT_EQ(a["ok"], true) << a.dump();
  const std::string text = testing::read_file(out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"node\": \"N1\",\n"), std::string::npos) << "pretty, two spaces, one member per line";
  // Searched for in the text, because indexing a mutable Json gives null for an absent member as
  // well.
  EXPECT_NE(text.find("\"bundle_digest\": null"), std::string::npos);
  auto file = json_text::parse(text);
  ASSERT_TRUE(file);
  // The bound form is the plain binding with the digest as its last member, and parsing keeps that
  // order.
  EXPECT_EQ(file->rbegin().key(), "binding_digest");
  Json shown = show_request(Json{{"binding", *file}});
  EXPECT_EQ(shown["binding"]["binding_digest"], a["binding_digest"]);
  Json back = shown["binding"];
  // Without the digest the loaded binding must equal the one prepare answered, so nothing is lost
  // or altered on the way through the file.
  back.erase("binding_digest");
  EXPECT_EQ(back, a["binding"]);
}

TEST(PrepareDoor, RefusalsWriteNothing) {
  const fs::path out = tree() / "kept.json";
  testing::write_file(out, "before\n");
  Json invalid = plain_binding();
  // Readable as a binding but refused by validation, which runs before the digest is computed and
  // before `out` is touched.
  invalid["plan_digest"] = "short";
  EXPECT_EQ(prepare_request(Json{{"binding", invalid}, {"out", out.string()}}),
            refusal("malformed_binding: plan_digest is not sha256 hex"));
  EXPECT_EQ(testing::read_file(out), "before\n");

  const fs::path never = tree() / "sub/never.json";
  EXPECT_EQ(prepare_request(Json{{"binding", invalid}, {"out", never.string()}})["ok"], false);
  EXPECT_FALSE(fs::exists(never.parent_path())) << "no directory is made for a refused binding";

  // `out` of another kind is ignored like an absent one.
  EXPECT_EQ(prepare_request(Json{{"binding", plain_binding()}, {"out", 3}})["ok"], true);

  // The target itself is a directory, so making the parent succeeds and it is the write that
  // fails.
  fs::create_directories(tree() / "adir");
  EXPECT_EQ(prepare_request(Json{{"binding", plain_binding()}, {"out", (tree() / "adir").string()}}),
            refusal("out_write_failed: Is a directory"));
  testing::write_file(tree() / "afile", "x");
  // Here a regular file stands where the parent directory should be. Only the start of the reason
  // is compared, since the rest is the system's own message.
  Json under_file = prepare_request(Json{{"binding", plain_binding()}, {"out", (tree() / "afile/b.json").string()}});
  EXPECT_EQ(under_file["reason"].get<std::string>().rfind("out_write_failed: ", 0), 0u) << under_file.dump();
}

}  // namespace
}  // namespace jiv::task_context
