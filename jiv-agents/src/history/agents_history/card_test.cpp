/*
 * These tests build a Sources value in memory, render the card for one session and compare the
 * text of its lines. Sources start from no_records(), and a test then replaces just the ones it is
 * about: parsed rows stand for a source that was read, a plain string for one that failed with
 * that error. Transcript facts are filled in by hand or passed as nullptr, so no transcript is
 * parsed here. Only the last test writes to disk, because an origin record lies beside the
 * transcript file.
 */
#include "history/agents_history/card.h"

#include <gtest/gtest.h>

#include "history/agents_history/testing/records.h"
#include "base/testkit/test_env.h"
#include "registry/identity/session_origin.h"

namespace jiv::agents_history::render {
namespace {

using agents_history::testing::doc;
using agents_history::testing::doc_rows;
using agents_history::testing::no_records;


// The card's lines that begin with `label`.
std::vector<std::string> lines(const std::vector<std::string>& card, std::string_view label) {
  // Several lines may share a label, as effort, switch and stage do below, so all matches are kept
  // in card order.
  std::vector<std::string> out;
  for (const auto& l : card)
    if (l.starts_with(label)) out.push_back(l);
  return out;
}
std::string line(const std::vector<std::string>& card, std::string_view label) {
  // Any count but one comes back as text such as "<0 lines>" or "<2 lines>", which equals no real
  // card line, so a missing or doubled line fails the comparison and shows the count.
  auto all = lines(card, label);
  return all.size() == 1 ? all[0] : "<" + std::to_string(all.size()) + " lines>";
}

TEST(HistoryCard, ASessionKnownOnlyFromEventsSaysWhyEveryLineIsEmpty) {
  auto s = no_records();
  // The event's provider value answers the harness line, while the provider line still says
  // unknown because it is answered from a registry row.
  s.events = doc_rows(R"([{"type":"agent_spawned","ts":"t1","data":{"session_id":"s1","provider":"claude"}}])");
  const auto c = card("s1", s, nullptr);
  // The whole vector is compared, so this also pins the order of the lines and that unanswered
  // questions keep their line. The two origin literals have no comma between them and form one
  // element.
  const std::vector<std::string> want = {
      "session:    s1",
      "name:       unknown (no registry row or receipt records name)",
      "node:       unknown (no graph row names session)",
      "harness:    claude (agent_spawned event)",
      "provider:   unknown (no registry row)",
      "route:      unknown (no registry row)",
      "model:      spawn unknown (no registry request or transcript turn); observed unknown (no transcript turn)",
      "switch:     unknown (no transcript turn records model history)",
      "effort:     unknown (no effort recorded)",
      "permission: unknown (no transcript or registry permission mode)",
      "status:     unknown (no registry row and no receipt)",
      "event:      t1 spawn",
      "receipt:    not recorded (receipt matched no harness_session_id, short_id, row_name)",
      "ledger:     not recorded (no ledger row names session)",
      "transcript: not found on this machine (claude projects and codex sessions searched)",
      "origin:     not recorded (no origin file beside the transcript; sessions started before this change, resumed "
      "sessions with a new id, and harnesses that report no transcript have none)",
      "resume:     unknown (the provider is not recorded, so a plain resume could run the account default)",
  };
  EXPECT_EQ(c, want);
}

TEST(HistoryCard, FailedSourcesNameTheirErrorsOnTheirLines) {
  auto s = no_records();
  // A string in place of rows marks the source as failed, and its text is what the card repeats
  // after "source unavailable:".
  s.registry = std::string("reg: gone");
  s.graph = std::string("graph: down");
  s.receipts = std::string("rr: denied");
  s.ledger = std::string("led: bad");
  const auto c = card("s1", s, nullptr);
  // The name line keeps its ordinary wording even though both the registry and the receipts
  // failed; the errors show on the other lines.
  EXPECT_EQ(line(c, "name:"), "name:       unknown (no registry row or receipt records name)");
  EXPECT_EQ(line(c, "provider:"), "provider:   unknown (source unavailable: reg: gone)");
  EXPECT_EQ(line(c, "harness:"), "harness:    unknown (source unavailable: reg: gone)");
  EXPECT_EQ(line(c, "status:"), "status:     unknown (source unavailable: reg: gone)");
  EXPECT_EQ(line(c, "node:"), "node:       unknown (source unavailable: graph: down)");
  // Registry and graph have both failed here, and the effort line reports the graph's error.
  EXPECT_EQ(line(c, "effort:"), "effort:     unknown (source unavailable: graph: down)");
  EXPECT_EQ(line(c, "receipt:"), "receipt:    not recorded (receipt source unavailable: rr: denied)");
  EXPECT_EQ(line(c, "ledger:"), "ledger:     not recorded (source unavailable: led: bad)");
}

// A registry name wins over the receipt's row_name, and a name of blanks counts as none. The spawn
// name is added only when it differs by more than letter case: Ada against ada prints Ada, Ada
// against bob prints "Ada (spawned as bob)".
TEST(HistoryCard, NamesAgainstSpawnNames) {
  // Dead rows, so a receipt of the session is shown beside them.
  struct Case {
    std::string registry, spawned, want;
  } cases[] = {
      {R"([{"harness_session_id":"s1","name":"Ada","status":"exited"}])", "ada", "name:       Ada"},
      {R"([{"harness_session_id":"s1","name":"Ada","status":"exited"}])", "bob", "name:       Ada (spawned as bob)"},
      {R"([{"harness_session_id":"s1","name":"   ","status":"exited"}])", "", "name:       from-receipt"},
      {R"([])", "", "name:       from-receipt"},
  };
  for (const auto& c : cases) {
    auto s = no_records();
    s.registry = doc_rows(c.registry);
    s.receipts = std::vector<Receipt>{Receipt{"r.json", doc(R"({"harness_session_id":"s1","row_name":"from-receipt"})")}};
    // The first spawn event carries no name, so the card has to look past it to the second one. An
    // empty `spawned` leaves the events as no_records() made them.
    if (!c.spawned.empty())
      s.events = doc_rows(R"([{"type":"agent_spawned","data":{"session_id":"s1"}},{"type":"agent_spawned","data":{"session_id":"s1","name":")" +
                      c.spawned + R"("}}])");
    EXPECT_EQ(line(card("s1", s, nullptr), "name:"), c.want) << c.registry;
  }
  auto s = no_records();
  s.registry = doc_rows(R"([{"harness_session_id":"s1","status":"exited"}])");
  s.receipts = std::vector<Receipt>{Receipt{"r.json", doc(R"({"harness_session_id":"s1"})")}};
  // With both records present but nameless the reason differs from the one given when neither
  // record exists, so a reader can tell a silent record from a missing one.
  EXPECT_EQ(line(card("s1", s, nullptr), "name:"), "name:       unknown (registry row and receipt do not record name)");
}

TEST(HistoryCard, ModelsSwitchesAndTheSpawnedAskingLine) {
  auto s = no_records();
  // The request carries a [1m] suffix that the transcript's model name lacks. The two still count
  // as the same model: the first check on switch lines expects no "spawned asking for" line.
  s.registry = doc_rows(R"([{"harness_session_id":"s1","requested_model":"opus-x[1m]","status":"running"}])");
  // Both events fall after the last opus-x turn at 00:00:02 and before the first m2 turn at
  // 00:00:10, so both are listed as lying between the two runs.
  s.events = doc_rows(R"([{"type":"agent_send_started","ts":"2026-01-01T00:00:05Z","data":{"session_id":"s1"}},
                      {"type":"agent_resumed","ts":"2026-01-01T00:00:09Z","data":{"session_id":"s1"}}])");
  TranscriptFacts f;
  // The fields are model, first stamp, last stamp and number of turns. The observed model comes
  // from the last run and its last stamp, here m2 at 00:00:11.
  f.runs = {{"opus-x", "2026-01-01T00:00:01Z", "2026-01-01T00:00:02Z", 3},
            {"m2", "2026-01-01T00:00:10Z", "2026-01-01T00:00:11Z", 2}};
  auto c = card("s1", s, &f);
  EXPECT_EQ(line(c, "model:"),
            "model:      spawn opus-x[1m] (registry requested_model); observed m2 (last turn 2026-01-01T00:00:11Z)");
  EXPECT_EQ(lines(c, "switch:"),
            std::vector<std::string>{"switch:     opus-x -> m2: last opus-x turn 2026-01-01T00:00:02Z, first m2 turn "
                                     "2026-01-01T00:00:10Z; between: send 2026-01-01T00:00:05Z, resume 2026-01-01T00:00:09Z"});
  // Without the end of the first run the gap has no known start, so neither event is claimed for
  // it although both are still in the source.
  f.runs[0].last_stamp.reset();
  EXPECT_NE(line(card("s1", s, &f), "switch:").find("turn time unknown, first m2 turn 2026-01-01T00:00:10Z; between: none recorded"),
            std::string::npos);

  // A single run on a model other than the requested one gives two lines: one for the mismatch at
  // spawn, and one saying that the transcript itself holds no switch. The missing first stamp
  // prints as "time unknown".
  f.runs = {{"sonnet-y", std::nullopt, std::nullopt, 12}};
  c = card("s1", s, &f);
  EXPECT_EQ(lines(c, "switch:"), (std::vector<std::string>{
                                     "switch:     spawned asking for opus-x[1m], first turn answered as sonnet-y at time unknown",
                                     "switch:     none (12 turns on one model)"}));
}

TEST(HistoryCard, EffortsPermissionsAndStages) {
  auto s = no_records();
  s.registry = doc_rows(R"([{"harness_session_id":"s1","requested_effort":"high","requested_permission_mode":"ask"}])");
  // The rows are out of stage order on purpose, and wrap is not one of the named stages, so it
  // must come last. The merge grants cover a refusal, a plain "pending" string, an approval with
  // its source, and an "approved" that is a string instead of a boolean, for which the review line
  // prints no grant.
  s.graph = doc_rows(R"([{"id":"n1","title":"T","sessions":[
      {"session_id":"s1","phase":"ship","effort":"High","started_at":"t4"},
      {"session_id":"s1","phase":"think","effort":"high","claimed_at":"t1","ended_at":"t2","ended_by":"op","merge_grant":{"approved":false}},
      {"session_id":"s1","phase":"wrap","merge_grant":"pending"},
      {"session_id":"s1","phase":"do","observed_model":"m","merge_grant":{"approved":true,"source":"policy"}},
      {"session_id":"s1","phase":"review","merge_grant":{"approved":"yes"}}]}])");
  TranscriptFacts f;
  // The mode returns to where it began, so the line shows just "default". With the third entry
  // dropped, further down, it reads "default -> plan".
  f.permission_modes = {"default", "plan", "default"};
  auto c = card("s1", s, &f);
  EXPECT_EQ(line(c, "node:"), "node:       n1  T (live graph row)");
  // The think row's "high" repeats the registry value and adds no line. The ship row's "High"
  // differs in case and gets its own.
  EXPECT_EQ(lines(c, "effort:"), (std::vector<std::string>{"effort:     high (registry requested_effort)",
                                                            "effort:     High (node session row)"}));
  EXPECT_EQ(line(c, "permission:"), "permission: default (transcript)");
  // The think row has no started_at, so its start t1 comes from claimed_at. Rows with neither say
  // "start unknown", and a row without ended_at is "open".
  EXPECT_EQ(lines(c, "stage:"), (std::vector<std::string>{
                                    "stage:      think t1 -> t2 [ended by op] effort high merge grant denied",
                                    "stage:      do start unknown -> open m merge grant approved (policy)",
                                    "stage:      review start unknown -> open",
                                    "stage:      ship t4 -> open effort High",
                                    "stage:      wrap start unknown -> open merge grant pending",
                                }));
  f.permission_modes = {"default", "plan"};
  EXPECT_EQ(line(card("s1", s, &f), "permission:"), "permission: default -> plan (transcript)");
  // The registry's requested mode is used only once the transcript facts are gone; above, the
  // transcript's modes took its place.
  EXPECT_EQ(line(card("s1", s, nullptr), "permission:"), "permission: ask (registry row)");
}

TEST(HistoryCard, ReceiptsStatusAndResume) {
  auto s = no_records();
  // The apostrophe in the model tests shell quoting. The quoted word is closed, the apostrophe is
  // put in double quotes and the word is reopened, so it's becomes 'it'"'"'s' in the resume
  // command.
  s.registry = doc_rows(R"([{"harness_session_id":"s1","status":"running","provider":"anthropic-vertex","requested_model":"it's"}])");
  s.receipts = std::vector<Receipt>{Receipt{"/r/a.json", doc(R"({"harness_session_id":"s1","reaped_at":"t9"})")}};
  auto c = card("s1", s, nullptr);
  // A reap receipt would contradict a running row, so the card says it was held back instead of
  // showing its path.
  EXPECT_EQ(line(c, "receipt:"), "receipt:    not recorded (row is live; reap receipt suppressed)");
  EXPECT_EQ(line(c, "status:"), "status:     running (registry row)");
  EXPECT_EQ(line(c, "resume:"), "resume:     jiv agents spawn --resume s1 -P anthropic-vertex -m 'it'\"'\"'s'");

  // The same receipt is shown once the row has exited. The provider alone does not make a resume
  // command, since the requested model is missing.
  s.registry = doc_rows(R"([{"harness_session_id":"s1","status":"exited","exited_at":"t8","provider":"p"}])");
  c = card("s1", s, nullptr);
  EXPECT_EQ(line(c, "receipt:"), "receipt:    /r/a.json, reaped t9");
  EXPECT_EQ(line(c, "status:"), "status:     exited [exited t8] (registry row)");
  EXPECT_EQ(line(c, "resume:"), "resume:     unknown (the registry records a provider but no spawn model)");

  // A resume command stored in the receipt is printed as it stands, ahead of the reason the
  // incomplete registry row would give.
  s.receipts = std::vector<Receipt>{Receipt{"/r/a.json", doc(R"({"harness_session_id":"s1","resume":"claude -r s1"})")}};
  EXPECT_EQ(line(card("s1", s, nullptr), "resume:"), "resume:     claude -r s1");
  // An empty list means the registry was read and has no row, unlike a string, which means it
  // failed. Status then falls back to the receipt, which has no reaped_at.
  s.registry = std::vector<Json>{};
  EXPECT_EQ(line(card("s1", s, nullptr), "status:"), "status:     reaped time unknown (receipt)");

  s.receipts = std::vector<Receipt>{};
  // The model is missing here as it was for provider p, but with this provider the reason given is
  // the harness's lack of a resume form.
  s.registry = doc_rows(R"([{"harness_session_id":"s1","status":"exited","provider":"Anthropic"}])");
  EXPECT_EQ(line(card("s1", s, nullptr), "resume:"), "resume:     unknown (the harness has no declared resume form)");
  // Once the row names its harness, the reason names it too.
  s.registry = doc_rows(R"([{"harness_session_id":"s1","status":"exited","provider":"Anthropic","harness":"no-such-harness"}])");
  EXPECT_EQ(line(card("s1", s, nullptr), "resume:"),
            "resume:     unknown (the no-such-harness harness declares no resume form)");
}

TEST(HistoryCard, TranscriptAndOriginLines) {
  auto s = no_records();
  // No facts are passed, so the registry's path is still shown but marked as not found here.
  s.registry = doc_rows(R"([{"harness_session_id":"s1","transcript_path":"/far/t.jsonl"}])");
  EXPECT_EQ(line(card("s1", s, nullptr), "transcript:"), "transcript: /far/t.jsonl (registry row; not found on this machine)");

  const auto dir = jiv::testing::tree() / "proj";
  const std::string id = "0a1b2c3d-0000-4000-8000-00000000000a";
  TranscriptFacts f;
  f.path = dir / (id + ".jsonl");
  // The file can stay empty because the facts are passed in directly; it gives the origin record a
  // transcript to lie beside.
  jiv::testing::write_file(f.path, "");
  session_origin::SessionOrigin o;
  o.machine = "m-far";
  o.host = "far-host";
  o.harness = "claude";
  o.session_id = id;
  // This path differs from f.path so that the two lines can be told apart: the transcript line
  // must show the local file, the origin line the recorded one.
  o.transcript_path = "/far/t.jsonl";
  o.recorded_at = "2026-01-01T00:00:00+00:00";
  // An assertion, because the origin checks below mean nothing if the record was not written.
  ASSERT_TRUE(session_origin::write_record_beside(f.path, o));
  const auto c = card(id, s, &f);
  EXPECT_EQ(line(c, "transcript:"), "transcript: " + f.path.string() + " (this machine)");
  // rfind with position 0 matches only at the start, so this is a prefix test; the text inside the
  // bracket is left unchecked.
  EXPECT_EQ(line(c, "origin:").rfind("origin:     far-host (", 0), 0u) << line(c, "origin:");
  EXPECT_NE(line(c, "origin:").find("claude session " + id + ", transcript /far/t.jsonl"), std::string::npos);
}

}  // namespace
}  // namespace jiv::agents_history::render
