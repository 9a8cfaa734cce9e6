// The law lane through the built worker: one request on stdin (or by argv),
// one compact answer line, the lane's exit code.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "worker/entry/law_hooks.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using jiv::testing::ProcResult;

// The lane's stores, all under the test's tree; no agent identity unless asked.
std::map<std::string, std::optional<std::string>> lane_env(bool agent = false) {
  const fs::path t = jiv::testing::tree();
  // The entries without a value are session variables the child must not inherit. Otherwise a test
  // run started from within an agent session would look like an agent to the worker.
  std::map<std::string, std::optional<std::string>> env = {
      {"JIV_HOME", (t / "jh").string()},
      {"JIV_STATE_DIR", (t / "state").string()},
      {"JIV_REPO_ROOT", (t / "repo").string()},
      {"JIV_GLOBAL_SETTINGS_PATH", (t / "no-settings" / "settings.yaml").string()},
      {"JIV_HARNESS_NAME", std::nullopt},
      {"JIV_HARNESS_SESSION_ID", std::nullopt},
      {"CLAUDE_CODE_SESSION_ID", std::nullopt},
      {"TARGET_SESSION_ID", std::nullopt},
  };
  // Name and session ids are set together, with `m` as the id under both names.
  if (agent) {
    env["JIV_HARNESS_NAME"] = "claude";
    env["JIV_HARNESS_SESSION_ID"] = "m";
    env["CLAUDE_CODE_SESSION_ID"] = "m";
  }
  return env;
}

// Each call starts a new worker, so one request can affect a later one only through the files
// under the test's tree.
ProcResult lane_exec(const std::string& request, bool agent = false) {
  jiv::testing::RunOptions o;
  o.input = request;
  o.env = lane_env(agent);
  // The tree itself is no project, which the `record-scope` case without `global` depends on.
  o.cwd = jiv::testing::tree();
  return jiv::testing::run({jiv::testing::bin("jiv-agents-worker").string(), "--law-exec"}, o);
}

// Opens the reader's refusals; the tests look for it at position 0 and then for the detail
// anywhere behind it.
const std::string kBad = "jiv inbox law match: bad request: ";

// The rows cover text that is no JSON, an unknown or mistyped mode, a missing field, a repeated
// key and a wrong type. A wrong type is reported with the name of the request struct, a missing
// field with the name of the field.
TEST(WorkerLawLane, BadRequestsExitTwoWithTheReadersWords) {
  struct Case {
    const char* request;
    const char* names;
  } cases[] = {
      {"{}", "missing field `mode`"},
      {"not json", ""},
      {R"({"mode":"nope"})",
       "unknown variant `nope`, expected one of `ask`, `law`, `stage`, `validate`, `record-scope`, `record`, "
       "`retract`, `history`, `scope-split`, `decisions`, `decide`, `resolve-provenance`"},
      {R"({"mode":7})", "variant identifier"},
      {R"({"mode":"ask","question":"q"})", "missing field `laws`"},
      {R"({"mode":"validate","subject":"a","subject":"b","decision":"x"})", "duplicate"},
      {R"({"mode":"validate","subject":"ab","decision":5})", "struct ValidateRequest"},
      {R"({"mode":"law","law":{"decision_id":"d-1"},"questions":[{"question":"no id"}]})", "missing field `id`"},
      {R"({"mode":"law","law":{"decision_id":"d-1"},"questions":[{"id":"q1","asker":3}]})", "struct LawRequest"},
      {R"({"mode":"record-scope","global":"yes"})", "struct RecordScopeRequest"},
      {R"({"mode":"scope-split"})", "missing field `rows`"},
      {R"({"mode":"resolve-provenance","origin":1})", "struct ResolveProvenanceRequest"},
  };
  for (const auto& c : cases) {
    auto r = lane_exec(c.request);
    EXPECT_EQ(r.exit_code, 2) << c.request;
    // A refused request must leave stdout empty, so that a caller reading answers never takes an
    // error for one.
    EXPECT_EQ(r.out, "") << c.request;
    EXPECT_EQ(r.err.rfind(kBad, 0), 0u) << r.err;
    // An empty `names` is found in any string, so the `not json` row checks no more than the
    // prefix and the code.
    EXPECT_NE(r.err.find(c.names), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
  }
}

// Outputs are compared as text, which pins key order and spacing as well as values. A refusal of
// the content still comes with `ok` true and code 0. The first row carries an unknown `extra`
// field, which is ignored. The one-letter subject also lacks a rationale, so that row shows the
// length check speaking first. In the `paths` row one string holding a comma is split and trimmed,
// giving three paths from two strings.
TEST(WorkerLawLane, EachAnswerIsOneCompactLineInItsKeyOrder) {
  struct Case {
    const char* request;
    const char* out;
  } cases[] = {
      {R"({"mode":"validate","subject":"review-rounds","decision":"two rounds","rationale":"why","extra":[1]})",
       R"({"ok":true,"refusal":null})"},
      {R"({"mode":"validate","subject":"x","decision":"two rounds"})",
       R"({"ok":true,"refusal":"subject and decision must be more than one character: a single letter is a placeholder, not law"})"},
      {R"({"mode":"record-scope"})", ""},
      {R"({"mode":"record-scope","global":true,"paths":["src/**, docs/*.md","tests/"]})",
       R"({"ok":true,"scope":"global","paths":["src/**","docs/*.md","tests/"]})"},
      {R"({"mode":"ask","question":"Rotate the deploy key?","laws":[{"decision_id":"d-0000000a","subject":"deploy-key","decision":"never"}]})",
       R"({"ok":true,"exact":[{"subject":"deploy-key","ids":["d-0000000a"]}],"nearby":[],"uncited":[],"nearby_refusal":null})"},
      {R"({"mode":"resolve-provenance","origin":"mars"})",
       R"({"refusal_kind":"unknown-origin","refusal":"mail origin 'mars' is unknown; use one of operator, peer, scheduler, recovery"})"},
  };
  for (const auto& c : cases) {
    auto r = lane_exec(c.request);
    EXPECT_EQ(r.exit_code, 0) << c.request << "\n" << r.err;
    // An empty `out` marks a case where just the exit code is checked here; its answer is examined
    // after the loop.
    if (*c.out) {
      EXPECT_EQ(r.out, std::string(c.out) + "\n") << c.request;
    }
  }
  // Outside any project and not global: the refusal is an answer.
  auto scope = lane_exec(R"({"mode":"record-scope"})");
  auto answer = Json::parse(scope.out);
  EXPECT_EQ(answer["ok"], false);
  // Looks for the hint alone and leaves the rest of the wording free.
  EXPECT_NE(answer["refusal"].get<std::string>().find("pass --global to widen"), std::string::npos);

  auto split = lane_exec(R"({"mode":"scope-split","rows":[{"decision_id":"d-1","lane":"law"}]})");
  EXPECT_EQ(split.exit_code, 0) << split.err;
  auto parts = Json::parse(split.out);
  // The ordered JSON type iterates in the order of the text, so the collected keys show the order
  // the worker wrote them in.
  std::vector<std::string> keys;
  for (const auto& [k, v] : parts.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "kept", "hidden", "note"}));
  // The row has no scope at all and still counts as kept.
  EXPECT_EQ(parts["kept"].size(), 1u);
}

// The law mode: near laws of the live store first, then the questions it may
// answer; a store that cannot be read is one skip line, the questions still follow.
TEST(WorkerLawLane, TheLawModeListsNearLawsThenCandidates) {
  // `q4` shares the subject `deploy` with the law and `q3` has no subject, so `q4` is the one
  // candidate expected.
  const std::string request =
      R"({"mode":"law","law":{"decision_id":"d-0000000a","subject":"deploy"},"questions":[{"id":"q3"},{"id":"q4","subject":"deploy","asker":null}]})";
  // The request gives `q4` no question text and a null asker, which appear in the line as `""` and
  // as nobody to tell.
  const std::string question_line =
      "law: d-0000000a may answer open q4: \"\" nobody to tell; the operator can answer it: jiv inbox outstanding "
      "clear q4 --answer \"per d-0000000a\"";
  // No decision file has been written yet, so this run takes the path where the store cannot be
  // read.
  auto skipped = lane_exec(request);
  ASSERT_EQ(skipped.exit_code, 0) << skipped.err;
  auto a = Json::parse(skipped.out);
  EXPECT_EQ(a["candidates"].dump(), R"([{"question_id":"q4","subject":"deploy","shared":["deploy"]}])");
  EXPECT_EQ(a["total"], 1);
  // One line for the skipped check and one for the question: a missing store costs the near laws,
  // not the candidates, and the exit code stays 0.
  ASSERT_EQ(a["lines"].size(), 2u);
  EXPECT_EQ(a["lines"][0].get<std::string>().rfind("law: near-law check skipped (no decision store", 0), 0u);
  EXPECT_EQ(a["lines"][1], question_line);

  const fs::path t = jiv::testing::tree();
  // The stored subject is `Deploy` and the request says `deploy`, so the match has to disregard
  // case. The ids differ, which makes this another law and not the one being asked about.
  Json row = {{"decision_id", "d-00000001"}, {"subject", "Deploy"}, {"decision", "by hand"}, {"lane", "law"},
              {"ts", "2026-09-01T00:00:00Z"}};
  // The store holds one event per line with the decision under `data`. `dump()` without an indent
  // puts no line breaks in, so the record stays on one line.
  jiv::testing::write_file(
      t / "jh" / "decisions.jsonl",
      Json{{"ts", "2026-09-01T00:00:00Z"}, {"type", "operator_decision"}, {"source", "target"}, {"data", row}}.dump() +
          "\n");
  // The request is the same as before, so the new first line comes from the store alone.
  auto near = lane_exec(request);
  ASSERT_EQ(near.exit_code, 0) << near.err;
  EXPECT_EQ(near.out.rfind(R"({"ok":true,"candidates":[)", 0), 0u) << near.out;
  auto b = Json::parse(near.out);
  ASSERT_EQ(b["lines"].size(), 2u) << near.out;
  // Checks the start of the line, up to the quoted decision, and leaves what follows open.
  EXPECT_EQ(b["lines"][0].get<std::string>().rfind("law: d-0000000a sits near live law d-00000001 (Deploy): by hand.", 0),
            0u)
      << near.out;
  EXPECT_EQ(b["lines"][1], question_line);
}

// Calls the function directly with a given identity, so no worker and no environment are involved.
TEST(WorkerLawLane, ProvenanceOfAnAgentAndItsRefusals) {
  using jiv::decide_door::DecideIdentity;
  const DecideIdentity agent{DecideIdentity::Given{std::string("m")}};
  auto answer = [](const DecideIdentity& who, std::optional<std::string> authority, std::optional<std::string> origin) {
    return jiv::jiv_agents_worker::resolve_provenance_answer(who, authority, origin).dump();
  };
  // The agent becomes the decider with `agent` as its authority, and the origin comes back as
  // `peer` although `scheduler` was given.
  EXPECT_EQ(answer(agent, std::nullopt, std::string("scheduler")),
            R"({"decided_by":"m","authority_source":"agent","attested_by":null,"relayed_by":null,"origin":"peer"})");
  // This case and the next differ in the origin alone. Without one the kind is `authority`; with
  // `peer` it is `origin-authority`, and the text names the origin.
  EXPECT_EQ(answer(agent, std::string("operator"), std::nullopt),
            R"({"refusal_kind":"authority","refusal":"agent m cannot record under superuser authority"})");
  EXPECT_EQ(answer(agent, std::string("operator"), std::string("peer")),
            R"({"refusal_kind":"origin-authority","refusal":"agent m cannot record under superuser authority from peer origin"})");
  // An identity holding no session. Together with an unknown origin the answer is about the origin
  // and not about the missing decider.
  const DecideIdentity nobody{DecideIdentity::Given{std::nullopt}};
  EXPECT_EQ(answer(nobody, std::string("operator"), std::string("mars")),
            R"({"refusal_kind":"unknown-origin","refusal":"mail origin 'mars' is unknown; use one of operator, peer, scheduler, recovery"})");
}

TEST(WorkerLawLane, TheDoorModesHandOver) {
  // The law door's modes read their own command lines.
  auto record = lane_exec(R"({"mode":"record"})");
  // An empty command line is a usage error of the record verb, hence its own prefix and not the
  // reader's.
  EXPECT_EQ(record.exit_code, 2);
  EXPECT_EQ(record.err.rfind("jiv inbox law set: subject is required\nusage: jiv inbox law set <subject>", 0), 0u)
      << record.err;
  auto history = lane_exec(R"({"mode":"history"})");
  EXPECT_EQ(history.exit_code, 2);
  EXPECT_EQ(history.err, "jiv inbox law history: a subject or decision id is required\nusage: jiv inbox law history "
                         "<subject-or-decision-id>\n");
  // A prompt that names no stage answers a null stage, even with no store at all.
  auto stage = lane_exec(R"({"mode":"stage","hook":{"prompt":"x"}})");
  // The exact text shows that an absent stage and an absent hook output stay in the answer as
  // nulls, with an empty `unread` list.
  EXPECT_EQ(stage.exit_code, 0) << stage.err;
  EXPECT_EQ(stage.out, R"({"ok":true,"stage":null,"hook_output":null,"unread":[]})"
                       "\n");
  // Three ways to miss the shape: no `hook`, a path that is not a string, and `paths` that is not
  // a list. The reader refuses all three by the name of the struct.
  for (const char* bad : {R"({"mode":"stage"})", R"({"mode":"stage","hook":{},"paths":[1]})",
                          R"({"mode":"stage","hook":{},"paths":"a"})"}) {
    auto refused = lane_exec(bad);
    EXPECT_EQ(refused.exit_code, 2) << bad;
    EXPECT_EQ(refused.err.rfind(kBad, 0), 0u) << refused.err;
    EXPECT_NE(refused.err.find("StageRequest"), std::string::npos) << refused.err;
  }

  // The decisions verb and the decide door answer with their own words and codes.
  auto decisions = lane_exec(R"({"mode":"decisions","argv":["--bogus"]})");
  // A bad flag puts the usage on stderr with code 2, whereas `--help` below puts it on stdout with
  // code 0.
  EXPECT_EQ(decisions.exit_code, 2);
  EXPECT_NE(decisions.err.find("usage: jiv backlog decisions"), std::string::npos) << decisions.err;
  auto help = lane_exec(R"({"mode":"decisions","argv":["--help"],"stdin":"ignored"})");
  EXPECT_EQ(help.exit_code, 0) << help.err;
  EXPECT_EQ(help.out.rfind("usage: jiv backlog decisions", 0), 0u) << help.out;
  auto decide = lane_exec(R"({"mode":"decide","argv":[]})");
  // The decide door uses 1 for missing arguments where the law verbs above use 2; the lane passes
  // the code on as it is.
  EXPECT_EQ(decide.exit_code, 1) << decide.err;
  EXPECT_EQ(decide.err, "decide: subject and decision are required to record\n");
}

// An agent session records a ruling through the worker, and its history reads it back.
TEST(WorkerLawLane, AnAgentRecordsARulingAndItsHistoryShowsItLive) {
  // The reads run in the repository root.
  fs::create_directories(jiv::testing::tree() / "repo");
  // Real stdin is taken up by the request, so the text that `--decision-file -` asks for travels
  // in the request's own `stdin` field. The last argument runs the request as an agent session.
  auto recorded = lane_exec(
      R"({"mode":"record","argv":["review-rounds","--decision-file","-","--rationale","two is enough","--global",)"
      R"("--read","echo 2"],"stdin":"Keep two rounds: no callers need more"})",
      true);
  ASSERT_EQ(recorded.exit_code, 0) << recorded.err;
  // Takes the first line as the id; the next check then proves that nothing else was printed.
  // Without a newline `find` returns npos, the id would be the whole output and that check would
  // fail.
  const std::string id = recorded.out.substr(0, recorded.out.find('\n'));
  ASSERT_EQ(recorded.out, id + "\n");
  // A second process, without an agent identity, reads the ruling back, so it must have reached
  // the disk. The lookup is by subject, and the id is compared with the one printed.
  auto history = lane_exec(R"({"mode":"history","argv":["review-rounds"]})");
  ASSERT_EQ(history.exit_code, 0) << history.err;
  const Json answer = Json::parse(history.out);
  EXPECT_EQ(answer["live"]["decision_id"], id);
  EXPECT_EQ(answer["live"]["decision"], "Keep two rounds: no callers need more");
  EXPECT_EQ(answer["live"]["scope"], "global");
}

// A retraction sent through `match` from an agent session meets the
// retraction's own authority gate: refused, nothing recorded.
TEST(WorkerLawLane, ARetractionFromAnAgentSessionIsRefused) {
  const fs::path t = jiv::testing::tree();
  // Seeds a live law that rests on operator authority, which is the standing the agent session
  // lacks.
  Json row = {{"decision_id", "d-00000001"}, {"subject", "a-law"}, {"decision", "keep it"}, {"lane", "law"},
              {"ts", "2026-09-01T00:00:00Z"}, {"authority_source", "operator"}};
  jiv::testing::write_file(
      t / "jh" / "decisions.jsonl",
      Json{{"ts", "2026-09-01T00:00:00Z"}, {"type", "operator_decision"}, {"source", "target"}, {"data", row}}.dump() +
          "\n");
  // The exact bytes are kept, so even an appended line would show up as a change.
  const std::string before = jiv::testing::read_file(t / "jh" / "decisions.jsonl");
  // Through the worker itself, and as a whole request handed to `jiv inbox law match`.
  jiv::testing::RunOptions o;
  // These options serve the run through `jiv`; `lane_exec` builds its own with the same
  // environment and directory.
  o.env = lane_env(true);
  o.cwd = t;
  o.input = R"({"mode":"retract","argv":["d-00000001","--reason","mine now"]})";
  // Both processes finish before the loop body starts, because the list is built first. The file
  // checks below therefore see the state after both runs.
  for (const auto& r : {lane_exec(o.input, true),
                        jiv::testing::run({jiv::testing::bin("jiv").string(), "inbox", "law", "match"}, o)}) {
    // Code 3 sets a refusal for want of authority apart from the 2 of a bad command line.
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_NE(r.err.find("refused: retracting a law needs operator authority (got chat_attested)"), std::string::npos)
        << r.err;
    EXPECT_EQ(jiv::testing::read_file(t / "jh" / "decisions.jsonl"), before);
    // The project's event log must not come into being either; an unchanged decision file alone
    // would not show that.
    EXPECT_FALSE(fs::exists(t / "repo" / ".jiv" / "events.jsonl"));
  }
}

// `--law-exec-arg` leaves standard input to whatever the worker runs after;
// `--law-exec` consumes it whole.
TEST(WorkerLawLane, TheArgLaneLeavesStdinAndTheStdinLaneConsumesIt) {
  const std::string worker = jiv::testing::bin("jiv-agents-worker").string();
  const std::string request = R"({"mode":"validate","subject":"ab","decision":"cd","rationale":"r"})";
  jiv::testing::RunOptions o;
  o.env = lane_env();
  // Bytes that are no request, so a lane that read them would either fail or leave `cat` with
  // nothing to print.
  o.input = "left for later\n";
  // The shell gets the worker as `$0` and the request as `$1`, so the JSON's quotes need no
  // escaping. `cat` then prints what the worker left on the shared stdin.
  auto arg = jiv::testing::run({"/bin/sh", "-c", "\"$0\" --law-exec-arg \"$1\"; cat", worker, request}, o);
  EXPECT_EQ(arg.exit_code, 0) << arg.err;
  EXPECT_EQ(arg.out, R"({"ok":true,"refusal":null})"
                     "\nleft for later\n");
  // A retraction by argument (as `jiv inbox law retract` sends it) reads none of it either.
  auto retract = jiv::testing::run(
      {"/bin/sh", "-c", "\"$0\" --law-exec-arg \"$1\"; echo \"code $?\"; cat", worker, R"({"mode":"retract"})"}, o);
  // The exit status of the script is that of `cat`, so the worker's own code is echoed before it.
  // The retraction fails for want of arguments with 2, and the input is still whole.
  EXPECT_EQ(retract.out, "code 2\nleft for later\n") << retract.err;
  EXPECT_NE(retract.err.find("usage: jiv inbox law retract <subject-or-decision-id> --reason <why>"), std::string::npos)
      << retract.err;
  // Now the input is the request itself, and an output of one answer line means that `cat` found
  // nothing left.
  o.input = request;
  auto stdin_lane = jiv::testing::run({"/bin/sh", "-c", "\"$0\" --law-exec; cat", worker}, o);
  EXPECT_EQ(stdin_lane.out, R"({"ok":true,"refusal":null})"
                            "\n");
}

// The umbrella program's law subcommands reach the lane: `match` and `stage`
// pass their standard input through unchanged.
TEST(WorkerLawLane, TheUmbrellaProgramPassesMatchAndStageThrough) {
  jiv::testing::RunOptions o;
  o.env = lane_env();
  o.cwd = jiv::testing::tree();
  // Has no rationale, unlike the earlier accepted request, so the answer is a refusal with `ok`
  // true and code 0.
  o.input = R"({"mode":"validate","subject":"review-rounds","decision":"two rounds"})";
  const std::string jiv_bin = jiv::testing::bin("jiv").string();
  auto match = jiv::testing::run({jiv_bin, "inbox", "law", "match"}, o);
  EXPECT_EQ(match.exit_code, 0) << match.err;
  EXPECT_EQ(match.out, R"({"ok":true,"refusal":"rationale is required for durable law"})"
                       "\n");
  // Cut-off JSON shows that the lane's exit code and stderr text also come through the umbrella
  // program unchanged.
  o.input = "{";
  auto bad = jiv::testing::run({jiv_bin, "inbox", "law", "match"}, o);
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err.rfind(kBad, 0), 0u) << bad.err;
  // An edit of a path a law's glob covers stages that law once per session.
  jiv::testing::write_file(
      jiv::testing::tree() / "jh" / "decisions.jsonl",
      R"({"ts":"2026-09-01T00:00:00Z","type":"operator_decision","source":"target","data":{"decision_id":"d-0000abcd",)"
      R"("subject":"docs","decision":"Docs stay short. Always.","scope":"global","authority_source":"operator",)"
      R"("ts":"2026-09-01T00:00:00Z","paths":["docs/*"]}})"
      "\n");
  o.input = R"({"mode":"stage","paths":["docs/a/b.md"],"hook":{"hook_event_name":"PreToolUse","session_id":"s-1"}})";
  auto stage = jiv::testing::run({jiv_bin, "inbox", "law", "stage"}, o);
  EXPECT_EQ(stage.exit_code, 0) << stage.err;
  // The context quotes the decision up to its first full stop: `Docs stay short. Always.` appears
  // as `Docs stay short`.
  EXPECT_EQ(stage.out,
            R"({"ok":true,"stage":"edit","hook_output":{"hookSpecificOutput":{"hookEventName":"PreToolUse",)"
            R"("additionalContext":"## Law governing edit\n\nThese live operator rulings govern the edit you are )"
            R"(starting. Act inside them. Do not re-derive them.\n- d-0000abcd (docs, global): Docs stay short\n"}},)"
            R"("unread":[]})"
            "\n");
  // The same request a second time still names the stage but has no hook output, because this
  // session has seen the law.
  auto again = jiv::testing::run({jiv_bin, "inbox", "law", "stage"}, o);
  EXPECT_EQ(again.out, R"({"ok":true,"stage":"edit","hook_output":null,"unread":[]})"
                       "\n");
  // The memory of shown laws is a file per session under the home directory, which is how it
  // outlives the first process.
  EXPECT_TRUE(fs::exists(jiv::testing::tree() / "jh" / "law-edit-seen" / "s-1.json"));
}

TEST(WorkerLawLane, StdinPastTheRequestCapIsRefused) {
  jiv::testing::RunOptions o;
  o.env = lane_env();
  // /dev/zero never ends, so the test can finish only if the worker stops reading by itself. The
  // refusal is the one for unreadable input, with no words about size.
  o.stdin_file = "/dev/zero";
  auto r = jiv::testing::run({jiv::testing::bin("jiv-agents-worker").string(), "--law-exec"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "jiv-agents-worker: --law-exec could not read stdin\n");
}

}  // namespace
