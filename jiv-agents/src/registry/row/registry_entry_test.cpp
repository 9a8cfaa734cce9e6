/*
 * Checks the registry row codec from the outside: JSON text goes in through the text readers, and
 * the resulting fields, the rewritten text or the exact error message are compared. Many
 * expectations are whole strings, so key order, skipped defaults and error wording are all pinned,
 * and changing one in the codec fails a test here. The row tests go through two helpers, one for
 * text that must decode and one for text that must be refused. Later tests call the backfill
 * methods on rows built in memory, then cover the freshness window and the nested records. Apart
 * from the fixed provenance text, the tests share no state and can run in any order.
 */
#include "registry/row/registry_entry.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "registry/row/registry_doc.h"

namespace jiv::state {
namespace {

// Decodes text that is expected to be valid. A failure is recorded without stopping the test, and
// the caller then goes on with a default row, so later expectations in the same test may fail as a
// consequence of the first.
RegistryEntry read(const std::string& text) {
  auto r = decode_entry_text(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : RegistryEntry{};
}

// Returns the refusal message of text that must not decode. Text that decodes after all records a
// failure and gives an empty string, because a successful result has no error to read.
std::string read_error(const std::string& text) {
  auto r = decode_entry_text(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// Compared byte for byte with what the writer produces, so the member order and the explicit
// `"invocation":null` matter, not just the values.
const char* const kProvenance =
    R"({"origin":{"kind":"session","parent":{"harness":"claude","session_id":"s","cwd":"/w"},"invocation":null},"owner":{"kind":"operator","tty":"t"}})";

TEST(RegistryEntry, RowsAndDocumentsNestedPastTheLimitAreRefused) {
  const std::string row = R"({"name":"a","cwd":"/x","extra":)";
  // Here `extra` is an ordinary unknown key inside the row text. It gives the nested arrays a
  // place to sit without any named field's type check refusing them first.
  const std::string doc = R"({"schema_version":40,"agents":[)";
  // The row is one level, so the carried value may nest one less than the limit.
  auto deepest = std::string(json_text::kMaxDepth - 1, '[') + std::string(json_text::kMaxDepth - 1, ']');
  EXPECT_EQ(read(row + deepest + "}").name, "a");
  auto too_deep = std::string(50000, '[') + std::string(50000, ']');
  // The error points at the first bracket past the limit. The row's own brace is level 1, so the
  // array bracket numbered kMaxDepth opens level kMaxDepth + 1, and its column is the prefix
  // length plus kMaxDepth.
  EXPECT_EQ(read_error(row + too_deep + "}"),
            "recursion limit exceeded at line 1 column " + std::to_string(row.size() + json_text::kMaxDepth));
  auto r = decode_registry_text(doc + R"({"name":"a","cwd":"/x","extra":)" + too_deep + "}]}");
  // Stops the test here if the text decoded, since the next line reads the error.
  ASSERT_FALSE(r);
  // The document's object, its `agents` array and the row's object already use three levels. The
  // array bracket numbered kMaxDepth - 2 is therefore the first to exceed the limit, which gives
  // the `- 2` in the expected column.
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column " +
                                     std::to_string(doc.size() + row.size() + json_text::kMaxDepth - 2));
}

TEST(RegistryEntry, MinimalRowReadsLiveAndWritesTheAlwaysKeys) {
  auto row = read(R"({"name":"a","cwd":"/x"})");
  // A missing `status` reads as `live`, although the struct's own default is `Spawning`. Rows
  // stored without the key depend on this difference.
  EXPECT_EQ(row.status, AgentStatus::Live);
  EXPECT_EQ(
      encode_entry_text(row),
      R"({"name":"a","cwd":"/x","mcp_channel_id":null,"status":"live","last_message_at":null,"created_at":"","log_path":null})");
}

TEST(RegistryEntry, DefaultRowIsSpawning) {
  EXPECT_EQ(
      encode_entry_text(RegistryEntry{}),
      R"({"name":"","cwd":"","mcp_channel_id":null,"status":"spawning","last_message_at":null,"created_at":"","log_path":null})");
}

TEST(RegistryEntry, RequiredAndDuplicateKeys) {
  EXPECT_EQ(read_error(R"({"cwd":"/x"})"), "missing field `name`");
  EXPECT_EQ(read_error(R"({"name":"a"})"), "missing field `cwd`");
  // With both required keys absent, `name` is the one reported.
  EXPECT_EQ(read_error(R"({})"), "missing field `name`");
  EXPECT_EQ(read_error(R"({"name":"a","cwd":"/x","name":"b"})"), "duplicate field `name`");
  // Legacy keys count as named keys, so repeating one is refused even though the writer drops it.
  EXPECT_EQ(read_error(R"({"name":"a","cwd":"/x","claude_short_id":"p","claude_short_id":"q"})"),
            "duplicate field `claude_short_id`");
  // A key differing only in case is unknown and does not satisfy `name`.
  EXPECT_EQ(read_error(R"({"Name":"a","cwd":"/x"})"), "missing field `name`");
  EXPECT_NE(read_error(R"([1])").find("expected struct RegistryEntry"), std::string::npos);
}

TEST(RegistryEntry, UnknownKeysMoveBehindNamedKeysAndKeepTheirValues) {
  // Covers three rules at once. The repeated unknown key `dup` is accepted, keeps its first place
  // (before `Name`) and takes its last value, 2. `2.0` must come back as a float and not as `2`.
  // `Name` differs from `name` in case, so it is carried as an unknown key.
  auto row = read(R"({"zeta":{"b":1,"a":[2.0,3,-4]},"name":"a","dup":1,"cwd":"/x","dup":2,"Name":"n"})");
  EXPECT_EQ(
      encode_entry_text(row),
      R"({"name":"a","cwd":"/x","mcp_channel_id":null,"status":"live","last_message_at":null,"created_at":"","log_path":null,)"
      R"("zeta":{"b":1,"a":[2.0,3,-4]},"dup":2,"Name":"n"})");
}

TEST(RegistryEntry, IntegerFieldsRefuseFloatsNegativesAndOverflow) {
  struct Case {
    const char* member;
    bool ok;
  };
  // Limits come from the integer width, not from the meaning of the field: a percentage of 150 or
  // 255 passes because it fits in 8 bits, and 256 does not. `5.0` and `5e0` are refused although
  // their value is whole, because a float literal is never taken for an integer. Null passes for
  // `pid` since the field is optional.
  const Case cases[] = {
      {R"("context_used_pct":150)", true},  {R"("context_used_pct":255)", true},
      {R"("context_used_pct":256)", false}, {R"("context_used_pct":-1)", false},
      {R"("context_used_pct":1.5)", false}, {R"("context_used_pct":5.0)", false},
      {R"("context_used_pct":5e0)", false}, {R"("pid":4294967295)", true},
      {R"("pid":4294967296)", false},       {R"("tool_calls":18446744073709551615)", true},
      {R"("mail_unread":"3")", false},      {R"("pid":null)", true},
  };
  for (const auto& c : cases) {
    std::string text = std::string(R"({"name":"a","cwd":"/x",)") + c.member + "}";
    auto r = decode_entry_text(text);
    EXPECT_EQ(r.has_value(), c.ok) << text;
  }
  // A float is a wrong type, while a negative integer is a right type with a bad value, hence the
  // two different wordings.
  EXPECT_EQ(read_error(R"({"name":"a","cwd":"/x","context_used_pct":5.0})"),
            "invalid type: floating point `5.0`, expected u8");
  EXPECT_EQ(read_error(R"({"name":"a","cwd":"/x","pid":-1})"), "invalid value: integer `-1`, expected u32");
  // An out-of-scale percentage is kept as read, not clamped to 100.
  auto row = read(R"({"name":"a","cwd":"/x","context_used_pct":150})");
  EXPECT_NE(encode_entry_text(row).find(R"("context_used_pct":150)"), std::string::npos);
}

// Null means absent only for optional fields. For plain strings, lists and the status it is an
// error, even where leaving the key out would give a default.
TEST(RegistryEntry, NullRules) {
  EXPECT_FALSE(decode_entry_text(R"({"name":"a","cwd":"/x","status":null})"));
  EXPECT_FALSE(decode_entry_text(R"({"name":null,"cwd":"/x"})"));
  EXPECT_FALSE(decode_entry_text(R"({"name":"a","cwd":"/x","aliases":null})"));
  EXPECT_FALSE(decode_entry_text(R"({"name":"a","cwd":"/x","short_id":null})"));
  auto row = read(R"({"name":"a","cwd":"/x","model":null,"pending_session_row":null,"mux":null})");
  EXPECT_FALSE(row.model);
  EXPECT_FALSE(row.pending_session_row);
  EXPECT_FALSE(row.mux);
}

TEST(RegistryEntry, StatusWords) {
  EXPECT_EQ(read_error(R"({"name":"a","cwd":"/x","status":"Live"})"),
            "unknown variant `Live`, expected one of `spawning`, `ready`, `idle`, `busy`, `live`, `restarting`, "
            "`orphaned`, `failed`, `exited`, `permanent_dead`");
  EXPECT_FALSE(decode_entry_text(R"({"name":"a","cwd":"/x","status":" live"})"));
  EXPECT_FALSE(decode_entry_text(R"({"name":"a","cwd":"/x","status":3})"));
  EXPECT_EQ(read(R"({"name":"a","cwd":"/x","status":"permanent_dead"})").status, AgentStatus::PermanentDead);
  // The casts rely on the enum's values running from 0 to 9 with the live statuses in the first
  // six places. Inserting or reordering a status breaks this loop and the range it checks.
  for (int i = 0; i < 10; ++i) {
    auto s = static_cast<AgentStatus>(i);
    EXPECT_EQ(status_from_word(status_word(s)), s);
    EXPECT_EQ(is_live(s), i < 6);
  }
  EXPECT_TRUE(is_terminal(AgentStatus::Exited));
  EXPECT_TRUE(is_terminal(AgentStatus::PermanentDead));
  EXPECT_FALSE(is_terminal(AgentStatus::Orphaned));
  EXPECT_EQ(status_name(AgentStatus::PermanentDead), "PermanentDead");
}

TEST(RegistryEntry, EmptyValuesAndCarriedJson) {
  auto row = read(std::string(R"({"name":"a","cwd":"/x","short_id":"","project_root":"","aliases":[],"model":"",)"
                              R"("pending_session_row":[1,{"z":null,"a":1.25}],"spawn_provenance":)") +
                  kProvenance + "}");
  std::string text = encode_entry_text(row);
  // Empty plain strings and empty lists are left out on writing. An optional string is skipped
  // only when absent, so the empty `model` below is still written as `""`.
  EXPECT_EQ(text.find("short_id"), std::string::npos);
  EXPECT_EQ(text.find("project_root"), std::string::npos);
  EXPECT_EQ(text.find("aliases"), std::string::npos);
  EXPECT_NE(text.find(R"("model":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("pending_session_row":[1,{"z":null,"a":1.25}])"), std::string::npos);
  EXPECT_NE(text.find(std::string(R"("spawn_provenance":)") + kProvenance), std::string::npos);
  EXPECT_FALSE(decode_entry_text(R"({"name":"a","cwd":"/x","spawn_provenance":3})"));
  // The provenance is read as its record: a malformed one fails the row, unknown keys
  // and the array form come back as the record is written, and null means none.
  auto bad = decode_entry_text(R"({"name":"a","cwd":"/x","spawn_provenance":{"origin":"o","owner":"w"}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: string \"o\", expected internally tagged enum SpawnOrigin");
  // The array form gives members by position: kind, then parent as harness, session id and cwd,
  // then invocation. Writing turns it into the object form and drops the unknown `x`, so the text
  // equals the fixed provenance.
  auto arr = read(R"({"name":"a","cwd":"/x","spawn_provenance":[["session",["claude","s","/w"],null],)"
                  R"({"kind":"operator","tty":"t","x":1}]})");
  EXPECT_NE(encode_entry_text(arr).find(std::string(R"("spawn_provenance":)") + kProvenance), std::string::npos);
  EXPECT_FALSE(read(R"({"name":"a","cwd":"/x","spawn_provenance":null})").spawn_provenance);
}

TEST(RegistryEntry, LegacyKeysAreReadButNeverWritten) {
  auto row = read(R"({"name":"a","cwd":"/x","legacy_provider":"claude","claude_session_uuid":"S",)"
                  R"("codex_session_id":"C","gemini_session_id":"G","claude_short_id":"k"})");
  // Reading leaves the legacy values in their own fields. Since the writer omits them, a row that
  // is read and written again without the backfill calls loses them.
  EXPECT_EQ(row.legacy_provider, "claude");
  EXPECT_EQ(row.claude_short_id, "k");
  std::string text = encode_entry_text(row);
  for (const char* k :
       {"legacy_provider", "claude_session_uuid", "codex_session_id", "gemini_session_id", "claude_short_id"})
    EXPECT_EQ(text.find(k), std::string::npos) << k;
}

TEST(RegistryEntry, FullRowRoundTripsByteForByte) {
  // The keys must stand in the writer's order, with only unknown ones at the end, or the byte
  // comparison fails. `"mail_unread":0` survives because an optional number is skipped when
  // absent, not when zero.
  const std::string text =
      R"({"name":"w1","aliases":["x","y"],"short_id":"abcd1234","provider":"anthropic","model":"opus",)"
      R"("context_used_pct":42,"context_used_tokens":1000,"mail_unread":0,"cwd":"/repo","project_root":"/repo",)"
      R"("harness":"claude","harness_session_id":"0b5f2c1e-aaaa-4bbb-8ccc-123456789abc",)"
      R"("predecessor_session_ids":["p1"],"pending_session_row":{"k":[1,2.5]},"harness_args":["--x"],)"
      R"("mcp_channel_id":"ch","status":"busy","last_message_at":"2026-01-01T00:00:00Z",)"
      R"("created_at":"2026-01-01T00:00:00Z","pid":123,"pid_start_time":99,"log_path":"/l",)"
      R"("inside_leg":{"state":"blocked","seq":7,"reason":"why","received_at":"2026-01-01T00:00:00Z","ttl_ms":5,)"
      R"("posture":{"kind":"observed","sandbox":"s","approval":"a"}},)"
      R"("stop":{"by":"stop-verb","at":"2026-01-01T00:00:00Z","reason":"claude"},)"
      R"("screen_state":{"state":"idle","rule":"r1","seq":1,"at":"2026-01-01T00:00:00Z","ttl_ms":120000,)"
      R"("answerable":{"prompt":"p","options":[],"fingerprint":"f","region_lines":[1]}},)"
      R"("role_level":2,"jiv_id":"11111111-2222-4333-8444-555555555555","granted_writable_roots":["/a"],)"
      R"("spawn_id":"s","spawn_provenance":)" +
      std::string(kProvenance) + R"(,"future_key":{"nested":[true,null]}})";
  auto row = read(text);
  EXPECT_EQ(encode_entry_text(row), text);
  // The parsed-value reader gives the same row.
  auto again = decode_entry(nlohmann::ordered_json::parse(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, row);
}

TEST(RegistryEntry, BackfillShortId) {
  struct Case {
    const char* short_id;
    const char* legacy;
    const char* want_short;
    std::optional<std::string> want_result;
  };
  // In order: an empty `short_id` takes the legacy value; a differing one is kept and the legacy
  // value is returned as a conflict; an equal one is no conflict; an empty legacy value counts as
  // none.
  const Case cases[] = {
      {"", "A", "A", std::nullopt},
      {"B", "A", "B", std::string("A")},
      {"A", "A", "A", std::nullopt},
      {"B", "", "B", std::nullopt},
  };
  for (const auto& c : cases) {
    RegistryEntry row;
    row.short_id = c.short_id;
    row.claude_short_id = c.legacy;
    EXPECT_EQ(row.backfill_short_id(), c.want_result);
    EXPECT_EQ(row.short_id, c.want_short);
    // The legacy field is cleared in every case, including the conflict, so the returned value is
    // then the caller's only copy of it.
    EXPECT_FALSE(row.claude_short_id);
  }
}

TEST(RegistryEntry, BackfillHarnessAliases) {
  {
    RegistryEntry row;
    row.legacy_provider = "claude";
    row.claude_session_uuid = "S";
    row.backfill_harness_aliases();
    EXPECT_EQ(row.harness, "claude");
    EXPECT_EQ(row.harness_session_id, "S");
  }
  {
    RegistryEntry row;
    row.harness = "codex";
    // An empty but present `harness_session_id` counts as set, so the legacy id does not replace
    // it.
    row.harness_session_id = "";
    row.claude_session_uuid = "S";
    row.backfill_harness_aliases();
    EXPECT_EQ(row.harness_session_id, "");
  }
  {
    RegistryEntry row;
    // When two legacy ids are present, the codex one is taken for this harness spelling and the
    // gemini one is passed over.
    row.harness = "Codex";
    row.codex_session_id = "S";
    row.gemini_session_id = "T";
    row.backfill_harness_aliases();
    EXPECT_EQ(row.harness_session_id, "S");
  }
  // An empty string and the literal word `null` are both treated as no session id, so neither
  // reaches `harness_session_id`.
  for (const char* bad : {"", "null"}) {
    RegistryEntry row;
    row.claude_session_uuid = bad;
    row.backfill_harness_aliases();
    EXPECT_FALSE(row.harness_session_id) << bad;
  }
  {
    // The carry also runs the other way: the current session id is copied into the legacy field of
    // the row's own harness. The fields of other harnesses stay as they were, whether set or
    // absent.
    RegistryEntry row;
    row.harness = "gemini";
    row.harness_session_id = "S";
    row.codex_session_id = "old";
    row.backfill_harness_aliases();
    EXPECT_EQ(row.gemini_session_id, "S");
    EXPECT_EQ(row.codex_session_id, "old");
    EXPECT_FALSE(row.claude_session_uuid);
  }
  {
    // With neither a harness nor a legacy value there is nothing to carry, and the row must stay
    // equal to its copy.
    RegistryEntry row;
    row.harness_session_id = "S";
    RegistryEntry before = row;
    row.backfill_harness_aliases();
    EXPECT_EQ(row, before);
  }
}

TEST(RegistryEntry, MakeCopiesTheLineage) {
  auto row = RegistryEntry::make(std::nullopt, Lineage::unproven("no parent"));
  EXPECT_EQ(row.lineage_reason, "no parent");
  EXPECT_FALSE(row.spawned_by_session);
  EXPECT_FALSE(row.spawned_by_harness);
  EXPECT_FALSE(row.spawned_by_cwd);
  // The kind is not derived from the lineage, so a caller that needs it must set it on the row.
  EXPECT_FALSE(row.lineage_kind);
  EXPECT_EQ(row.status, AgentStatus::Spawning);
  EXPECT_EQ(RegistryEntry::make(std::string("h"), Lineage{}).harness_session_id, "h");
}

TEST(RegistryEntry, KeyTableHas84Keys) {
  // Counts the read-only legacy keys too, while `extra` is not a key of its own. Adding a named
  // field means updating this number, and the last key if the field goes at the end.
  EXPECT_EQ(entry_keys().size(), 84u);
  EXPECT_EQ(entry_keys().front(), "name");
  EXPECT_EQ(entry_keys().back(), "spawn_provenance");
  EXPECT_TRUE(is_entry_key("claude_short_id"));
  EXPECT_FALSE(is_entry_key("Name"));
}

// Sub-records ---------------------------------------------------------------

TEST(SubRecords, FreshnessWindow) {
  InsideLegReport r;
  r.received_at = "2026-01-01T00:00:00Z";
  const uint64_t t = 1767225600;  // 2026-01-01T00:00:00Z
  // No ttl is set yet, so the clock does not matter, not even a time before the stamp.
  EXPECT_TRUE(r.is_live_at(0));
  r.received_at = "not a stamp";
  EXPECT_TRUE(r.is_live_at(t)) << "without ttl a report never lapses";
  r.received_at = "2026-01-01T00:00:00Z";
  r.ttl_ms = 120000;
  // The bound is inclusive: 120 seconds elapsed equals the ttl of 120000 ms and is still live,
  // while 121 seconds is 121000 ms and has lapsed.
  EXPECT_TRUE(r.is_live_at(t + 120));
  EXPECT_FALSE(r.is_live_at(t + 121));
  EXPECT_TRUE(r.is_live_at(t - 50)) << "a future stamp counts as elapsed 0";
  EXPECT_TRUE(r.is_live_at(0));
  r.ttl_ms = 0;
  EXPECT_TRUE(r.is_live_at(t));
  EXPECT_FALSE(r.is_live_at(t + 1));
  // The age in milliseconds does not fit in 64 bits here, yet a report with the largest ttl must
  // still count as live.
  r.ttl_ms = UINT64_MAX;
  EXPECT_TRUE(r.is_live_at(UINT64_MAX));
  r.ttl_ms = 1000;
  // Once a ttl is set, a stamp that cannot be read makes the report stale. Fractions of a second,
  // numeric offsets and lowercase letters are all outside the accepted form.
  for (const char* bad : {"2026-01-01T00:00:00.5Z", "2026-01-01T00:00:00+00:00", "2026-01-01t00:00:00z"}) {
    r.received_at = bad;
    EXPECT_FALSE(r.is_live_at(t)) << bad;
  }
  ScreenStateReport s;
  s.at = "2026-01-31T23:59:60Z";  // second 60 rolls into the next minute
  s.ttl_ms = 0;
  // 1769904000 is 2026-02-01T00:00:00Z, 31 days of 86400 seconds after the 1767225600 used above.
  // With a ttl of 0 the report is live in that one second and lapsed in the next.
  EXPECT_TRUE(s.is_live_at(1769904000));
  EXPECT_FALSE(s.is_live_at(1769904001));
}

TEST(SubRecords, InsideLegReadAndWrite) {
  // A null `reason` reads as absent and is then left out on writing rather than written as null.
  // The unknown `junk` is dropped, unlike unknown keys at row level.
  auto r = decode_inside_leg_text(R"({"state":"working","seq":1,"received_at":"t","reason":null,"junk":[1]})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->reason);
  EXPECT_EQ(encode_inside_leg_text(*r), R"({"state":"working","seq":1,"received_at":"t"})");
  auto bad_state = decode_inside_leg_text(R"({"state":"Working","seq":1,"received_at":"t"})");
  ASSERT_FALSE(bad_state);
  EXPECT_EQ(bad_state.error().message(), "unknown variant `Working`, expected one of `working`, `blocked`, `done`");
  EXPECT_EQ(decode_inside_leg_text(R"({"seq":1,"received_at":"t"})").error().message(), "missing field `state`");
  EXPECT_EQ(decode_inside_leg_text(R"({"state":"done","seq":1,"seq":2,"received_at":"t"})").error().message(),
            "duplicate field `seq`");
  EXPECT_NE(
      decode_inside_leg_text(R"({"state":"done","seq":-1,"received_at":"t"})").error().message().find("invalid value"),
      std::string::npos);
  EXPECT_NE(
      decode_inside_leg_text(R"({"state":"done","seq":1.5,"received_at":"t"})").error().message().find("invalid type"),
      std::string::npos);
  EXPECT_NE(decode_inside_leg_text(R"("x")").error().message().find("struct InsideLegReport"), std::string::npos);
}

TEST(SubRecords, OtherRecords) {
  // Both mux members have defaults, so an empty object decodes. The stop and posture records below
  // have required members and refuse a missing one.
  auto mux = decode_mux_text("{}");
  ASSERT_TRUE(mux);
  EXPECT_EQ(encode_mux_text(*mux), R"({"session":"","pane_id":0})");
  EXPECT_EQ(encode_mux_indented(MuxRef{"s", 3}), "{\n  \"session\": \"s\",\n  \"pane_id\": 3\n}");
  EXPECT_EQ(decode_stop_text("{}").error().message(), "missing field `by`");
  EXPECT_EQ(decode_observed_posture_text(R"({"kind":"observed","sandbox":"s"})").error().message(),
            "missing field `approval`");
  // `extra` has no special meaning inside a nested record: it is skipped like other unknown keys
  // and does not come back.
  auto screen = decode_screen_state_text(R"({"state":"s","rule":"r","seq":2,"at":"t","extra":1})");
  ASSERT_TRUE(screen);
  EXPECT_EQ(encode_screen_state_text(*screen), R"({"state":"s","rule":"r","seq":2,"at":"t"})");
}

TEST(SubRecords, RepeatedKeysInsideARowAreRefused) {
  // A repeat inside a nested record fails the whole row, and the message names only the inner key,
  // not the record that holds it.
  EXPECT_EQ(read_error(R"({"name":"a","cwd":"/x","stop":{"by":"a","by":"b","at":"t"}})"), "duplicate field `by`");
  // Unknown keys repeated inside a record are skipped, not refused.
  EXPECT_TRUE(decode_entry_text(R"({"name":"a","cwd":"/x","stop":{"by":"a","at":"t","q":1,"q":2}})"));
}

}  // namespace
}  // namespace jiv::state
