/*
 * Exercises the path from a session's transcript tail to a lane state and its persisted copy,
 * using scratch files, a scratch registry and a fixed clock. The snapshot tests store registry
 * rows, map session ids to transcript files through a fake resolver, and call snapshot_with at
 * kNow, so a result depends on the rows, the transcripts and the settings a test passes in. The
 * evidence and reset-time tests call the underlying readers directly, with short strings in place
 * of a registry. The remaining tests cover the snapshot file's reader and writer, the operator
 * question files with their journal, and the environment and config lookups that fill a CapScan.
 * The registry has to be stored before a snapshot is taken, because an unreadable registry is the
 * one thing that makes snapshot_with fail.
 */
#include "spawn/gate/provider_cap.h"

#include <gtest/gtest.h>

#include "base/json_text/json_text.h"
#include "base/testkit/result_assert.h"
#include "base/testkit/test_env.h"
#include "config/agents_config/agents_settings.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "journal/event_store/lost_rows.h"
#include "registry/state/registry_store.h"
#include "session/compaction/compaction.h"

namespace jiv::provider_cap {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// 2026-01-10T12:00:00Z, the measuring time of every snapshot here.
constexpr std::int64_t kNow = 1768046400;

// Builds one Claude transcript line. Both the text and the error flag matter to capped_tail: the
// same cap text without the flag counts as an ordinary reply.
std::string assistant_line(const std::string& ts, const std::string& text, bool api_error) {
  Json j = {{"type", "assistant"},
            {"timestamp", ts},
            {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
  // The key is left out, not set to false, when the entry is no API error.
  if (api_error) j["isApiErrorMessage"] = true;
  return json_text::compact_dumps(j, false);
}

// The embedded quotes are escaped in the transcript and decoded again by the reader, so comparing
// an excerpt with this constant also checks the decoding. The text is shorter than the 200
// characters an excerpt keeps, so it comes back whole.
const std::string kCapText = "API Error: 429 {\"error\":\"usage limit reached\"}";

// Writes one transcript and returns its path. Loops that pass the same name again rely on
// write_file replacing the earlier body.
fs::path transcript(const std::string& name, const std::vector<std::string>& lines) {
  std::string body;
  // The newline after the last line matters, because the tail reader hands out complete lines.
  for (const auto& l : lines) body += l + "\n";
  const fs::path p = t::tree() / "transcripts" / (name + ".jsonl");
  t::write_file(p, body);
  return p;
}

// Replaces the registry's rows, so a loop can call it once per case and see only that case's
// members. The ASSERT macros return from this helper alone: after a failure here the calling test
// still runs on.
void store_rows(const Json& rows) {
  const fs::path registry = paths::AgentsHome::from_env().registry_json();
  auto conn = registry_store::open(registry);
  ASSERT_OK(conn);
  // The save runs inside a transaction that takes the write lock at its start, and nothing is
  // stored until the COMMIT below.
  ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE"));
  ASSERT_OK(registry_store::save_document(*conn, registry, Json{{"schema_version", 40}, {"agents", rows}}));
  ASSERT_TRUE(conn->exec("COMMIT"));
}

// A scan whose resolver answers from `paths` and that reads no settings.
CapScan scan_over(std::map<std::string, std::string> paths) {
  // The settings candidates, the Codex root and the reset zones stay empty, so no account has a
  // reset zone unless a test adds one. That is why lanes built this way report their account in
  // missing_reset_timezone.
  CapScan s;
  s.agents_home = paths::AgentsHome::from_env().path();
  s.registry_path = paths::AgentsHome::from_env().registry_json();
  // Nothing is created here. A test that wants a runtime-state reset writes this file itself and
  // takes another snapshot.
  s.runtime_state_path = t::tree() / "runtime-state.json";
  s.claude_home.home = t::tree();
  // The map is captured by copy because the resolver outlives this function's parameter.
  s.resolver = [paths](const std::vector<std::string>& keys) -> Result<std::map<std::string, std::string>, std::string> {
    std::map<std::string, std::string> out;
    for (const auto& k : keys) {
      // An unknown key is left out of the answer instead of causing an error; the snapshot then
      // marks that member "transcript-not-found".
      if (auto it = paths.find(k); it != paths.end()) out[k] = it->second;
    }
    return out;
  };
  return s;
}

// The lane name is made from the provider and the account, so provider "anthropic" with account
// "work" lands in "anthropic:work".
Json row(const std::string& name, const std::string& sid, const std::string& account) {
  return {{"name", name}, {"session_id", sid}, {"harness", "claude"}, {"provider", "anthropic"},
          {"account_record_id", account}};
}

// Sets the number of capped members a lane needs to open when no reset time decides it; the other
// settings keep their defaults.
agents_config::ProviderCapConfig quorum(std::uint32_t q) {
  agents_config::ProviderCapConfig c;
  c.quorum = q;
  return c;
}

TEST(CapSnapshot, EmptyRegistryStillCarriesTheMeasuringTime) {
  // Even an empty registry must be stored, since a missing one is a different case from one
  // without rows.
  store_rows(Json::array());
  ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan_over({}), kNow, quorum(2)));
  EXPECT_TRUE(snap.lanes.empty());
  EXPECT_EQ(snap.measured_at, "2026-01-10T12:00:00Z");
  EXPECT_EQ(snap.measured_at_epoch, kNow);
  EXPECT_FALSE(snap.resolver_unavailable);
}

// A reset still ahead opens the lane at once. A passed reset makes it "returning" as long as no
// capped reply is newer than that reset. In the remaining cases the count of capped members is
// held against the quorum.
TEST(CapSnapshot, LaneStatesFollowResetTimesQuorumAndNewerReplies) {
  const std::string in3h = "2026-01-10T15:00:00Z";
  const std::string before = "2026-01-10T10:00:00Z";  // a reset that has passed
  // The transcripts differ in reset and reply time: 09:00 lies before the passed 10:00 reset,
  // while the 11:00 reply of the last one lies after it and shows the cap still biting.
  const auto capped_no_reset = transcript("a", {assistant_line("2026-01-10T09:00:00Z", kCapText, true)});
  const auto capped_future = transcript("b", {assistant_line("2026-01-10T09:00:00Z", kCapText + " resets " + in3h, true)});
  const auto capped_past = transcript("c", {assistant_line("2026-01-10T09:00:00Z", kCapText + " resets " + before, true)});
  const auto capped_past_newer =
      transcript("d", {assistant_line("2026-01-10T11:00:00Z", kCapText + " resets " + before, true)});
  struct Case {
    const char* what;
    std::vector<fs::path> members;
    std::uint32_t quorum;
    std::string state;
    std::optional<std::int64_t> reset, passed;
  };
  // In the last two cases both members are capped and one replied at 11:00, after the 10:00 reset,
  // so "returning" is ruled out and the quorum decides: 2 capped against 2 gives "open", 2 against
  // 3 gives "closed". With both replies at 09:00 the lane is "returning" even at quorum 1.
  const std::vector<Case> cases = {
      {"one capped, quorum 2", {capped_no_reset}, 2, "closed", {}, {}},
      {"one capped, quorum 1", {capped_no_reset}, 1, "open", {}, {}},
      {"reset 3 hours ahead opens whatever the quorum", {capped_future}, 9, "open", kNow + 3 * 3600, {}},
      {"passed reset, older replies", {capped_past, capped_past}, 1, "returning", {}, kNow - 2 * 3600},
      {"passed reset, one newer reply", {capped_past, capped_past_newer}, 2, "open", {}, kNow - 2 * 3600},
      {"passed reset, one newer reply under quorum", {capped_past, capped_past_newer}, 3, "closed", {}, kNow - 2 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json rows = Json::array();
    std::map<std::string, std::string> paths;
    for (std::size_t i = 0; i < c.members.size(); ++i) {
      // Session ids are the resolver's keys, so two members can share one transcript file and
      // still count as two.
      const std::string sid = "sid-" + std::to_string(i);
      rows.push_back(row("m" + std::to_string(i), sid, "work"));
      paths[sid] = c.members[i].string();
    }
    store_rows(rows);
    ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan_over(paths), kNow, quorum(c.quorum)));
    ASSERT_EQ(snap.lanes.size(), 1u);
    const auto& lane = snap.lanes[0];
    EXPECT_EQ(lane.lane, "anthropic:work");
    EXPECT_EQ(lane.state, c.state);
    EXPECT_EQ(lane.reset_epoch, c.reset);
    EXPECT_EQ(lane.reset_passed_epoch, c.passed);
    // The account is listed even though these excerpts carry a "Z" or no reset at all, and it is
    // listed once when two members share it.
    EXPECT_EQ(lane.missing_reset_timezone, std::vector<std::string>{"work"});
    ASSERT_EQ(lane.members.size(), c.members.size());
    EXPECT_TRUE(lane.members[0].capped);
    EXPECT_EQ(lane.members[0].transcript, c.members[0].string());
  }
}

// A lane whose members gave no evidence is "unmeasured", which is kept apart from "closed", where
// evidence was read and the cap was not reached.
TEST(CapSnapshot, UnmeasuredLanesAndTheRuntimeStatesPrecedence) {
  const auto capped_future =
      transcript("f", {assistant_line("2026-01-10T09:00:00Z", kCapText + " resets 2026-01-10T15:00:00Z", true)});
  store_rows(Json::array({row("lost", "no-transcript", "gone"), row("f", "sid-f", "work")}));
  auto scan = scan_over({{"sid-f", capped_future.string()}});
  ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan, kNow, quorum(2)));
  ASSERT_EQ(snap.lanes.size(), 2u);
  EXPECT_EQ(snap.lanes[0].lane, "anthropic:gone");
  EXPECT_EQ(snap.lanes[0].state, "unmeasured");
  EXPECT_EQ(snap.lanes[0].members[0].cap_unknown, "transcript-not-found");
  EXPECT_EQ(snap.lanes[1].state, "open");

  // A runtime-state entry beats the excerpt, also when it lies in the past; a
  // fraction is cut toward zero.
  t::write_file(scan.runtime_state_path,
                R"({"provider_health":{"work":{"rate_limited_until":)" + std::to_string(kNow - 60) + ".9}}}");
  // The entry is keyed by the account, "work". Its value, kNow - 60 + 0.9, is cut to kNow - 60,
  // which has passed, and the 09:00 reply is older, so the lane turns from "open" to "returning"
  // although the excerpt still names 15:00.
  ASSERT_OK_AND_ASSIGN(auto again, snapshot_with(scan, kNow, quorum(2)));
  EXPECT_EQ(again.lanes[1].reset_passed_epoch, kNow - 60);
  EXPECT_FALSE(again.lanes[1].reset_epoch);
  EXPECT_EQ(again.lanes[1].state, "returning");
}

// Six rows give four members, because the row with an empty name and the row without a name are
// dropped.
TEST(CapSnapshot, RowsGroupByProviderAndAccountInRegistryOrder) {
  Json other = row("c", "s3", "shared");
  other["provider"] = "openai";
  Json observed = row("d", "s4", "shared");
  observed["provider"] = "openai";
  // The observed model outranks the row's provider: it is trimmed and lower-cased, matches the
  // Claude family, and moves this "openai" row into the anthropic lane.
  observed["observed_model"] = {{"kind", "observed"}, {"model", "  Claude-Opus-4  "}};
  Json nameless = row("", "s5", "shared");
  Json unnamed = {{"session_id", "s6"}};
  store_rows(Json::array({row("b", "s2", "shared"), nameless, unnamed, other, row("a", "s1", "shared"), observed}));
  ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan_over({}), kNow, quorum(2)));
  ASSERT_EQ(snap.lanes.size(), 2u);
  EXPECT_EQ(snap.lanes[0].lane, "anthropic:shared");
  ASSERT_EQ(snap.lanes[0].members.size(), 3u);
  EXPECT_EQ(snap.lanes[0].members[0].name, "b");
  EXPECT_EQ(snap.lanes[0].members[1].name, "a");
  EXPECT_EQ(snap.lanes[0].members[2].name, "d");
  EXPECT_EQ(snap.lanes[1].lane, "openai:shared");
  EXPECT_EQ(snap.lanes[1].members.size(), 1u);
}

TEST(CapSnapshot, ResolverFailureIsRecordedOnceAndOnTheMembersThatNeededIt) {
  // A row with no key was never asked about, so its transcript is just not found;
  // a Codex row with a session id reads the failure like every other keyed row.
  Json keyless = {{"name", "k"}, {"harness", "claude"}, {"provider", "anthropic"}, {"account_record_id", "w"}};
  Json codex = {{"name", "cx"}, {"harness", "codex"}, {"provider", "anthropic"}, {"account_record_id", "w"},
                {"session_id", "no-such-rollout"}};
  store_rows(Json::array({row("a", "s1", "w"), keyless, codex}));
  auto scan = scan_over({});
  // This directory does not exist, so no rollout can be found for the Codex row's session id and
  // the resolver's failure becomes its reason.
  scan.codex_sessions_root = t::tree() / "no-sessions";
  scan.resolver = [](const std::vector<std::string>&) -> Result<std::map<std::string, std::string>, std::string> {
    return Err(std::string("projects unreadable"));
  };
  // A failing resolver does not fail the snapshot; the error text is carried in the result
  // instead.
  ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan, kNow, quorum(2)));
  EXPECT_EQ(snap.resolver_unavailable, "projects unreadable");
  const auto& members = snap.lanes.at(0).members;
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].cap_unknown, "transcript-resolver-unavailable: projects unreadable");
  EXPECT_EQ(members[1].cap_unknown, "transcript-not-found");
  EXPECT_EQ(members[2].cap_unknown, "transcript-resolver-unavailable: projects unreadable");
  EXPECT_EQ(snap.lanes[0].state, "unmeasured");
}

// The Codex row names its rollout directly in log_path and needs no session id. The Claude row has
// only a short id, which is the key given to the resolver; its full session id is then taken from
// the stem of the transcript's file name.
TEST(CapSnapshot, CodexRowReadsItsRolloutAndShortIdFillsTheSessionId) {
  const fs::path rollout = t::tree() / "rollouts" / "rollout-2026-01-02T03-04-05-abc.jsonl";
  t::write_file(rollout, R"({"timestamp":"2026-01-10T09:00:00Z","type":"event_msg","payload":{"type":"task_complete","error":{"codex_error_info":"usage_limit_exceeded"}}})"
                         "\n");
  Json codex = {{"name", "cx"}, {"harness", "codex"}, {"provider", "openai"}, {"log_path", rollout.string()}};
  const auto stemmed = transcript("abcd1234-5678", {assistant_line("2026-01-10T09:00:00Z", "hi", false)});
  Json shorty = {{"name", "sh"}, {"harness", "claude"}, {"provider", "anthropic"}, {"short_id", "abcd1234"}};
  store_rows(Json::array({codex, shorty}));
  ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan_over({{"abcd1234", stemmed.string()}}), kNow, quorum(1)));
  // The lanes are not in row order: the Codex row is stored first, yet its openai lane comes after
  // the anthropic one. Registry order holds for the members inside a lane.
  ASSERT_EQ(snap.lanes.size(), 2u);
  const auto& a = snap.lanes[0].members.at(0);
  EXPECT_EQ(a.session_id, "abcd1234-5678");
  EXPECT_FALSE(a.capped);
  const auto& c = snap.lanes[1].members.at(0);
  EXPECT_EQ(c.transcript, rollout.string());
  EXPECT_EQ(c.excerpt, "usage_limit_exceeded");
  EXPECT_EQ(snap.lanes[1].state, "open");
}

// The hold comes from the session's compaction mark: a live mark, and one past the
// ceiling, hold the member; a boundary newer than the mark, or a harness that
// keeps no marks, does not.
TEST(CapSnapshot, CompactingSessionsAreHeld) {
  const fs::path home = paths::AgentsHome::from_env().path();
  const std::string boundary = R"({"type":"system","subtype":"compact_boundary","timestamp":"2026-01-10T11:59:00Z"})";
  struct Case {
    std::string session;
    std::int64_t marked_at;
    std::vector<std::string> lines;
    std::optional<std::string> held;
  };
  // The done case is marked at 11:58:00 and its boundary is stamped 11:59:00, so the compaction
  // has ended and the hold is gone. The stale mark, 2701 seconds old, has no boundary after it and
  // still holds.
  const std::vector<Case> cases = {
      {"live", kNow - 60, {assistant_line("2026-01-10T11:00:00Z", "hi", false)}, "compacting"},
      {"stale", kNow - 2701, {assistant_line("2026-01-10T11:00:00Z", "hi", false)}, "compacting"},
      {"done", kNow - 120, {boundary}, std::nullopt},
      {"unmarked", 0, {boundary}, std::nullopt},
  };
  Json rows = Json::array();
  std::map<std::string, std::string> paths;
  for (const auto& c : cases) {
    // A marked_at of 0 stands for a session that was never marked.
    if (c.marked_at) ASSERT_OK(compaction::mark(home, c.session, c.marked_at));
    paths[c.session] = transcript(c.session, c.lines).string();
    rows.push_back(row(c.session, c.session, "w"));
  }
  Json codex = {{"name", "cx"}, {"harness", "codex"}, {"provider", "anthropic"}, {"account_record_id", "w"},
                {"session_id", "cx-1"}, {"log_path", transcript("rollout-cx-1", {"{}"}).string()}};
  // This mark is as fresh as the live case's, yet the Codex member must come out without a hold.
  ASSERT_OK(compaction::mark(home, "cx-1", kNow - 60));
  rows.push_back(codex);
  store_rows(rows);
  ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan_over(paths), kNow, quorum(2)));
  const auto& members = snap.lanes.at(0).members;
  ASSERT_EQ(members.size(), cases.size() + 1);
  // Matching by index works because members keep the registry's row order, with the Codex row
  // stored last.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(members[i].held, cases[i].held) << cases[i].session;
  EXPECT_EQ(members.back().name, "cx");
  EXPECT_EQ(members.back().held, std::nullopt);
}

// The name is trimmed and lower-cased first. Known prefixes map to a family, such as "GLM-4.6" to
// "zai"; otherwise the part before the first separator is used, so "deepseek-v3" gives "deepseek"
// and "o3" stands whole. A blank name gives "unknown", but "-x" gives an empty string because its
// first word is empty.
TEST(ProviderOfModel, FamiliesByPrefixElseTheFirstWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Claude-Opus-4 ", "anthropic"}, {"gemini-2.5-pro", "gemini"}, {"kimi_k2", "kimi"}, {"o3", "o3"},
      {"GLM-4.6", "zai"},               {"   ", "unknown"},           {"gpt-5", "openai"}, {"deepseek-v3", "deepseek"},
      {"-x", ""},
  };
  for (const auto& [model, family] : cases) EXPECT_EQ(provider_of_model(model), family) << model;
}

TEST(QuotaStates, TheMostPressingLaneStateWinsPerProvider) {
  CapSnapshot snap;
  // The values are matched to CapLane's fields by position, so adding or reordering a field there
  // means changing these lists too.
  snap.lanes = {{"anthropic:a", "anthropic", "a", {}, {}, {}, "closed", {}},
                {"anthropic:b", "anthropic", "b", {}, {}, {}, "open", {}},
                {"openai:c", "openai", "c", {}, {}, {}, "unmeasured", {}}};
  // The result is keyed by provider, not by lane: "open" beats "closed" for anthropic, and a
  // provider with only an unmeasured lane still gets an entry.
  EXPECT_EQ(quota_states_from_snapshot(snap),
            (std::map<std::string, std::string>{{"anthropic", "open"}, {"openai", "unmeasured"}}));
}

TEST(CapEvidence, ClaudeTranscriptTails) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::optional<std::string> excerpt, newest;
  };
  // Only the newest readable assistant entry counts. A later plain reply clears an older cap, and
  // a line that does not parse is skipped even when it contains the flag and "429", so the entry
  // before it decides.
  const std::vector<Case> cases = {
      {"capped newest entry", {assistant_line("T1", kCapText, true)}, kCapText, "T1"},
      {"not an api error", {assistant_line("T1", kCapText, false)}, {}, "T1"},
      {"older cap then a reply", {assistant_line("T1", kCapText, true), assistant_line("T2", "done", false)}, {}, "T2"},
      {"a broken newer line is no evidence",
       {assistant_line("T1", "fine", false), R"({"type":"assistant","isApiErrorMessage":true, "429)"}, {}, "T1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto ev = capped_tail(transcript("e", c.lines));
    EXPECT_EQ(ev.excerpt, c.excerpt);
    EXPECT_EQ(ev.newest_assistant, c.newest);
    // Finding an assistant entry is enough for an answer; cap_unknown is kept for tails in which
    // none was found.
    EXPECT_FALSE(ev.cap_unknown);
  }
  const auto long_text = std::string(300, 'x') + " 429";
  // The text is 304 characters long with "429" at its very end. The cap is still detected, so the
  // whole text is judged first and only the excerpt is cut to 200 characters.
  EXPECT_EQ(capped_tail(transcript("l", {assistant_line("T", long_text, true)})).excerpt, std::string(200, 'x'));
}

// When the file is larger than the tail window, an assistant entry may lie before the part that
// was read, so the reason says the window missed it. When the whole file fits, the reason can say
// that there is none.
TEST(CapEvidence, MissedReasonsFollowTheTranscriptSize) {
  const std::string user = R"({"type":"user","message":"x"})";
  // Appends user lines until the body reaches the given size, so an assistant entry can only be
  // the very first line.
  auto filled = [&](const std::string& name, std::size_t bytes, bool assistant_first) {
    std::string body = assistant_first ? assistant_line("T0", kCapText, true) + "\n" : "";
    while (body.size() < bytes) body += user + "\n";
    const fs::path p = t::tree() / (name + ".jsonl");
    t::write_file(p, body);
    return p;
  };
  // 3,000,000 bytes exceed the window of 1,048,577, which puts the first line out of reach. The
  // 500,000-byte files below fit completely, so there the same first line is found and gives its
  // excerpt.
  EXPECT_EQ(capped_tail(filled("big", 3'000'000, true)).cap_unknown, "tail-window-missed-newest-assistant");
  EXPECT_EQ(capped_tail(filled("small", 500'000, false)).cap_unknown, "no-assistant-entry-in-transcript");
  EXPECT_EQ(capped_tail(filled("small-capped", 500'000, true)).excerpt, kCapText);
  // Only the prefix is compared, because the rest is the error text of the failed read.
  EXPECT_TRUE(capped_tail(t::tree() / "absent.jsonl").cap_unknown->starts_with("transcript-unreadable: "));
}

// A finished task counts as the newest turn even without an error. Its error code serves as the
// excerpt when there is one, otherwise the message does if it reads as a usage limit. A later
// assistant message clears the cap, and a line that is not JSON is skipped.
TEST(CapEvidence, CodexRollouts) {
  const std::string capped =
      R"({"timestamp":"T1","type":"event_msg","payload":{"type":"task_complete","error":{"codex_error_info":"usage_limit_exceeded"}}})";
  const std::string quota_msg =
      R"({"timestamp":"T1","type":"event_msg","payload":{"type":"task_complete","error":{"message":"You hit your usage limit"}}})";
  const std::string clean = R"({"timestamp":"T1","type":"event_msg","payload":{"type":"task_complete"}})";
  const std::string reply =
      R"({"timestamp":"T2","type":"response_item","payload":{"type":"message","role":"assistant"}})";
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> excerpt, newest;
  };
  const std::vector<Case> cases = {
      {{capped}, "usage_limit_exceeded", "T1"},
      {{quota_msg}, "You hit your usage limit", "T1"},
      {{clean}, {}, "T1"},
      {{capped, reply}, {}, "T2"},
      {{capped, "not json"}, "usage_limit_exceeded", "T1"},
  };
  for (const auto& c : cases) {
    const auto ev = codex_capped_tail(transcript("rollout-x", c.lines));
    EXPECT_EQ(ev.excerpt, c.excerpt) << c.lines.back();
    EXPECT_EQ(ev.newest_assistant, c.newest) << c.lines.back();
  }
  EXPECT_EQ(codex_capped_tail(transcript("rollout-y", {R"({"type":"user"})"})).cap_unknown,
            "no-assistant-entry-in-transcript");
}

TEST(ResetTimes, ExcerptsInZonesOffsetsAndTheFourteenDayLimit) {
  const std::optional<std::string> ny = "America/New_York", utc = "UTC", none;
  // 2026-01-10 15:00 in New York is 20:00 UTC (EST, -05:00).
  const std::int64_t ny_1500 = kNow + 8 * 3600;
  struct Case {
    const char* text;
    std::optional<std::string> zone;
    std::optional<std::int64_t> want;
  };
  // An explicit offset beats the zone: 15:00+01:00 is 14:00 UTC, two hours after kNow, although
  // New York is passed. The limit applies only to the future: 15 days ahead gives none and 13 days
  // is kept, while a reset nine and a half days in the past is still returned. An unknown zone
  // gives none and does not fall back to UTC.
  const std::vector<Case> cases = {
      {"resets at 2026-01-10 15:00 UTC", ny, ny_1500},
      {"resets at 2026-01-10 15:00", none, std::nullopt},
      {"resets at 2026-01-10T15:00Z", ny, kNow + 3 * 3600},
      {"resets at 2026-01-10T15:00:00+01:00", ny, kNow + 2 * 3600},
      {"try again at Jan 10th, 2026 3:05 PM", utc, kNow + 3 * 3600 + 300},
      {"try again at Jan 10th, 2026 3:05 PM", ny, ny_1500 + 300},
      {"resets at 2026-01-25T12:00:00Z", ny, std::nullopt},  // 15 days ahead
      {"resets at 2026-01-23T12:00:00Z", ny, kNow + 13 * 86400},
      {"resets at 2026-01-01T00:00:00Z", ny, kNow - 9 * 86400 - 12 * 3600},
      {"resets at 2026-01-10 15:00", std::optional<std::string>("Not/AZone"), std::nullopt},
      {"resets at 2026-01-10 15:00", std::optional<std::string>("../../etc/passwd"), std::nullopt},
      {"no time here", utc, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reset_epoch_from_excerpt(c.text, c.zone, kNow), c.want) << c.text;
}

// A skipped local time has no instant and a repeated one has two, an hour apart, so the function
// declines to pick one.
TEST(ResetTimes, LocalTimesInAGapOrADoubledHourHaveNoInstant) {
  const std::optional<std::string> ny = "America/New_York";
  EXPECT_FALSE(naive_epoch_in_zone("2026-03-08T02:30:00", "%Y-%m-%dT%H:%M:%S", ny));  // spring forward
  EXPECT_FALSE(naive_epoch_in_zone("2026-11-01T01:30:00", "%Y-%m-%dT%H:%M:%S", ny));  // fall back
  // Noon at -04:00 is 16:00 UTC.
  EXPECT_EQ(naive_epoch_in_zone("2026-07-01T12:00:00", "%Y-%m-%dT%H:%M:%S", ny), 1782921600);  // EDT, -04:00
}

TEST(ResetTimes, EpochTextOfZeroAndOfTheCalendarsEdge) {
  EXPECT_EQ(epoch_to_rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(epoch_to_rfc3339(kNow), "2026-01-10T12:00:00Z");
  // A value beyond the calendar yields the same text as epoch 0, so a caller cannot tell the two
  // apart from the text.
  EXPECT_EQ(epoch_to_rfc3339(INT64_MAX), "1970-01-01T00:00:00Z");
}

// Mixes filled and empty optionals at each level, so the round trip covers both forms. The
// defaulted operator== compares all fields, which means a field lost in writing or reading shows
// up as a difference.
CapSnapshot sample() {
  CapMember m{"a", "sid", "claude", "anthropic", "work", std::nullopt, "/w", "/t.jsonl", true,
              std::nullopt, "2026-01-10T09:00:00Z", std::nullopt, "429"};
  CapLane l{"anthropic:work", "anthropic", "work", kNow + 60, std::nullopt, {"work"}, "open", {m}};
  return CapSnapshot{{l}, "2026-01-10T12:00:00Z", kNow, std::nullopt};
}

TEST(PersistedSnapshot, WrittenCompactAndReadBackEqual) {
  const fs::path home = paths::AgentsHome::from_env().path();
  CapSnapshot empty{{}, epoch_to_rfc3339(kNow), kNow, std::nullopt};
  persist_snapshot(home, empty);
  // Pins the exact bytes: compact form, fixed key order, and null for an absent optional where the
  // key might have been dropped.
  EXPECT_EQ(t::read_file(home / "provider-cap" / "snapshot.json"),
            R"({"lanes":[],"measured_at":"2026-01-10T12:00:00Z","measured_at_epoch":1768046400,"resolver_unavailable":null})");
  // The second write replaces the first snapshot, so the read below must return the sample and not
  // the empty one.
  persist_snapshot(home, sample());
  EXPECT_EQ(read_persisted_snapshot(home), sample());
  EXPECT_EQ(t::files_under(home / "provider-cap").size(), 1u);  // no temporary left
}

TEST(PersistedSnapshot, AnyUnreadablePartMeansNoSnapshot) {
  auto doc = json_text::parse(snapshot_text(sample())).value();
  // Each edit works on its own copy of the complete document, so a rejection comes from that one
  // change.
  auto without = [&](auto edit) {
    Json d = doc;
    edit(d);
    return snapshot_from_text(json_text::compact_dumps(d, false));
  };
  EXPECT_FALSE(without([](Json& d) { d["lanes"][0].erase("state"); }));
  EXPECT_FALSE(without([](Json& d) { d["lanes"][0]["members"][0].erase("capped"); }));
  // A whole number written as a float is refused. The next value, 9223372036854775808, is one more
  // than a signed 64-bit integer can hold and must be refused instead of wrapping to a negative
  // time.
  EXPECT_FALSE(without([](Json& d) { d["measured_at_epoch"] = 1.7e9; }));
  EXPECT_FALSE(without([](Json& d) { d["measured_at_epoch"] = std::uint64_t{9223372036854775808ull}; }));
  // An optional field may be absent, as the lenient case below shows, but a value of the wrong
  // type rejects the whole snapshot.
  EXPECT_FALSE(without([](Json& d) { d["lanes"][0]["reset_epoch"] = "soon"; }));
  EXPECT_FALSE(snapshot_from_text("{not json"));

  auto lenient = without([](Json& d) {
    d["lanes"][0].erase("reset_epoch");
    d["lanes"][0].erase("reset_passed_epoch");
    d.erase("resolver_unavailable");
  });
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->lanes[0].reset_epoch);
  EXPECT_FALSE(lenient->resolver_unavailable);

  // A lane given as the array of its values reads as the object.
  auto as_array = without([](Json& d) {
    Json arr = Json::array();
    // The values carry no names here, so reading them back depends on their order; Json is an
    // ordered type and yields them as lane_to_json wrote them.
    for (auto& [k, v] : d["lanes"][0].items()) arr.push_back(v);
    d["lanes"][0] = arr;
  });
  ASSERT_TRUE(as_array);
  EXPECT_EQ(*as_array, sample());
}

// Covers a missing key for the lane and a value of the wrong type for the member; both must name
// the record kind.
TEST(LaneMembers, ErrorsNameTheRecordKind) {
  auto lane = lane_to_json(sample().lanes[0]);
  lane.erase("state");
  EXPECT_NE(lane_from_json(lane).error().find("struct CapLane"), std::string::npos);
  auto member = member_to_json(sample().lanes[0].members[0]);
  member["capped"] = "yes";
  EXPECT_NE(member_from_json(member).error().find("struct CapMember"), std::string::npos);
}

TEST(OperatorQuestions, TokensAndJournalPaths) {
  EXPECT_EQ(lane_file_token("claude:work/eu"), "claude_work_eu");
  // Tokens are not unique: lanes that differ only in "/", ":" or "_" share one token and therefore
  // the same question and decision files.
  EXPECT_EQ(lane_file_token("a_b"), lane_file_token("a:b"));
  EXPECT_EQ(lane_file_token("x. ü"), "x. ü");
  // The journal sits next to the given path, in its parent directory. A bare file name therefore
  // gives a bare "questions.jsonl", while an empty path and the root fall back to the relative
  // ".jiv" directory.
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"/home/u/.jiv/agents", "/home/u/.jiv/questions.jsonl"},
      {"/tmp/x/events.jsonl", "/tmp/x/questions.jsonl"},
      {"events.jsonl", "questions.jsonl"},
      {"", ".jiv/questions.jsonl"},
      {"/", ".jiv/questions.jsonl"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(questions_path(in), want) << in;
  EXPECT_EQ(question_path("/h", "codex:acct/2"), fs::path("/h/provider-cap/question-codex_acct_2.json"));
}

// The question journal's store is the corrupt one: the row is refused and the
// store's own question is filed beside it once, as a plain line.
TEST(OperatorQuestions, ACorruptQuestionStoreFilesItsOwnQuestionOnce) {
  const fs::path journal = questions_path(paths::AgentsHome::from_env().path());
  const fs::path store = event_store::try_store_path(journal).value();
  // These bytes are no database header, so opening the store fails with "file is not a database".
  const std::string junk(4096, 'j');
  t::write_file(store, junk);
  Json row = {{"ts", "2026-01-10T12:00:00+00:00"},
              {"type", "operator_question_closed"},
              {"source", "provider-cap"},
              {"data", {{"question_id", "provider-cap:a"}, {"answer", "wait"}, {"closed_by", "tester"}}}};
  auto r = append_questions_row(journal, row);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store.string() + ": file is not a database; write refused; attention: " + journal.string());
  const std::string text = t::read_file(journal);
  // The single line is the store's own question; the refused row must not end up in the plain
  // file.
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const Json item = json_text::parse(text).value();
  EXPECT_EQ(item["type"], "operator_question");
  EXPECT_EQ(item["data"]["question_id"], event_store::store_question_id(store));
  // The damaged store has to stay byte for byte as it was.
  EXPECT_EQ(t::read_file(store), junk);
}

TEST(OperatorQuestions, ClosingJournalsARowThenRemovesTheFile) {
  const fs::path home = paths::AgentsHome::from_env().path();
  const fs::path q = question_path(home, "codex:acct/2");
  t::write_file(q, "{}");
  EXPECT_TRUE(close_operator_question(home, "codex:acct/2", "wait", "tester", kNow));
  EXPECT_FALSE(fs::exists(q));
  // The row is journaled before the file is removed. On this second close the removal fails
  // because the file is gone, yet its row is already stored, so an error here does not mean that
  // nothing was recorded.
  EXPECT_FALSE(close_operator_question(home, "codex:acct/2", "all", "tester", kNow));

  std::vector<Json> rows;
  const std::string text = event_store::journal_text(questions_path(home), {"operator_question_closed"});
  // Splits the text into lines, accepting a last line without a newline and skipping blank ones.
  // After the last line the position passes the end, which stops the loop.
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (nl > at) rows.push_back(json_text::parse(text.substr(at, nl - at)).value());
    at = nl + 1;
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["type"], "operator_question_closed");
  EXPECT_EQ(rows[0]["source"], "provider-cap");
  EXPECT_EQ(rows[0]["ts"], "2026-01-10T12:00:00Z");
  // The question id holds the lane as given, "codex:acct/2", and not the file token
  // "codex_acct_2".
  EXPECT_EQ(rows[0]["data"], (Json{{"question_id", "provider-cap:codex:acct/2"}, {"answer", "wait"}, {"closed_by", "tester"}}));
  EXPECT_EQ(rows[1]["data"]["answer"], "all");
}

}  // namespace
}  // namespace jiv::provider_cap

namespace jiv::provider_cap {
namespace {

// Holds separate places for the home, the project and the global config, so a result shows which
// one was consulted. Only paths are built; the tests create the files they need.
struct ScanDirs {
  fs::path home = t::tree() / "h";
  fs::path project = t::tree() / "proj";
  fs::path global = t::tree() / "global" / "config.toml";
};

TEST(ScanInputs, RuntimeStatePathRelocatesTheLegacyFileOnce) {
  ScanDirs d;
  // The override variable is explicitly unset, so a value in the surrounding environment cannot
  // decide the result.
  t::EnvScope env({{"HOME", d.home.string()},
                   {"JIV_RUNTIME_STATE_PATH", std::nullopt},
                   {"JIV_GLOBAL_SETTINGS_PATH", d.global.string()}});
  const fs::path legacy = d.home / ".jiv" / "provider-runtime-state.json";
  const fs::path moved = d.home / ".jiv" / "state" / "provider-runtime-state.json";
  EXPECT_EQ(runtime_state_path(d.project), moved);
  // Asking for the path creates nothing when there is no legacy file to move.
  EXPECT_FALSE(fs::exists(moved));

  t::write_file(legacy, "{\"v\":1}");
  EXPECT_EQ(runtime_state_path(d.project), moved);
  EXPECT_EQ(t::read_file(moved), "{\"v\":1}");
  EXPECT_FALSE(fs::exists(legacy));

  t::write_file(legacy, "{\"v\":2}");
  EXPECT_EQ(runtime_state_path(d.project), moved);
  EXPECT_TRUE(fs::exists(legacy));  // both present: the legacy file is left alone
  EXPECT_EQ(t::read_file(moved), "{\"v\":1}");

  {
    // The override is returned exactly as given, even when relative, and the legacy file is not
    // touched. Once this scope ends, the config lookup applies again.
    t::EnvScope given("JIV_RUNTIME_STATE_PATH", "relative/x.json");
    EXPECT_EQ(runtime_state_path(d.project), fs::path("relative/x.json"));
    EXPECT_TRUE(fs::exists(legacy));
  }
  // "~" expands to HOME, so the result lies under h/sd. The relative state_dir tried next is
  // ignored and the default location comes back.
  t::write_file(d.project / ".jiv" / "config.toml", "state_dir = \"~/sd\"\n");
  EXPECT_EQ(runtime_state_path(d.project), d.home / "sd" / "state" / "provider-runtime-state.json");
  t::write_file(d.project / ".jiv" / "config.toml", "state_dir = \"rel/sd\"\n");
  EXPECT_EQ(runtime_state_path(d.project), moved);
}

TEST(ScanInputs, ResetZonesFromAccountRecordsNearerFileAndLaterRecordWin) {
  // In a process shared with other tests this returns early, and a pass there says nothing about
  // the zones.
  if (!t::alone_in_this_process()) return;
  ScanDirs d;
  t::EnvScope env({{"HOME", d.home.string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", d.global.string()},
                   {"JIV_CONFIG", std::nullopt}});
  t::write_file(d.global, "[[accounts.records]]\nid = \"a\"\nreset_timezone = \"Global/A\"\n"
                          "[[accounts.records]]\nid = \"g\"\nreset_timezone = \"Global/G\"\n");
  t::write_file(d.project / ".jiv" / "config.toml",
                "[[accounts.records]]\nid = \"a\"\nreset_timezone = \"First/A\"\n"
                "[[accounts.records]]\nid = \"a\"\nreset_timezone = \"Later/A\"\n"
                "[[accounts.records]]\nroute = \"anthropic/max\"\nreset_timezone = \"Route/Z\"\n");
  const auto scan = default_scan(t::tree() / "agents", d.project);
  // For "a" the project's records beat the global one, and the later of its two records wins. The
  // route "anthropic/max" is filed under the part before the slash, so its zone serves the
  // provider. "g" appears only in the global file and is kept.
  EXPECT_EQ(scan.reset_timezones, (std::map<std::string, std::string>{
                                      {"a", "Later/A"}, {"anthropic", "Route/Z"}, {"g", "Global/G"}}));
  EXPECT_EQ(scan.registry_path, t::tree() / "agents" / "registry.json");
}

TEST(ScanInputs, SettingsCandidatesInOrder) {
  ScanDirs d;
  t::EnvScope env({{"HOME", d.home.string()}, {"JIV_CONFIG", (t::tree() / "settings.yaml").string()}});
  // The paths are listed in order of precedence, and none of them is created by this test.
  EXPECT_EQ(settings_candidates(d.project),
            (std::vector<fs::path>{t::tree() / "settings.yaml", d.project / ".jiv" / "settings.yaml",
                                   d.home / ".jiv" / "settings.yaml"}));
}

TEST(ScanInputs, SettingsZoneBeatsRecordZonesAndTheProviderZoneCoversTheRest) {
  // Settings give max-1 New York; the records give the anthropic route UTC.
  t::write_file(t::tree() / "s.yaml", "accounts:\n  max-1:\n    reset_timezone: America/New_York\n");
  const std::string text = kCapText + " resets at 2026-01-10 15:00";
  const auto ta = transcript("za", {assistant_line("2026-01-10T09:00:00Z", text, true)});
  const auto tb = transcript("zb", {assistant_line("2026-01-10T09:00:00Z", text, true)});
  store_rows(Json::array({row("a", "sa", "max-1"), row("b", "sb", "other")}));
  auto scan = scan_over({{"sa", ta.string()}, {"sb", tb.string()}});
  // A candidate that does not exist is passed over and the next one is read.
  scan.settings_candidates = {t::tree() / "missing.yaml", t::tree() / "s.yaml"};
  scan.reset_timezones = {{"max-1", "UTC"}, {"anthropic", "UTC"}};
  ASSERT_OK_AND_ASSIGN(auto snap, snapshot_with(scan, kNow, quorum(2)));
  ASSERT_EQ(snap.lanes.size(), 2u);
  EXPECT_EQ(snap.lanes[0].lane, "anthropic:max-1");
  // 15:00 in New York is 20:00 UTC, eight hours after kNow; the record's UTC would have given
  // three. The account "other" has no zone of its own, takes the provider's UTC and gets those
  // three hours.
  EXPECT_EQ(snap.lanes[0].reset_epoch, kNow + 8 * 3600);
  EXPECT_TRUE(snap.lanes[0].missing_reset_timezone.empty());
  EXPECT_EQ(snap.lanes[1].reset_epoch, kNow + 3 * 3600);
}

}  // namespace
}  // namespace jiv::provider_cap
