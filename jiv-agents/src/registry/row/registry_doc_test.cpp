/*
 * Pins the registry document's JSON reading and writing, its row lookups, its error texts and the
 * row selections made around a write, by comparing them with literal expected values. Documents
 * enter a test by two paths: decoded from JSON text, or assembled in memory from rows, and the
 * second path skips the decoder's checks and defaults. Encoding tests compare whole strings, so
 * member order, omitted members and number spelling all count as behaviour. Lookup tests compare
 * addresses inside `agents`, while selection tests compare indices into the list passed in. The
 * tests share no state and can run in any order.
 */
#include "registry/row/registry_doc.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"

namespace jiv::state {
namespace {

// A failed decode is recorded with the input and the decoder's message, then an empty document is
// returned so the test goes on. Later expectations in the same test may then fail as a
// consequence, so the first failure is the one to look at.
Registry read(const std::string& text) {
  auto r = decode_registry_text(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : Registry{};
}

// An input that decodes after all is recorded as a failure and gives an empty string, which then
// also fails the caller's comparison with the expected message.
std::string read_error(const std::string& text) {
  auto r = decode_registry_text(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// Fills in `cwd` because the decoder requires it next to `name`. The status stays at the struct's
// own default, which is written as "spawning", whereas a row decoded without a status is written
// as "live".
RegistryEntry row(std::string name, std::optional<std::string> hsid = std::nullopt) {
  RegistryEntry e;
  e.name = std::move(name);
  e.cwd = "/x";
  e.harness_session_id = std::move(hsid);
  return e;
}

TEST(Registry, EmptyAndMinimalDocuments) {
  EXPECT_EQ(encode_registry_text(Registry{}), R"({"schema_version":40,"agents":[]})");
  // A missing `agents` reads as an empty list and is still written, so both documents end in the
  // same text.
  EXPECT_EQ(encode_registry_text(read(R"({"schema_version":40})")), R"({"schema_version":40,"agents":[]})");
  EXPECT_EQ(read_error(R"({"agents":[]})"), "missing field `schema_version`");
  EXPECT_NE(read_error("[]").find("expected struct Registry"), std::string::npos);
}

TEST(Registry, EntriesIsTheLegacySpellingOfAgents) {
  auto doc = read(R"({"schema_version":40,"entries":[{"name":"a","cwd":"/x"}]})");
  ASSERT_EQ(doc.agents.size(), 1u);
  EXPECT_EQ(encode_registry_text(doc).find("entries"), std::string::npos);
  // Both spellings fill one field, so giving both is a repeat even when the lists are empty, and
  // the error names `agents` whichever spelling was used.
  EXPECT_EQ(read_error(R"({"schema_version":40,"agents":[],"entries":[]})"), "duplicate field `agents`");
  EXPECT_EQ(read_error(R"({"schema_version":40,"agents":[],"agents":[]})"), "duplicate field `agents`");
  // A parsed object keeps one value per key, so a literal repeat of `agents` can no longer be seen
  // in it. Two different spellings do survive parsing, which is why the value decoder needs its
  // own check.
  auto value = nlohmann::ordered_json::parse(R"({"schema_version":40,"entries":[],"agents":[]})");
  ASSERT_FALSE(decode_registry(value));
  EXPECT_EQ(decode_registry(value).error().message(), "duplicate field `agents`");
}

TEST(Registry, UnknownMembersMoveBetweenStampsAndAgents) {
  // The unknown key `zz` occurs twice, which is allowed: the later value 2 wins but stays at the
  // first position, ahead of `aa`. The 1.0 must not be shortened to 1.
  auto doc = read(R"({"agents":[],"zz":1,"schema_version":40,"writer_rev":"abc","aa":{"k":[1.0]},"zz":2})");
  EXPECT_EQ(encode_registry_text(doc),
            R"({"schema_version":40,"writer_rev":"abc","zz":2,"aa":{"k":[1.0]},"agents":[]})");
}

TEST(Registry, StampRules) {
  // Level 0 decodes without error, so a successful decode does not mean the level is a supported
  // one. A null in an optional stamp reads as absent, and the stamp is then left out on writing.
  auto doc = read(R"({"schema_version":0,"writer_rev":null,"min_writer_version":null})");
  EXPECT_EQ(doc.schema_version, 0u);
  EXPECT_FALSE(doc.writer_rev);
  EXPECT_FALSE(doc.min_writer_version);
  EXPECT_EQ(encode_registry_text(doc), R"({"schema_version":0,"agents":[]})");
  // The level must be an integer token that fits 32 unsigned bits: 4294967296 is one past the
  // largest, and 40.0 is refused although its value is whole.
  for (const char* bad : {"-1", "4294967296", "40.5", "40.0", "null", "\"40\""})
    EXPECT_FALSE(decode_registry_text(std::string(R"({"schema_version":)") + bad + "}")) << bad;
  EXPECT_FALSE(decode_registry_text(R"({"schema_version":40,"writer_rev":5})"));
  // Null is not the same as absent here: leaving `agents` out gives an empty list, but an explicit
  // null fails the document.
  EXPECT_FALSE(decode_registry_text(R"({"schema_version":40,"agents":null})"));
  EXPECT_EQ(read_error(R"({"schema_version":40,"schema_version":41})"), "duplicate field `schema_version`");
}

TEST(Registry, OneBadRowFailsTheDocument) {
  EXPECT_EQ(read_error(R"({"schema_version":40,"agents":[{"name":"a","cwd":"/x"},{"name":"b"}]})"),
            "missing field `cwd`");
  // A repeated key inside the second row is found through its path.
  EXPECT_EQ(
      read_error(R"({"schema_version":40,"agents":[{"name":"a","cwd":"/x"},{"name":"b","cwd":"/y","cwd":"/z"}]})"),
      "duplicate field `cwd`");
  // The same key repeated in a carried member is not a field of the row.
  EXPECT_TRUE(
      decode_registry_text(R"({"schema_version":40,"x":{"cwd":1,"cwd":2},"agents":[{"name":"a","cwd":"/x"}]})"));
}

TEST(Registry, CanonicalDocumentRoundTripsByteForByte) {
  // The text is already in stored order, so any reordering shows up as a difference. The first row
  // also shows which absent values are written as null, such as `log_path`, while others such as
  // `pid` are left out.
  const std::string text =
      R"({"schema_version":40,"min_writer_version":38,"writer_rev":"0123456789abcdef0123456789abcdef01234567",)"
      R"("future":{"b":[1,2.0,-3,"é"],"a":null},"agents":[)"
      R"({"name":"a","cwd":"/x","mcp_channel_id":null,"status":"live","last_message_at":null,"created_at":"","log_path":null},)"
      R"({"name":"b","aliases":["bee"],"short_id":"k1","cwd":"/y","harness":"codex","harness_session_id":"s-1",)"
      R"("mcp_channel_id":"m","status":"exited","last_message_at":null,"created_at":"2026-01-01T00:00:00Z",)"
      R"("pid":7,"log_path":null,"mux":{"session":"main","pane_id":4},"role_level":1,"unknown_row_key":[{"z":1,"a":2}]}]})";
  auto doc = read(text);
  EXPECT_EQ(encode_registry_text(doc), text);
  // Goes through the JSON value instead of text, so the value encoder and value decoder are held
  // to the same round trip.
  auto again = decode_registry(encode_registry(doc));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, doc);
}

// The stored text is written straight from the rows, not printed from a JSON
// value built first. It must be the bytes the value encoder prints, which are
// the bytes stored before: every field form, escape and number kind below.
TEST(Registry, TextEncoderWritesTheBytesTheValueEncoderPrints) {
  const std::string head = R"({"schema_version":40,"agents":[)";
  // The members that follow `name` and `cwd` when a decoded row gave nothing else. They are
  // written even without a value, so expected texts below splice this in.
  const std::string always =
      R"("mcp_channel_id":null,"status":"live","last_message_at":null,"created_at":"","log_path":null)";
  // Written in stored order, so it is stored as it reads.
  const std::string full =
      head +
      R"({"name":"a","aliases":["x","y"],"short_id":"s1","provider":"anthropic","model":"m","context_used_pct":42,)"
      R"("cwd":"/w","harness":"claude","harness_session_id":"h1","predecessor_session_ids":["p0"],)"
      R"("pending_session_row":{"k":"v"},"harness_args":["--x","y z"],"mcp_channel_id":"c","status":"busy",)"
      R"("last_message_at":"2026-01-01T00:00:00Z","created_at":"2026-01-01T00:00:00Z","pid":7,"log_path":"/l",)"
      R"("inside_leg":{"state":"blocked","seq":3,"reason":"r","received_at":"2026-01-01T00:00:00Z","ttl_ms":5,)"
      R"("posture":{"kind":"observed","sandbox":"s","approval":"a"}},)"
      R"("stop":{"by":"stop-verb","at":"2026-01-01T00:00:00Z","reason":"why"},"mux":{"session":"m","pane_id":4},)"
      R"("screen_state":{"state":"idle","rule":"prompt","seq":2,"at":"2026-01-01T00:00:00Z","ttl_ms":9,)"
      R"("answerable":{"q":[1,2.5,null,true]}},"role_level":2,"granted_writable_roots":["/a"]}]})";
  // `input` is what gets decoded and `stored` is the exact text expected back; `what` only labels
  // a failure.
  struct Case {
    const char* what;
    std::string input;
    std::string stored;
  };
  // Input and stored text differ wherever writing normalises: 1e300 becomes 1e+300, the two legacy
  // session keys disappear instead of being carried as unknown members, and an empty `aliases` or
  // `short_id` is dropped while an empty `provider` is kept.
  const std::vector<Case> cases = {
      {"every sub-record and list", full, full},
      {"records without their optional members",
       head + R"({"name":"a","cwd":"/w","inside_leg":{"state":"done","seq":0,"received_at":""},)"
              R"("stop":{"by":"b","at":"t","reason":null},"screen_state":{"state":"","rule":"","seq":0,"at":""}}]})",
       head + R"({"name":"a","cwd":"/w",)" + always +
           R"(,"inside_leg":{"state":"done","seq":0,"received_at":""},"stop":{"by":"b","at":"t"},)"
           R"("screen_state":{"state":"","rule":"","seq":0,"at":""}}]})"},
      {"keys out of order, legacy keys, nulls and unknown numbers",
       head + R"({"status":"idle","cwd":"/w","claude_session_uuid":"u","name":"b","codex_session_id":"c","model":null,)"
              R"("mcp_channel_id":null,"zz":1,"aa":[-5,1.0,-0.0,1e300,-9223372036854775808,18446744073709551615],)"
              R"("nested":{"b":{"c":[[]],"d":{}},"a":false}}]})",
       head + R"({"name":"b","cwd":"/w","mcp_channel_id":null,"status":"idle","last_message_at":null,"created_at":"",)"
              R"("log_path":null,"zz":1,"aa":[-5,1.0,-0.0,1e+300,-9223372036854775808,18446744073709551615],)"
              R"("nested":{"b":{"c":[[]],"d":{}},"a":false}}]})"},
      {"largest integers of each width",
       head + R"({"name":"a","cwd":"/w","context_used_pct":255,"context_used_tokens":18446744073709551615,)"
              R"("pid":4294967295,"pid_start_time":18446744073709551615,"role_level":0}]})",
       head + R"({"name":"a","context_used_pct":255,"context_used_tokens":18446744073709551615,"cwd":"/w",)"
              R"("mcp_channel_id":null,"status":"live","last_message_at":null,"created_at":"","pid":4294967295,)"
              R"("pid_start_time":18446744073709551615,"log_path":null,"role_level":0}]})"},
      {"escapes, unicode and empty values",
       head +
           R"({"name":"q\"b\\s\/t\u0001\n\t\u007f\u001f","cwd":"\u00e9\ud83d\ude00\u2028","provider":"","short_id":"",)"
           R"("aliases":[],"project_root":"","harness_args":["","\"",""],"ключ":"значение","a\"b":"\u0000"}]})",
       head +
           "{\"name\":\"q\\\"b\\\\s/"
           "t\\u0001\\n\\t\x7f\\u001f\",\"provider\":\"\",\"cwd\":\"\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\xa8\","
           "\"harness_args\":[\"\",\"\\\"\",\"\"]," +
           always + ",\"ключ\":\"значение\",\"a\\\"b\":\"\\u0000\"}]}"},
      {"stamps and unknown document members",
       R"({"agents":[{"name":"a","cwd":"/w"},{"name":"b","cwd":"/v","status":"permanent_dead"}],)"
       R"("writer_rev":"r\u00e9v","schema_version":41,"min_writer_version":0,"x":{"y":[1.5]},"entries_note":"\\"})",
       R"({"schema_version":41,"min_writer_version":0,"writer_rev":"rév","x":{"y":[1.5]},"entries_note":"\\","agents":[)"
       R"({"name":"a","cwd":"/w",)" +
           always +
           R"(},{"name":"b","cwd":"/v","mcp_channel_id":null,"status":"permanent_dead",)"
           R"("last_message_at":null,"created_at":"","log_path":null}]})"},
  };
  for (const auto& c : cases) {
    Registry doc = read(c.input);
    EXPECT_EQ(encode_registry_text(doc), c.stored) << c.what;
    // Both encoders are compared with the literal, not just with each other, so a mistake they
    // share is still caught.
    EXPECT_EQ(json_text::compact_dumps(encode_registry(doc), false), c.stored) << c.what;
    for (const auto& r : doc.agents)
      EXPECT_EQ(encode_entry_text(r), json_text::compact_dumps(encode_entry(r), false)) << c.what;
  }

  // What only a program puts in a row: text that is not UTF-8 (repaired as the
  // printer repairs it) and unknown members that shadow named or reserved keys.
  Registry doc;
  // Neither 0xff nor a lone lead byte 0xc3 is valid UTF-8. Each is replaced by its own U+FFFD
  // (bytes ef bf bd), hence two replacements after the `n` in the stored name.
  RegistryEntry bad = row("n\xff\xc3");
  // The unknown `name` must be dropped, or the row would carry that key twice. The other key is
  // kept, with its bad byte repaired just as in a value.
  bad.extra = JsonBox(Json{{"name", "shadow"}, {"k\xfe", "v"}});
  doc.agents.push_back(bad);
  // `agents` and `schema_version` are dropped for the same reason: written out, they would give a
  // document that the text decoder refuses as having duplicate fields. Only `kept` survives.
  doc.extra = JsonBox(Json{{"agents", 1}, {"schema_version", 2}, {"kept", "\x80"}});
  const std::string stored =
      "{\"schema_version\":40,\"kept\":\"\xef\xbf\xbd\",\"agents\":[{\"name\":\"n\xef\xbf\xbd\xef\xbf\xbd\","
      "\"cwd\":\"/x\",\"mcp_channel_id\":null,\"status\":\"spawning\",\"last_message_at\":null,"
      "\"created_at\":\"\",\"log_path\":null,\"k\xef\xbf\xbd\":\"v\"}]}";
  EXPECT_EQ(encode_registry_text(doc), stored);
  EXPECT_EQ(json_text::compact_dumps(encode_registry(doc), false), stored);
  EXPECT_EQ(encode_entry_text(bad), json_text::compact_dumps(encode_entry(bad), false));
}

TEST(Registry, FindByNameAliasOrFullSessionId) {
  Registry doc;
  doc.agents = {row("alpha", "AAAAAAAA-1111-4111-8111-111111111111"), row("beta", "ses_Mixed9"), row("gamma")};
  doc.agents[2].aliases = {"g"};
  EXPECT_EQ(doc.find("alpha"), &doc.agents[0]);
  EXPECT_EQ(doc.find("g"), &doc.agents[2]);
  // Surrounding whitespace is ignored and this UUID matches regardless of letter case, although
  // the row stores it in capitals. Names get no such leniency, as the `Alpha` lookup below shows.
  EXPECT_EQ(doc.find(" aaaaaaaa-1111-4111-8111-111111111111\n"), &doc.agents[0]);
  EXPECT_EQ(doc.find("aaaaaaaa"), nullptr) << "a handle is not a full id";
  EXPECT_EQ(doc.find("ses_Mixed9"), &doc.agents[1]);
  EXPECT_EQ(doc.find("ses_mixed9"), nullptr) << "ses_ ids compare exactly";
  EXPECT_EQ(doc.find("Alpha"), nullptr);
  // The pointer refers to the element inside `agents`, so the change is visible in the document.
  // Adding or removing rows can invalidate such a pointer.
  doc.find_mut("beta")->model = "m";
  EXPECT_EQ(doc.agents[1].model, "m");
}

TEST(Registry, FindRefusesANameTwoRowsAnswerTo) {
  Registry doc;
  // Rows 0 and 1 answer to `k` by name and by alias, row 2 only by session id. Two name matches
  // must end the search with nothing; falling through to session ids would wrongly return row 2.
  doc.agents = {row("k"), row("other"), row("third", "k")};
  doc.agents[1].aliases = {"k"};
  EXPECT_EQ(doc.find("k"), nullptr) << "ambiguous name wins over a full-id match";
  // One row naming the key twice counts once.
  Registry one;
  one.agents = {row("k")};
  // Matches are counted per row, not per matching field, so name and alias together still make one
  // hit.
  one.agents[0].aliases = {"k"};
  EXPECT_EQ(one.find("k"), &one.agents[0]);
}

TEST(Registry, FindBySessionUsesTheLegacyProviderWhenHarnessIsEmpty) {
  Registry doc;
  // Both rows hold the same session id, so only the harness can tell them apart.
  doc.agents = {row("a", "s1"), row("b", "s1")};
  doc.agents[0].harness = "codex";
  // The legacy provider is consulted because `harness` is empty; row 0, with a harness set, is
  // matched on that.
  doc.agents[1].harness = "";
  doc.agents[1].legacy_provider = "claude";
  EXPECT_EQ(doc.find_by_session("claude", "s1"), &doc.agents[1]);
  // An id without the `ses_` prefix matches in either letter case, so `S1` finds `s1`.
  EXPECT_EQ(doc.find_by_session("codex", "S1"), &doc.agents[0]);
  EXPECT_EQ(doc.find_by_session("gemini", "s1"), nullptr);
}

TEST(Registry, FindNameOrFullSessionIdTestsBothPerRow) {
  Registry doc;
  doc.agents = {row("first"), row("key")};
  // Row 0 holds the key as a session id and row 1 has it as its name. Testing both per row makes
  // the earlier row win, whereas `find` looks at names across the rows first and would return row
  // 1.
  doc.agents[0].related_session_id = "key";
  doc.agents[0].aliases = {"alias"};
  EXPECT_EQ(doc.find_name_or_full_session_id("key"), &doc.agents[0]);
  EXPECT_EQ(doc.find_name_or_full_session_id("alias"), nullptr);
}

TEST(Registry, StateErrorMessages) {
  EXPECT_EQ(StateError::unsupported_schema(0, 40).message(),
            "registry schema_version 0 unsupported; this jiv understands 1..=40. Upgrade or downgrade jiv to match.");
  // An absent writer revision is printed as `unstamped`, not left blank.
  EXPECT_EQ(StateError::writer_too_old("/r", std::nullopt, 41, "abc", 40).message(),
            "registry writer is too old for /r: writer_rev=unstamped, min_writer=41; this jiv reader_rev=abc, "
            "understands=40. Run `jiv doctor update` to upgrade.");
  EXPECT_EQ(StateError::io("boom").message(), "state io error: boom");
  EXPECT_EQ(StateError::json("bad").message(), "state json error: bad");
  EXPECT_EQ(StateError::invariant("x").message(), "registry invariant violation: x");
  EXPECT_EQ(StateError::write_guard("g").message(), "registry write guard: g");
  EXPECT_EQ(StateError::cancelled("c").message(), "cancelled during shutdown: c");
  // Only this part of the message is pinned, so the wording after the source location can change
  // without failing the test.
  EXPECT_NE(
      StateError::source_ahead_bump("/r", 40, 41, "/src")
          .message()
          .find("refusing to raise the shared registry at /r from schema_version=40 to schema_version=41: this jiv is "
                "running from source at /src,"),
      std::string::npos);
}

TEST(RowSelections, IdentityTriple) {
  auto a = row("a", "s");
  auto b = a;
  // The model is not part of the identity, so the changed copy still counts as the same row.
  b.model = "changed";
  EXPECT_FALSE(identity_absent_from(b, {a}));
  b.jiv_id = "11111111-2222-4333-8444-555555555555";
  EXPECT_TRUE(identity_absent_from(b, {a})) << "a first-set jiv id is a new identity";
  EXPECT_EQ(rows_with_new_identity({a}, {a, b}), (std::vector<size_t>{1}));
  // With no earlier rows nothing can match, so both indices come back in order.
  EXPECT_EQ(rows_with_new_identity({}, {a, b}), (std::vector<size_t>{0, 1}));
}

TEST(RowSelections, RemovedRows) {
  auto renamed_before = row("old", "s1");
  auto renamed_after = row("new");
  // Aliases count as names on the later side, so a rename that keeps the old name as an alias
  // loses no row, even though the session id is gone.
  renamed_after.aliases = {"old"};
  EXPECT_TRUE(removed_rows({renamed_before}, {renamed_after}).empty()) << "old name kept as an alias";

  auto dropped = row("gone", "s2");
  dropped.short_id = "k2";
  // The carrier shares only the session id with the dropped row, and the next row shares only the
  // short id. One shared key is enough to account for a row.
  auto carrier = row("other", "s2");
  EXPECT_TRUE(removed_rows({dropped}, {carrier}).empty());
  auto by_short = row("other2");
  by_short.short_id = "k2";
  EXPECT_TRUE(removed_rows({dropped}, {by_short}).empty());

  auto bare = row("bare");
  // The result indexes the before list: `keep` at 0 survives by name, so only 1 is reported.
  auto lost = removed_rows({row("keep"), bare}, {row("keep")});
  ASSERT_EQ(lost, (std::vector<size_t>{1}));
  EXPECT_EQ(lost_row_object(bare).dump(), R"({"harness_session_id":"","name":"bare"})");
  // An empty session id or short id accounts for nothing.
  auto empty_ids = row("e", "");
  auto after_empty = row("f", "");
  EXPECT_EQ(removed_rows({empty_ids}, {after_empty}).size(), 1u);
}

TEST(RowSelections, RenameSource) {
  const std::string full = "AAAAAAAA-1111-4111-8111-111111111111";
  // The same text is row 0's session id and row 1's name. The full-id stage runs first and finds
  // one row, so the name match never makes the source ambiguous.
  std::vector<RegistryEntry> rows = {row("x", full), row(full)};
  auto pick = resolve_rename_source(rows, full);
  ASSERT_TRUE(pick);
  EXPECT_EQ(*pick, 0u) << "a full session id wins over a name";

  std::vector<RegistryEntry> shared = {row("a", "abcdefgh-1111-4111-8111-111111111111"),
                                       row("b", "abcdefgh-2222-4222-8222-222222222222")};
  // The two ids share their first eight characters, and a handle ignores letter case here, so both
  // rows match and the caller is told to give a full id.
  auto amb = resolve_rename_source(shared, "ABCDEFGH");
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().message(), "ABCDEFGH is ambiguous - use its full session id");
  auto none = resolve_rename_source(shared, "zzz");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no such agent: zzz");
  EXPECT_EQ(resolve_rename_source(shared, "b"), 1u);

  // A row whose first matching session field matches only by handle is not a
  // full-id candidate, even when a later field would match in full.
  auto tricky = row("t", "11111111-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  // Had the full-id stage looked past the first matching field, this value would have picked row 0
  // alone. Instead the handle match on the main session id settles the row, and the later stage
  // returns both rows.
  tricky.related_session_id = "11111111";
  auto plain = row("11111111");
  auto r = rename_source_candidates({tricky, plain}, "11111111");
  EXPECT_EQ(r, (std::vector<size_t>{0, 1})) << "falls to the name stage, where both match";
}

TEST(RowSelections, DisplacedRowsNeverListTheSource) {
  auto src = row("src");
  // The source already answers to the new name through its alias, yet index 0 must stay out of the
  // result: a row does not displace itself. The other two are listed, one matched by name and one
  // by alias.
  src.aliases = {"target"};
  auto holder = row("target");
  auto alias_holder = row("z");
  alias_holder.aliases = {"target"};
  EXPECT_EQ(rename_displaced_rows({src, holder, alias_holder}, 0, "target"), (std::vector<size_t>{1, 2}));
}

}  // namespace
}  // namespace jiv::state
