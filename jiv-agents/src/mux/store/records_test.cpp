/*
 * Exercises the store document's reader and writer through read_document and write_document, along
 * with the identity helpers, using literal JSON and records built in memory. Refused texts are
 * checked for the fault they name and, in a few cases, for the exact line and column. Accepted
 * texts are checked through the fields they fill and through what is written back. A round trip
 * with nearly all fields set ties the two directions together, so a field handled on one side
 * alone shows up as a difference.
 */
#include <gtest/gtest.h>

#include "mux/store/squad_store.h"

namespace jiv::squad_store {
namespace {

// A refused text is recorded as a failure with its error, and an empty store is returned so that
// the test can go on. Callers that index into the result therefore check its size first or use
// at().
StoreFile read_ok(std::string_view text) {
  auto r = read_document(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << (r ? "" : r.error());
  return r ? *r : StoreFile{};
}

// Gives an empty string after recording the failure, so later searches in the text fail as well
// instead of reading a missing value.
std::string written(const StoreFile& f) {
  auto r = write_document(f);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Sets the slot and leaves the rest at its defaults; the round trip test expects such a tree to be
// written with its slot key alone.
proto::LayoutTreeSpec leaf(std::string slot) {
  proto::LayoutTreeSpec t;
  t.slot = std::move(slot);
  return t;
}

// A split of two leaves whose slot names match the two entries in slots. One slot has a pane_id
// and no cwd, the other a cwd and no pane_id, so both optional fields are seen set and unset.
StoredTabTree two_pane_tree() {
  StoredTabTree t;
  t.tab_name = "main";
  t.tree.leaf = false;
  t.tree.axis = proto::Axis::Vertical;
  // The share 0.5 is exact in binary, so it survives being printed and parsed and the trees can be
  // compared for equality.
  t.tree.children = {{0.5f, leaf("a")}, {0.5f, leaf("b")}};
  proto::LayoutSlot a;
  a.name = "a";
  a.binding.kind = proto::LayoutBinding::Kind::anchor;
  a.pane_id = 3;
  proto::LayoutSlot b;
  b.name = "b";
  b.binding.kind = proto::LayoutBinding::Kind::jiv;
  b.binding.jiv = "worker-1";
  b.cwd = "/u/app";
  t.slots = {a, b};
  t.focus = "b";
  return t;
}

TEST(StoreRecords, OnlyVersionReadsAsAnEmptyStore) {
  // Spaces and newlines after the closing brace are accepted, whereas a second value there is
  // refused, as a case in the next test shows.
  StoreFile f = read_ok("{\"version\":1}  \n\n");
  // Equality holds only if keys absent from the text leave their fields at the defaults of
  // StoreFile.
  EXPECT_EQ(f, StoreFile{});
  // Another version reads here; refusing it is the store's business.
  EXPECT_EQ(read_ok(R"({"version":2})").version, 2u);
}

TEST(StoreRecords, RefusalsNameTheirFault) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The pairs mark where one message gives way to another: a pane_id of -1 is an invalid value but
  // 1.5 an invalid type, and 4294967296 is one more than a u32 can hold. The repeated slot and
  // name keys sit inside layout records, where the refusal does not depend on the record knowing
  // the key.
  const Case cases[] = {
      {"{}", "missing field `version`"},
      {R"({"version":1,"squads":[{"key":"a"}]})", "missing field `name`"},
      {R"({"version":1,"squads":[{"name":"","key":"a","key":"b"}]})", "duplicate field `key`"},
      {R"({"version":1,"external_lifecycle":[{"attach_id":"0badf00d","state":"Stopped"}]})",
       "unknown variant `Stopped`, expected one of `stopping`, `stopped`, `removing`, `failed`, `unknown`"},
      {R"({"version":1,"external_lifecycle":[{"attach_id":"0badf00d","state":null}]})", "invalid type: null"},
      {R"({"version":1,"external_lifecycle":[{"name":"x"}]})", "missing field `attach_id`"},
      {R"({"version":1,"squads":[{"name":"w","tab_trees":[{"focus":null}]}]})", "missing field `tree`"},
      {R"({"version":1,"squads":[{"name":"w","tab_trees":[{"tree":{"slot":"a"}}]}]})", "missing field `slots`"},
      {R"({"version":1,"squads":[{"name":"w","tab_specs":[{"tab_name":"t"}]}]})", "missing field `spec`"},
      {R"({"version":1,"squads":[{"name":"w","members":[{"detached":null}]}]})", "invalid type: null"},
      {R"({"version":1,"squads":[{"name":"w","members":[{"pane_id":-1}]}]})", "invalid value: integer `-1`"},
      {R"({"version":1,"squads":[{"name":"w","members":[{"pane_id":1.5}]}]})", "invalid type: floating point"},
      {R"({"version":1,"squads":[{"name":"w","members":[{"cwd":7}]}]})", "invalid type: integer `7`"},
      {R"({"version":1,"squads":[{"name":"w","origins":"/u/app"}]})", "invalid type: string \"/u/app\""},
      {R"({"version":1,"squads":[{"name":null}]})", "invalid type: null"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"next_pane_id":"3"})", "invalid type: string \"3\", expected u64"},
      {R"({"version":1,"generations":{"name:w":true}})", "invalid type: boolean `true`"},
      {R"({"version":1} {})", "expected end of input"},
      {R"({"version":1,"squads":[{"name":"w","members":[{"cwd":"/a","x":1,"cwd":"/b"}]}]})", "duplicate field `cwd`"},
      {R"({"version":1,"squads":[{"name":"w","tab_trees":[{"tree":{"slot":"a","slot":"b"},"slots":[]}]}]})",
       "duplicate field `slot`"},
      {R"({"version":1,"squads":[{"name":"w","tab_trees":[{"tree":{"slot":"a"},"slots":[{"name":"a","name":"b"}]}]}]})",
       "duplicate field `name`"},
      {R"({"version":1,"version":1})", "duplicate field `version`"},
      {"{", "syntax error"},
  };
  for (const Case& c : cases) {
    auto r = read_document(c.text);
    // Has to be an ASSERT, since error() is read next and there is none when the text was
    // accepted.
    ASSERT_FALSE(r.has_value()) << c.text;
    // Looks for a part of the message, because the expected type and the position may follow it.
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << " -> " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

TEST(StoreRecords, OnlyKnownKeysMayNotRepeat) {
  // Keys a record does not know are read past however often they come, and so is
  // whatever their values hold; a repeated identity in the generations keeps its last count.
  StoreFile f = read_ok(
      R"({"version":1,"x":1,"x":2,"generations":{"name:w":1,"name:w":5},"squads":[{"name":"w","later":{"a":1,"a":2},)"
      R"("later":[],"members":[{"attach_id":"0badf00d","extra":0,"extra":1}]}]})");
  // The text gives name:w first 1 and then 5, and the later count is the one kept.
  EXPECT_EQ(f.generations, (Generations{{"name:w", 5}}));
  ASSERT_EQ(f.squads.size(), 1u);
  EXPECT_EQ(f.squads[0].members.at(0).attach_id, "0badf00d");
}

TEST(StoreRecords, AMissingKeyIsPlacedAtItsRecordsClosingBrace) {
  auto r = read_document("{\n  \"version\": 1,\n  \"squads\": [\n    {\"key\": \"k\", \"x\": [[1]]}\n  ]\n}");
  ASSERT_FALSE(r.has_value());
  // The fourth line has four spaces, then the record's opening brace at column 5 and its closing
  // brace at column 28. The nested arrays under x must not be taken for the record's end.
  EXPECT_EQ(r.error(), "missing field `name` at line 4 column 28");
  // A repeated unknown key whose first value held objects does not shift the place.
  auto past = read_document("{\"version\":1,\"x\":{\"a\":[{}]},\"x\":{\"b\":2},\n \"squads\":[{\"key\":\"k\"}]}");
  ASSERT_FALSE(past.has_value());
  // The values under x hold three objects in all. None of them takes a number, so the squad is
  // still ordinal 1 after the store's 0, and its brace is at column 22.
  EXPECT_EQ(past.error(), "missing field `name` at line 2 column 22");
  auto top = read_document("{\n  \"squads\": []\n}");
  ASSERT_FALSE(top.has_value());
  // Here the store itself lacks the key, so the place is the brace that closes the whole document.
  EXPECT_EQ(top.error(), "missing field `version` at line 3 column 1");
}

TEST(StoreRecords, AnEmptyMemberWritesBackWithItsAlwaysKeysOnly) {
  StoreFile f = read_ok(R"({"version":1,"squads":[{"name":"w","members":[{}]}]})");
  ASSERT_EQ(f.squads.size(), 1u);
  ASSERT_EQ(f.squads[0].members.size(), 1u);
  // An empty object must give the same member as a default one, which shows that no key of a
  // member is required.
  EXPECT_EQ(f.squads[0].members[0], StoredMember{});
  const std::string text = written(f);
  // The search includes the indentation: a member's keys lie five levels deep at two spaces each,
  // hence the ten spaces. It also ends at the closing brace, so an extra key after worker would
  // make it fail.
  EXPECT_NE(text.find("\"members\": [\n        {\n          \"attach_id\": \"\",\n          \"tombstone\": false,\n"
                      "          \"tab_name\": null,\n          \"cwd\": null,\n          \"worker\": null\n        }\n"
                      "      ]"),
            std::string::npos)
      << text;
}

TEST(StoreRecords, NullAndFalseMemberKeysAreLeftOutOnWrite) {
  StoreFile f =
      read_ok(R"({"version":1,"squads":[{"name":"w","members":[{"attach_id":"0badf00d","pane_id":null,"harness":null,)"
              R"("detached":false,"tombstone_reason":null,"harness_session_id":null,"noise":[1,2,3]}]}]})");
  const StoredMember& m = f.squads.at(0).members.at(0);
  EXPECT_FALSE(m.pane_id);
  EXPECT_FALSE(m.harness);
  const std::string text = written(f);
  // The names are searched with their quotes, so "harness" matches that key alone and not the
  // start of "harness_session_id". The noise key shows that what the reader passes over is not
  // written back.
  for (const char* gone :
       {"\"pane_id\"", "\"harness\"", "\"detached\"", "\"tombstone_reason\"", "\"harness_session_id\"", "\"noise\""})
    EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in " << text;
}

// Fields are given values other than their defaults where possible, because a field that the
// writer or reader dropped would otherwise still compare equal.
TEST(StoreRecords, EveryRecordRoundTrips) {
  StoreFile f;
  f.generations = {{"name:w", 4}, {"key:00ff00ff00ff00ff", 1}};
  f.next_pane_id = 17;
  StoredSquad s;
  s.name = "w";
  s.origins = {"/u/a/app", "/u/b/app"};
  StoredMember full;
  full.attach_id = "0badf00d";
  full.tombstone = true;
  full.tombstone_reason = "session retired by harness";
  full.detached = true;
  full.tab_name = "main";
  full.cwd = "/u/a/app";
  full.worker = "w-1";
  full.harness = "claude";
  full.harness_session_id = "s-1";
  full.pane_id = 9;
  // The empty member beside the full one covers the keys that are left out on writing and must
  // come back as unset.
  s.members = {full, StoredMember{}};
  s.created_at = "2026-01-02T03:04:05Z";
  StoredTabSpec spec;
  spec.tab_name = "main";
  spec.spec.template_name = proto::TemplateName::Grid2x2;
  // One binding is left at its default and one is filled, so both forms pass through the layout
  // reader and writer.
  spec.spec.slots = {proto::SlotBinding{}, proto::SlotBinding{"w-1"}};
  s.tab_specs = {spec};
  // Has no tab name, focus or slots, the opposite of the two pane tree beside it.
  StoredTabTree bare;
  bare.tree = leaf("only");
  s.tab_trees = {two_pane_tree(), bare};
  s.active_tab = 1;
  // This squad has a key and no name. The name is still written, as an empty string, which is
  // enough for the reader's required key.
  StoredSquad keyed;
  keyed.key = "00ff00ff00ff00ff";
  f.squads = {s, keyed};
  ExternalLifecycle rec;
  rec.attach_id = "0badf00d";
  rec.name = "w-1";
  rec.cwd = "/u";
  rec.state = ExternalState::removing;
  rec.generation = 3;
  rec.updated_at = "2026-01-02T03:04:05Z";
  // The quotes and the newline must be escaped on writing and restored on reading.
  rec.reason = "exit 1: \"quoted\"\n";
  f.external_lifecycle = {rec};

  const std::string text = written(f);
  EXPECT_EQ(read_ok(text), f);
  // A tab without a name or focus is written with both null and reads back absent.
  EXPECT_NE(text.find("\"tab_name\": null,\n          \"tree\": {\n            \"slot\": \"only\"\n          },\n"
                      "          \"slots\": [],\n          \"focus\": null\n"),
            std::string::npos)
      << text;
}

TEST(StoreRecords, TheDocumentIsTwoSpaceJsonWithoutAFinalNewline) {
  StoreFile f;
  f.next_pane_id = 2;
  // Compares the whole text, so the key order, the empty containers and the missing newline at the
  // end are all fixed by this one check.
  EXPECT_EQ(written(f),
            "{\n  \"version\": 1,\n  \"generations\": {},\n  \"next_pane_id\": 2,\n  \"squads\": [],\n"
            "  \"external_lifecycle\": []\n}");
  StoredSquad s;
  s.name = "caf\xc3\xa9";
  f.squads = {s};
  EXPECT_NE(written(f).find("\"name\": \"caf\xc3\xa9\""), std::string::npos);
  // The byte 0xff cannot occur in UTF-8, so writing has to return an error, and must do so without
  // letting the library's exception out.
  f.squads[0].name = "bad\xff";
  EXPECT_FALSE(write_document(f).has_value());
}

TEST(StoreRecords, IdentityPrefersTheName) {
  EXPECT_EQ(identity("w", "k"), "name:w");
  EXPECT_EQ(identity("", "k"), "key:k");
  EXPECT_EQ(identity("", ""), std::nullopt);
  StoredSquad a, b, c;
  a.name = "w";
  a.created_at = "first";
  b.name = "w";
  b.created_at = "second";
  // Rows a and b share name:w, so b replaces a, and c has neither name nor key and is left out.
  // That leaves one entry from three rows.
  auto by_id = squads_by_identity({a, b, c});
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id.at("name:w").created_at, "second");
}

}  // namespace
}  // namespace jiv::squad_store
