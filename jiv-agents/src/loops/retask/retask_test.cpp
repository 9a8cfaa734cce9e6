// The pure retask pieces (payload target, detection, tier readings, receipts)
// and the executor's order of steps and refusals over scripted seams.
#include "loops/retask/retask.h"

#include <deque>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace jiv::retask {
namespace {

// A worker that passes every check in detect_retask for a target of the same harness, model and
// effort. Tests change one thing at a time from here. The session id must stay the predecessor
// named in the scripted restamp, or the succession checks would fail.
RetaskRow pane_row() {
  RetaskRow r;
  r.name = "w1";
  r.harness = "codex";
  r.provider = "openai";
  r.model = "gpt-5";
  r.effort = "high";
  r.substrate = "pane";
  r.harness_session_id = "s-old";
  r.mux = RetaskRow::Pane{"main", 3};
  r.live = true;
  return r;
}

// The result is dereferenced unchecked, so use it only with payloads that from_payload accepts;
// the error cases call from_payload directly.
RetaskTarget target_of(const char* json) { return *RetaskTarget::from_payload(Json::parse(json)); }

TEST(RetaskTarget, FromPayload) {
  EXPECT_EQ(RetaskTarget::from_payload(Json(nullptr)).error(), "payload target must be an object");
  EXPECT_EQ(RetaskTarget::from_payload(Json::parse("{\"model\":\"m\"}")).error(), "payload target needs harness");
  EXPECT_EQ(RetaskTarget::from_payload(Json::parse("{\"harness\":3}")).error(), "payload target needs harness");
  // One payload for the lenient fields: an empty harness is kept, an empty verb falls back to its
  // default, and an empty model and a numeric provider are both dropped.
  auto t = target_of(R"({"harness":"","verb":"","model":"","effort":"low","provider":7,"route":"r"})");
  EXPECT_EQ(t.harness, "");
  EXPECT_EQ(t.verb, "target");
  EXPECT_EQ(t.model, std::nullopt);
  EXPECT_EQ(t.effort, "low");
  EXPECT_EQ(t.provider, std::nullopt);
  EXPECT_EQ(t.route, "r");
  EXPECT_EQ(target_of(R"({"harness":"codex","verb":"fix"})").verb, "fix");
}

// The cases follow the order of the checks in detect_retask, so a check moved ahead of another
// shows up as a different reason.
TEST(DetectRetask, TheFirstDecidingTest) {
  // Edits a copy of the baseline, so the cases cannot affect one another.
  auto row = [](auto edit) {
    RetaskRow r = pane_row();
    edit(r);
    return r;
  };
  // Names the baseline's own tier, so any refusal in a case that uses it comes from the edited
  // row.
  const auto same = R"({"harness":"codex","model":"gpt-5","effort":"high"})";
  const struct {
    const char* what;
    RetaskRow row;
    const char* target;
    // The mode seen in the transcript; empty stands for never observed.
    std::optional<std::string> mode;
    std::string kind;
    std::optional<std::string> reason;
  } cases[] = {
      {"busy, before all else",
       row([](RetaskRow& r) {
         r.live = false;
         // The pane reference goes as well, so this row breaks two rules; only the liveness reason
         // may come back.
         r.mux.reset();
       }),
       same,
       {},
       "refused",
       "worker_not_live"},
      {"a thread worker with a mux reference",
       row([](RetaskRow& r) {
         r.substrate = "thread";
         // The jiv id is good, but the mux reference left over from the baseline is enough to
         // refuse.
         r.jiv_id = "j";
       }),
       same,
       {},
       "refused",
       "worker_has_no_thread_ref"},
      {"a thread worker with a blank jiv id",
       row([](RetaskRow& r) {
         r.substrate = "thread";
         r.mux.reset();
         // Spaces only: the id is trimmed before the test, so this counts as none.
         r.jiv_id = "  ";
       }),
       same,
       {},
       "refused",
       "worker_has_no_thread_ref"},
      {"a pane worker on pane 0",
       row([](RetaskRow& r) { r.mux->pane_id = 0; }),
       same,
       {},
       "refused",
       "worker_has_no_mux_ref"},
      {"no substrate", row([](RetaskRow& r) { r.substrate.reset(); }), same, {}, "refused", "worker_substrate_unknown"},
      {"no session",
       row([](RetaskRow& r) { r.harness_session_id = ""; }),
       same,
       {},
       "refused",
       "worker_has_no_session_id"},
      {"a mode never observed",
       pane_row(),
       R"({"harness":"codex","model":"gpt-5","permission_mode":"plan"})",
       {},
       "spawn_required",
       "permission_mode_unobserved"},
      {"another mode", pane_row(), R"({"harness":"codex","model":"gpt-5","permission_mode":"plan"})", "default",
       "spawn_required", "permission_mode"},
      {"the mode it has",
       pane_row(),
       R"({"harness":"codex","model":"gpt-5","effort":"high","permission_mode":"plan"})",
       "plan",
       "retask_ready",
       {}},
      {"an account",
       pane_row(),
       R"({"harness":"codex","model":"gpt-5","account":"b"})",
       {},
       "spawn_required",
       "account"},
      {"a harness", pane_row(), R"({"harness":"claude","model":"gpt-5"})", {}, "spawn_required", "harness"},
      {"a provider named",
       pane_row(),
       R"({"harness":"codex","provider":"azure","model":"gpt-5"})",
       {},
       "spawn_required",
       "provider"},
      {"a substrate named",
       pane_row(),
       R"({"harness":"codex","substrate":"thread","model":"gpt-5"})",
       {},
       "spawn_required",
       "substrate"},
      {"provider and substrate absent keep the worker's", pane_row(), same, {}, "retask_ready", {}},
      {"no model for a row with one", pane_row(), R"({"harness":"codex"})", {}, "spawn_required", "model_unrouted"},
      {"no model for a row without one",
       row([](RetaskRow& r) { r.model.reset(); }),
       R"({"harness":"codex"})",
       {},
       "retask_ready",
       {}},
      {"another effort", pane_row(), R"({"harness":"codex","model":"gpt-5","effort":"low"})", {}, "switch_pending", {}},
      {"another model", pane_row(), R"({"harness":"codex","model":"gpt-5.1"})", {}, "switch_pending", {}},
  };
  for (const auto& c : cases) {
    auto d = detect_retask(c.row, target_of(c.target), c.mode);
    // The label is printed on failure, since the loop gives all cases the same source line.
    EXPECT_EQ(d.kind, c.kind) << c.what;
    EXPECT_EQ(d.reason, c.reason) << c.what;
  }
}

// Reads the real packaged contract, so a change there to the codex or gemini entry can break this
// test without any change in the code.
TEST(TierStrategy, FromThePackagedContract) {
  auto codex = tier_strategy("codex");
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ(codex->kind, "menu_walk");
  EXPECT_EQ(codex->ready_marker, "idle_prompt");
  // The effort word and the menu label differ, which is why the executor has to look the label up.
  EXPECT_EQ(codex->effort_labels.at("xhigh"), "Extra high");
  EXPECT_EQ(tier_strategy("gemini")->kind, "unsupported");
  EXPECT_EQ(tier_strategy("nope").error(),
            "harness capability contract: unknown harness \"nope\" in capability contract");
}

TEST(StatusTier, TheFirstMatchWithBothGroups) {
  TierStrategy s = *tier_strategy("codex");
  // The status stands on the second line and is indented, so the pattern has to find it inside a
  // larger screen.
  EXPECT_EQ(status_tier(s, "x\n  Model: gpt-5.1 (reasoning high, summaries auto)\n"),
            (std::pair<std::string, std::string>{"gpt-5.1", "high"}));
  // The model is there but the reasoning effort is not, and half a tier is no reading.
  EXPECT_EQ(status_tier(s, "Model: gpt-5.1 (summaries auto)"), std::nullopt);
  s.status_pattern = "Model: (?P<model>\\S+)";
  EXPECT_EQ(status_tier(s, "Model: gpt-5.1"), std::nullopt) << "no effort group";
  // An unclosed group, so the compile itself fails and must end as nothing, not as a crash.
  s.status_pattern = "(";
  EXPECT_EQ(status_tier(s, "Model: gpt-5.1"), std::nullopt) << "does not compile";
}

TEST(MenuDelta, FromTheCursorToTheBestRow) {
  // The heading has no number and must not count as a row; the last line ends in \r\n to show that
  // the \r does no harm.
  const std::string menu = "Select model\n  1. gpt-4\n› 2. gpt-5\n  3. o3\n  4. o4-mini\n  5. gpt-5.1-codex\r\n";
  // Cursor on 2, wanted row 5: 5 - 2 = 3 steps down.
  EXPECT_EQ(menu_delta(menu, "gpt-5.1-codex"), 3);
  // Folded to "gpt-4", which is row 1: 1 - 2 = -1, one step up.
  EXPECT_EQ(menu_delta(menu, " GPT-4 "), -1);
  // Rows 2 and 5 both contain the label, but only row 2 equals it, and the cursor is already
  // there.
  EXPECT_EQ(menu_delta(menu, "gpt-5"), 0) << "the exact row, not the longer one";
  EXPECT_EQ(menu_delta(menu, "nothing"), std::nullopt);
  // Blanks fold to an empty label, which would otherwise be found in every row.
  EXPECT_EQ(menu_delta(menu, "  "), std::nullopt);
  EXPECT_EQ(menu_delta("  1. a\n  2. b\n", "b"), std::nullopt) << "no cursor";
  EXPECT_EQ(menu_delta("› 1. Low\n  2. High\n  3. Extra high\n", "high"), 1) << "exact High";
  // Both rows contain "high" and neither equals it; "Extra high" has 10 characters and "High
  // (default)" 14, so row 2 is taken and 2 - 1 = 1.
  EXPECT_EQ(menu_delta("› 1. Low\n  2. Extra high\n  3. High (default)\n", "high"), 1) << "no exact: the shorter";
  // Two exact rows decide nothing, and at equal length the first is kept: 2 - 1 = 1. The last
  // row's number overflows to 0 and would have given -1.
  EXPECT_EQ(menu_delta("› 1. x\n  2. y\n  99999999999999999999. y\n", "y"), 1) << "an unreadable number counts as 0";
}

TEST(Receipts, BaseOverrideAndTransition) {
  // Compared as text, so the order of the keys is tested along with their values.
  EXPECT_EQ(refused_receipt("r").dump(),
            R"({"status":"refused","cleared":false,"session_restamped":false,"switch":"not_started",)"
            R"("switch_verified":false,"target_submit_confirmed":false,"reason":"r"})");
  auto o = override_receipt(refused_receipt("r"), Json::parse(R"({"detail":"d","status":"retasked"})"));
  // Status was overridden and must keep its first place, while the new key detail goes to the end.
  EXPECT_EQ(o.begin().key(), "status");
  EXPECT_EQ(o["status"], "retasked");
  EXPECT_EQ(std::prev(o.end()).key(), "detail");
  EXPECT_EQ(override_receipt(Json(3), Json::object()), Json(3));
  // The same id before and after means that nothing succeeded the old session.
  EXPECT_EQ(transition_receipt(Json("s-old"), "s-old"), std::nullopt);
  EXPECT_EQ(transition_receipt(Json(nullptr), "s-old"), std::nullopt);
  EXPECT_EQ(transition_receipt(Json("s-new"), "s-old")->dump(),
            R"({"classification":"succession","predecessor_session_id":"s-old","current_session_id":"s-new",)"
            R"("registry_rows":1,"lineage_recorded":true})");
  // An object is handed through even though it is no succession; rejecting it is the executor's
  // part.
  const Json given = Json::parse(R"({"classification":"branch"})");
  EXPECT_EQ(transition_receipt(given, "s-old"), given);
}

// Scripted seams: frames served in order (the last one repeats), every send
// recorded, answers chosen per step.
struct Script {
  // Must never be empty, as each read takes the front. The default suits tests that stop before
  // the status screen is read.
  std::deque<std::string> frames{"› \n"};
  // Text and submit flag of each send, in order; an entry with "" and true is the Enter that
  // chooses a menu row.
  std::vector<std::pair<std::string, bool>> sent;
  // Empty means there is no preflight answer, which lets the retask go on.
  std::optional<Json> preflight;
  Json verdict = Json::parse(R"({"matched":true,"rule_id":"idle_prompt","state":"idle"})");
  // A succession that passes each check of the executor; its predecessor is the session id of
  // pane_row.
  Json restamp = Json::parse(R"({"classification":"succession","predecessor_session_id":"s-old",)"
                             R"("current_session_id":"s-new","registry_rows":1,"lineage_recorded":true})");
  std::optional<std::string> renamed = "t-n1";
  // Decides by text whether a send counts as confirmed; tests swap it to make one single step
  // fail.
  std::function<bool(const std::string&)> confirm = [](const std::string&) { return true; };
  std::optional<TransportFailure> fail_send;
  // The tiers written to the registry, in order; a retask with a switch leaves two.
  std::vector<std::pair<std::string, std::string>> tiers;
  int reads = 0;

  // The lambdas hold a pointer to this Script, so it must outlive the seams and stay where it is
  // while they are in use.
  RetaskSeams seams() {
    RetaskSeams s;
    s.source_preflight = [this] { return preflight; };
    s.read_frame = [this]() -> Result<std::string, TransportFailure> {
      ++reads;
      std::string f = frames.front();
      // The last frame is never removed, so a screen that does not change needs to be listed only
      // once.
      if (frames.size() > 1) frames.pop_front();
      return f;
    };
    // A null verdict is passed on as a present value, which is another case than no verdict at
    // all.
    s.ready_frame = [this](const std::string&) { return std::optional<Json>(verdict); };
    s.send = [this](const std::string& t, bool submit) -> Result<bool, TransportFailure> {
      // Fails before the send is recorded, whereas an unconfirmed send below is recorded and then
      // denied.
      if (fail_send) return Err(*fail_send);
      sent.emplace_back(t, submit);
      return confirm(t);
    };
    s.settle = []() -> Result<void, TransportFailure> { return {}; };
    s.restamp = [this]() -> Result<Json, TransportFailure> { return restamp; };
    // Ignores the name asked for, so a receipt that shows "t-n1" proves that the registry's answer
    // is reported.
    s.rename = [this](const std::string&) { return renamed; };
    s.project_tier = [this](const std::string& m, const std::string& e) {
      tiers.emplace_back(m, e);
      // An empty optional means success here; a value would be the reason for a failure.
      return std::optional<std::string>();
    };
    return s;
  }
};

// The same tier as in pane_row, so a target that names only gpt-5 needs no switch after this
// screen.
const char* kStatusHigh = "Model: gpt-5 (reasoning high, summaries auto)\n› \n";

// For runs that must end in a receipt; a transport failure fails the test and yields null. The
// default target has no effort, so the one on the status screen is kept.
Json run(Script& s, const char* target = R"({"harness":"codex","model":"gpt-5"})") {
  auto r = execute_retask(pane_row(), target_of(target), "n1", "do the thing", s.seams(), std::nullopt);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Json();
}

// A successful receipt has no reason and gives "(none)", which makes an unexpected success easy to
// spot in the failure text.
std::string reason_of(const Json& r) { return r.value("reason", std::string("(none)")); }

// One Script serves all the runs, so the counts at the end cover every one of them.
TEST(ExecuteRetask, RefusalsBeforeThePaneIsTouched) {
  Script s;
  EXPECT_EQ(reason_of(run(s, R"({"harness":"gemini","model":"m"})")), "unsupported_switch_strategy");
  EXPECT_EQ(s.reads, 0) << "no pane read for an unsupported strategy";
  EXPECT_EQ(reason_of(run(s, R"({"harness":"nope"})")),
            "harness capability contract: unknown harness \"nope\" in capability contract");
  s.preflight = Json::parse(R"({"status":"refused","reason":"source_pr_not_green","pr":7})");
  auto pre = run(s);
  EXPECT_EQ(reason_of(pre), "source_pr_not_green");
  // A field the base receipt does not know must still come through from the preflight.
  EXPECT_EQ(pre["pr"], 7);
  // Ready lets the run go on to the detection, which then refuses because the row has a model and
  // the target none.
  s.preflight = Json::parse(R"({"status":"ready","source_node_id":"n0"})");
  auto spawn = run(s, R"({"harness":"codex"})");
  EXPECT_EQ(spawn["status"], "refused");
  EXPECT_EQ(reason_of(spawn), "model_unrouted");
  EXPECT_EQ(s.reads, 0);
  EXPECT_TRUE(s.sent.empty());
}

// Each frame or verdict falls short in one way, and none of them may lead to a send.
TEST(ExecuteRetask, PaneStateRefusals) {
  const struct {
    std::string frame;
    Json verdict;
    std::string reason;
  } cases[] = {
      {" \n\t\n", Json::parse(R"({"matched":true,"rule_id":"idle_prompt","state":"idle"})"), "pane_frame_unreadable"},
      {"› ", Json(nullptr), "pane_state_unobserved"},
      {"› ", Json::parse(R"({"matched":false})"), "pane_state_unobserved"},
      {"› ", Json::parse(R"({"matched":true,"rule_id":"","state":"idle"})"), "pane_state_unobserved"},
      {"› ", Json::parse(R"({"matched":true,"rule_id":"busy","state":"idle"})"), "pane_not_idle"},
      {"› ", Json::parse(R"({"matched":true,"rule_id":"idle_prompt","state":"working"})"), "pane_not_idle"},
  };
  for (const auto& c : cases) {
    Script s;
    s.frames = {c.frame};
    s.verdict = c.verdict;
    auto r = run(s);
    // The first case has a good verdict, so its refusal can only come from the blank frame.
    EXPECT_EQ(reason_of(r), c.reason) << c.frame;
    EXPECT_EQ(r["cleared"], false);
    EXPECT_TRUE(s.sent.empty());
  }
}

TEST(ExecuteRetask, SuccessionChecksInOrder) {
  // Starts from a valid succession and changes one field, so each case reaches exactly the check
  // it is meant for.
  auto with = [](const char* edit) {
    Json r = Json::parse(R"({"classification":"succession","predecessor_session_id":"s-old",)"
                         R"("current_session_id":"s-new","registry_rows":1,"lineage_recorded":true})");
    return override_receipt(r, Json::parse(edit));
  };
  const struct {
    Json restamp;
    std::string reason;
  } cases[] = {
      {Json(nullptr), "session_transition_unconfirmed"},
      {Json("s-old"), "session_transition_unconfirmed"},
      {with(R"({"classification":"branch"})"), "session_transition_not_succession"},
      {with(R"({"classification":"deferred","reason":"clear_predecessor_unconfirmed"})"),
       "clear_predecessor_unconfirmed"},
      {with(R"({"predecessor_session_id":"s-other"})"), "clear_predecessor_mismatch"},
      {with(R"({"current_session_id":""})"), "session_transition_unconfirmed"},
      {with(R"({"current_session_id":"s-old"})"), "session_transition_unconfirmed"},
      {with(R"({"registry_rows":2})"), "successor_row_count_invalid"},
      {with(R"({"lineage_recorded":false})"), "successor_lineage_unrecorded"},
  };
  for (const auto& c : cases) {
    Script s;
    s.restamp = c.restamp;
    auto r = run(s);
    EXPECT_EQ(reason_of(r), c.reason) << c.restamp.dump();
    EXPECT_EQ(r["cleared"], true);
    // The /clear went through, but without proof of a successor the restamp may not be claimed.
    EXPECT_EQ(r["session_restamped"], false);
  }
  Script unconfirmed;
  // Denies every send, so the run has to stop at the first one.
  unconfirmed.confirm = [](const std::string&) { return false; };
  auto r = run(unconfirmed);
  EXPECT_EQ(reason_of(r), "clear_not_confirmed");
  EXPECT_EQ(r["cleared"], false);
  // Nothing may follow an unconfirmed /clear, not even a status request.
  EXPECT_EQ(unconfirmed.sent, (std::vector<std::pair<std::string, bool>>{{"/clear", true}}));
}

TEST(ExecuteRetask, RenameAndStatusRefusals) {
  Script refused;
  refused.renamed.reset();
  auto r = run(refused);
  EXPECT_EQ(reason_of(r), "registry_rename_refused");
  // The succession was already proven, so this flag stays true although the rename failed.
  EXPECT_EQ(r["session_restamped"], true);
  EXPECT_FALSE(r.contains("registry_name"));

  Script unreadable;
  // The first frame serves the idle check, the second the status reading.
  unreadable.frames = {"› \n", "no status here\n"};
  r = run(unreadable);
  EXPECT_EQ(reason_of(r), "status_unreadable");
  EXPECT_EQ(r["registry_name"], "t-n1");
  // The base receipt has no such key, so the override appends it after reason.
  EXPECT_EQ(std::prev(r.end()).key(), "registry_name");

  Script quiet;
  quiet.confirm = [](const std::string& t) { return t != "/status"; };
  EXPECT_EQ(reason_of(run(quiet)), "status_not_confirmed");
}

TEST(ExecuteRetask, TheSameTierSkipsTheSwitch) {
  Script s;
  // No menu frames are needed: the status shows gpt-5 at high, the model equals the target's and
  // the effort is taken over.
  s.frames = {"› \n", kStatusHigh};
  auto r = run(s, R"({"harness":"codex","model":"gpt-5","verb":"fix"})");
  EXPECT_EQ(r.dump(), R"({"status":"retasked","cleared":true,"session_restamped":true,"switch":"skipped_same_tier",)"
                      R"("switch_verified":true,"target_submit_confirmed":true,"registry_name":"t-n1",)"
                      R"("source_session_id":"s-old","current_session_id":"s-new","transition":"succession",)"
                      R"("registry_rows":1,"lineage_recorded":true})");
  EXPECT_EQ(s.sent,
            (std::vector<std::pair<std::string, bool>>{{"/clear", true}, {"/status", true}, {"do the thing", true}}));
  // A single projection: the observed tier is recorded, and without a switch there is no second
  // one.
  EXPECT_EQ(s.tiers, (std::vector<std::pair<std::string, std::string>>{{"gpt-5", "high"}}));
}

TEST(ExecuteRetask, TheMenuWalk) {
  const std::string models = "Select model\n  1. gpt-4\n› 2. gpt-5\n  3. o3\n  4. o4-mini\n  5. gpt-5.1-codex\n";
  const std::string on_five = "Select model\n  1. gpt-4\n  2. gpt-5\n  3. o3\n  4. o4-mini\n› 5. gpt-5.1-codex\n";
  const std::string efforts = "Select effort\n› 1. Low\n  2. Medium (default)\n  3. High\n  4. Extra high\n";
  const std::string on_xhigh = "Select effort\n  1. Low\n  2. Medium (default)\n  3. High\n› 4. Extra high\n";
  Script s;
  // Seven reads in order: idle check, status, model menu, cursor on the model, effort menu, cursor
  // on the effort, status after the switch. One read more or less in the executor would shift all
  // later frames.
  s.frames = {"› \n",
              kStatusHigh,
              models,
              on_five,
              efforts,
              on_xhigh,
              "Model: gpt-5.1-codex (reasoning xhigh, summaries auto)\n› \n"};
  auto r = run(s, R"({"harness":"codex","model":"gpt-5.1-codex","effort":"xhigh"})");
  EXPECT_EQ(r["status"], "retasked") << r.dump();
  EXPECT_EQ(r["switch"], "switched");
  // Row 2 to row 5 takes three arrows down and an Enter; "Low" in row 1 to "Extra high" in row 4
  // takes three more. The arrows go out without submit.
  const std::vector<std::pair<std::string, bool>> want{
      {"/clear", true},  {"/status", true}, {"/model", true},      {"\x1b[B", false}, {"\x1b[B", false},
      {"\x1b[B", false}, {"", true},        {"\x1b[B", false},     {"\x1b[B", false}, {"\x1b[B", false},
      {"", true},        {"/status", true}, {"do the thing", true}};
  EXPECT_EQ(s.sent, want);
  // The old tier is written before the switch and the new one only after the second status screen
  // has shown it.
  EXPECT_EQ(s.tiers, (std::vector<std::pair<std::string, std::string>>{{"gpt-5", "high"}, {"gpt-5.1-codex", "xhigh"}}));
}

TEST(ExecuteRetask, MenuWalkRefusals) {
  const std::string models = "› 1. gpt-5\n  2. gpt-5.1-codex\n";
  const std::string on_two = "  1. gpt-5\n› 2. gpt-5.1-codex\n";
  Script missing;
  missing.frames = {"› \n", kStatusHigh, models};
  // No row contains "o9", so the walk ends before any key is pressed.
  auto r = run(missing, R"({"harness":"codex","model":"o9","effort":"high"})");
  EXPECT_EQ(reason_of(r), "model_row_missing");
  EXPECT_EQ(r["switch"], "not_started");

  Script no_label;
  // The fourth frame confirms the cursor on the wanted model, so Enter is sent and the run gets as
  // far as the label lookup.
  no_label.frames = {"› \n", kStatusHigh, models, on_two};
  r = run(no_label, R"({"harness":"codex","model":"gpt-5.1-codex","effort":"minimal"})");
  EXPECT_EQ(reason_of(r), "effort_label_missing") << "after the model row was chosen";
  // The last thing sent is that Enter; the missing label stops the run before any key reaches the
  // effort menu.
  EXPECT_EQ(no_label.sent.back(), (std::pair<std::string, bool>{"", true}));

  Script stuck;  // the cursor never moves
  // The model menu repeats, so after the arrow key the delta is still 1 and Enter must not be
  // sent.
  stuck.frames = {"› \n", kStatusHigh, models};
  EXPECT_EQ(reason_of(run(stuck, R"({"harness":"codex","model":"gpt-5.1-codex"})")), "model_row_missing");
}

TEST(ExecuteRetask, PostSwitchAndSubmit) {
  const std::string models = "› 1. gpt-5\n  2. gpt-5.1-codex\n";
  const std::string on_two = "  1. gpt-5\n› 2. gpt-5.1-codex\n";
  const std::string efforts = "  1. Low\n› 2. High\n";
  Script effort_gone;  // the effort menu closed under the walk
  // The cursor already stands on High, so no arrow is sent; the check before Enter then finds a
  // status screen without rows and gives up.
  effort_gone.frames = {"› \n", kStatusHigh, models, on_two, efforts, kStatusHigh};
  auto gone = run(effort_gone, R"({"harness":"codex","model":"gpt-5.1-codex","effort":"high"})");
  EXPECT_EQ(reason_of(gone), "effort_row_missing");
  EXPECT_EQ(gone["switch"], "not_started") << "the model may have moved; the switch is not claimed";

  Script mismatch;
  // The effort menu is listed twice, once for the walk and once for the check. The last status
  // still shows gpt-5, so the switch did not take hold.
  mismatch.frames = {"› \n", kStatusHigh, models, on_two, efforts, efforts, kStatusHigh};
  auto r = run(mismatch, R"({"harness":"codex","model":"gpt-5.1-codex","effort":"high"})");
  EXPECT_EQ(reason_of(r), "post_switch_status_mismatch");
  // Both rows were chosen, so the switch is reported as made; switch_verified keeps the base's
  // false.
  EXPECT_EQ(r["switch"], "switched");

  Script unsubmitted;
  unsubmitted.frames = {"› \n", kStatusHigh};
  // Confirms all but the target command, so only the very last step fails.
  unsubmitted.confirm = [](const std::string& t) { return t != "do the thing"; };
  r = run(unsubmitted);
  EXPECT_EQ(reason_of(r), "target_submit_not_confirmed");
  EXPECT_EQ(r["switch"], "skipped_same_tier");
  // The tier had been read and found right before the submit, so its proof stands even though the
  // work was not delivered.
  EXPECT_EQ(r["switch_verified"], true);
  EXPECT_EQ(r["target_submit_confirmed"], false);
}

// Calls the executor itself, because run always uses the codex row, and that would end as a
// harness mismatch.
TEST(ExecuteRetask, DirectTokensAreFilled) {
  RetaskRow row = pane_row();
  row.harness = "claude";
  row.model = "sonnet";
  Script s;
  // The rule id has to be the ready marker of this harness; the codex one would give
  // pane_not_idle.
  s.verdict = Json::parse(R"({"matched":true,"rule_id":"live_prompt_box","state":"idle"})");
  // Three reads suffice without menus: idle check, status before and status after the switch.
  s.frames = {"> \n", "Model: sonnet (effort high)\n", "Model: opus (effort low)\n"};
  auto r = execute_retask(row, target_of(R"({"harness":"claude","model":"opus","effort":"low"})"), "n1", "go",
                          s.seams(), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["status"], "retasked") << r->dump();
  // Model and effort go out as two submitted lines, in the order of the contract's tokens, with a
  // status request on either side.
  EXPECT_EQ(s.sent, (std::vector<std::pair<std::string, bool>>{{"/clear", true},
                                                               {"/status", true},
                                                               {"/model opus", true},
                                                               {"/effort low", true},
                                                               {"/status", true},
                                                               {"go", true}}));
}

TEST(ExecuteRetask, ATransportFailureEndsItAtOnce) {
  Script s;
  // Hits the first send, which is /clear; the checks before it read the pane but send nothing.
  s.fail_send = TransportFailure{"identity_refused", "pane shows another agent"};
  auto r = execute_retask(pane_row(), target_of(R"({"harness":"codex","model":"gpt-5"})"), "n1", "x", s.seams(),
                          std::nullopt);
  // The failure comes back as the error itself, not as a refused receipt.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "identity_refused");
}

}  // namespace
}  // namespace jiv::retask
