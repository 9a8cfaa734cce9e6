/*
 * Checks which plan or refusal classify gives for a row, down to the exact wording, and how
 * from_json reads one keeper listing element. The fixtures agree by default on child pid 4242,
 * session kSid and directory /work/p, so a case has to state little more than its departure from a
 * live, matching pane. The outcome helper flattens the nested result of classify to one string,
 * which lets plans, refusals and already-converted rows share a single table. A second test reads
 * plan fields directly, and the last one compares parsed sightings field by field.
 */
#include "daemon/convert/plan.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/capabilities/records.h"
#include "registry/row/registry_entry.h"

namespace jiv::convert {
namespace {

using harness_capabilities::ConversionRow;
using Json = json_text::Json;

const std::string kSid = "0b6e8a52-3c1d-4e7f-9a2b-5d4c3b2a1f00";
// The session a keeper's argv names in the mismatch case. The expected sentence quotes both ids,
// so swapping the keeper's and the row's would fail.
const std::string kOther = "11111111-2222-4333-8444-555555555555";

// A live pane row that matches the second entry of kPane by mux main:7 and pid 4242, and matches
// keeper() by child pid, session and cwd. Cases reset or overwrite single fields to reach one
// rule. An empty harness leaves the name to legacy_provider, as the handed-off case does.
state::RegistryEntry pane_row(std::string harness = "codex") {
  state::RegistryEntry r;
  r.name = "w1";
  r.harness = std::move(harness);
  r.harness_session_id = kSid;
  r.substrate = "pane";
  r.pid = 4242;
  r.cwd = "/work/p";
  r.mux = state::MuxRef{"main", 7};
  return r;
}

// The second value comes out as the plan's preserves_id. The third is the reason that ends the
// refusal of an unsupported harness, so it stays empty for these three working strategies.
const ConversionRow kServer{"server-resume", true, ""};
const ConversionRow kClient{"client-resume", true, ""};
const ConversionRow kRebind{"keeper-rebind", true, ""};

// The first pane is a decoy with child 99. A classifier that took the first pane instead of
// matching pid 4242 would report other:3 where the receipts expect main:7.
const std::vector<PaneRead> kPane = {{"other", 3, 99}, {"main", 7, 4242}};

// By default a live keeper on the pane lane that passes the rebind checks: its argv names kSid and
// its cwd equals the row's. Any set stale value makes it stale, even an empty string, so only
// nullopt means live.
KeeperSighting keeper(std::string lane = "pane", std::optional<std::string> stale = std::nullopt,
                      std::vector<std::string> argv = {"agy", "--resume", kSid}, std::string cwd = "/work/p") {
  KeeperSighting k;
  k.socket = "/s/k.sock";
  k.keeper_pid = 500;
  k.child_pid = 4242;
  k.cwd = std::move(cwd);
  k.argv = std::move(argv);
  k.stale = std::move(stale);
  k.lane = std::move(lane);
  return k;
}

// A plan reads as its receipt; a refusal as its sentence; "already" for a thread row.
std::string outcome(const state::RegistryEntry& row, const ConversionRow& conv, const std::vector<PaneRead>& panes,
                    const std::vector<KeeperSighting>& keepers) {
  // The result nests two variants: a plan or a refusal outside, and inside the refusal either an
  // already-converted row or a sentence. Each has two alternatives, so once get_if has ruled one
  // out the std::get that follows cannot throw.
  auto got = classify(row, conv, panes, keepers);
  if (auto* plan = std::get_if<ConvertPlan>(&got)) return plan->receipt();
  const auto& refusal = std::get<ConvertRefusal>(got);
  if (const auto* done = std::get_if<AlreadyThread>(&refusal)) return "already " + done->name + " " + done->session_id;
  return std::get<Refused>(refusal).sentence;
}

// Some rows break two rules at once, which fixes the order of the checks. The thread row with an
// empty session id must get the session sentence, and the thread row paired with the unsupported
// gemini conversion must still read as already converted.
TEST(ConvertClassify, TheRulesInOrder) {
  auto no_sid = pane_row();
  no_sid.harness_session_id.reset();
  auto empty_sid_thread = pane_row();
  empty_sid_thread.harness_session_id = "";
  empty_sid_thread.substrate = "thread";
  empty_sid_thread.mux.reset();
  auto thread = pane_row();
  thread.substrate = "thread";
  thread.mux.reset();
  // Keeps its mux although the substrate says thread. Such a row does not count as already
  // converted; it is refused as not being a pane row.
  auto thread_with_mux = pane_row();
  thread_with_mux.substrate = "thread";
  auto unrecorded = pane_row();
  unrecorded.substrate.reset();
  auto no_pid = pane_row();
  no_pid.pid.reset();
  auto claude = pane_row("claude");
  // The harness is empty and only legacy_provider names agy, so the receipt head "convert w1
  // (agy)" proves the fallback.
  auto legacy = pane_row("");
  legacy.legacy_provider = "agy";
  const ConversionRow gemini{"unsupported", false, "its sessions live in the CLI process"};
  const ConversionRow undeclared{"unsupported", false, "no conversion declared for zcode"};

  // Steps 1 and 2 are the same for server-resume and client-resume, so both kinds of receipt are
  // built from this text. A rebind leaves the child running and has its own steps.
  const std::string server_steps =
      "  step 1: re-pin every claim this writer holds to the daemon, so none goes stale mid-move\n"
      "  step 2: stop pane child 4242 and confirm it is gone\n";
  // One row of the table. For a plan, want is the whole receipt with its last line feed, so any
  // change of wording or spacing in classify or receipt must be made here too.
  struct Case {
    const char* what;
    state::RegistryEntry row;
    ConversionRow conv;
    std::vector<PaneRead> panes;
    std::vector<KeeperSighting> keepers;
    std::string want;
  };
  // The keeper cases differ in what may count as a host. A stale keeper is ignored, so
  // server-resume still sees a server-hosted pane, while keeper-rebind has nothing left to move
  // and refuses. With no pane, a live keeper on the thread lane is a hand-off for keeper-rebind,
  // yet server-resume refuses the same sighting. For a rebind, argv must name the row's session,
  // and a reported cwd must equal the row's; an empty cwd means unreported and passes.
  const std::vector<Case> cases = {
      {"no session id", no_sid, kServer, kPane, {},
       "w1 records no harness session id; there is no identity to carry onto the thread lane. Re-spawn the worker."},
      {"an empty session id comes before the thread test", empty_sid_thread, kServer, kPane, {},
       "w1 records no harness session id; there is no identity to carry onto the thread lane. Re-spawn the worker."},
      {"already a thread", thread, gemini, {}, {}, "already w1 " + kSid},
      {"unsupported", pane_row("gemini"), gemini, kPane, {},
       "w1 runs on gemini, which declares no pane-to-thread conversion: its sessions live in the CLI process"},
      {"no conversion declared", pane_row("zcode"), undeclared, kPane, {},
       "w1 runs on zcode, which declares no pane-to-thread conversion: no conversion declared for zcode"},
      {"a thread row that keeps its mux", thread_with_mux, kServer, kPane, {},
       "w1 is not a pane row (substrate thread); conversion moves a live pane onto the thread lane and has nothing "
       "to move here"},
      {"no substrate", unrecorded, kServer, kPane, {},
       "w1 is not a pane row (substrate unrecorded); conversion moves a live pane onto the thread lane and has "
       "nothing to move here"},
      {"no pid", no_pid, kServer, kPane, {},
       "w1 carries no verified pid, so no live pane can be matched to it; run `jiv agents reconcile` and retry"},
      {"server pane", pane_row(), kServer, kPane, {},
       "convert w1 (codex)\n  strategy:     server-resume\n  host:         server-hosted pane main:7 (child 4242)\n"
       "  session id:   " + kSid + "\n  preserves id: yes\n" + server_steps +
           "  step 3: resume session " + kSid + " through the shared app-server and host it on the thread lane\n"
           "  step 4: re-pin the claims to the new writer\n"},
      {"a stale keeper is no keeper", pane_row(), kServer, kPane, {keeper("pane", "")},
       "convert w1 (codex)\n  strategy:     server-resume\n  host:         server-hosted pane main:7 (child 4242)\n"
       "  session id:   " + kSid + "\n  preserves id: yes\n" + server_steps +
           "  step 3: resume session " + kSid + " through the shared app-server and host it on the thread lane\n"
           "  step 4: re-pin the claims to the new writer\n"},
      {"client resume in a keeper pane", claude, kClient, kPane, {keeper()},
       "convert w1 (claude)\n  strategy:     client-resume\n"
       "  host:         keeper-hosted pane main:7 (keeper 500 at /s/k.sock, child 4242)\n"
       "  session id:   " + kSid + "\n  preserves id: yes\n" + server_steps +
           "  step 3: relaunch session " + kSid + " detached and read the resumed id back before accepting it\n"
           "  step 4: re-pin the claims to the new writer\n"},
      {"no pane for a resume strategy", pane_row(), kServer, {}, {keeper("thread")},
       "no live pane hosts w1's child pid 4242, and no keeper holds it on the thread lane; there is no running "
       "session to convert. Resume it first: jiv agents resume w1"},
      {"handed-off keeper", legacy, kRebind, {}, {keeper("pane"), keeper("thread")},
       "convert w1 (agy)\n  strategy:     keeper-rebind\n"
       "  host:         handed-off keeper 500 at /s/k.sock (child 4242); no pane\n"
       "  session id:   " + kSid + "\n  preserves id: yes\n"
       "  step 1: the keeper for child 4242 is already on the thread lane at /s/k.sock; the hand-off landed and "
       "only the row was left behind\n"
       "  step 2: re-read the keeper and flip the row to the thread shape\n"},
      {"a stale thread keeper is not a hand-off", pane_row("agy"), kRebind, {}, {keeper("thread", "dead")},
       "no live pane hosts w1's child pid 4242, and no keeper holds it on the thread lane; there is no running "
       "session to convert. Resume it first: jiv agents resume w1"},
      {"rebind with no live keeper", pane_row("agy"), kRebind, kPane, {keeper("pane", "gone")},
       "w1 runs the keeper-rebind strategy, which moves the keeper that holds the pane, but no live keeper holds "
       "child pid 4242. Relaunch it keeper-hosted first: jiv agents stop w1, then jiv agents resume w1, then "
       "convert."},
      {"keeper argv names no session", pane_row("agy"), kRebind, kPane, {keeper("pane", std::nullopt, {"agy"})},
       "the keeper holding w1 answers no session id (its child argv names none), so the rebound row could not be "
       "proven to carry session " + kSid},
      {"keeper on another session", pane_row("agy"), kRebind, kPane,
       {keeper("pane", std::nullopt, {"agy", "--session-id", kOther})},
       "the keeper holding w1's child pid 4242 answers session " + kOther + ", but the row records " + kSid +
           "; refusing rather than rebinding the row onto another session"},
      {"keeper in another directory", pane_row("agy"), kRebind, kPane,
       {keeper("pane", std::nullopt, {"agy", "--resume", kSid}, "/elsewhere")},
       "the keeper holding w1 answers cwd /elsewhere, but the row records /work/p; refusing rather than rebinding "
       "a row onto a session in another directory"},
      {"rebind, keeper cwd unreported", pane_row("agy"), kRebind, kPane,
       {keeper("pane", std::nullopt, {"agy", "--resume", kSid}, "")},
       "convert w1 (agy)\n  strategy:     keeper-rebind\n"
       "  host:         keeper-hosted pane main:7 (keeper 500 at /s/k.sock, child 4242)\n"
       "  session id:   " + kSid + "\n  preserves id: yes\n"
       "  step 1: hand the keeper socket off to the thread dir, leaving child 4242 running\n"
       "  step 2: probe the moved socket and assert the same session id and child pid\n"
       "  step 3: flip w1 to substrate=thread with the keeper as its host\n"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the label tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.row, c.conv, c.panes, c.keepers), c.want) << c.what;
}

// Looks at the plan itself, since a receipt cannot show which alternative the host variant holds.
TEST(ConvertClassify, APlanCarriesTheRowAndTheConversion) {
  auto row = pane_row("claude");
  // Passes false where kClient has true, so preserves_id must come from the conversion and not be
  // inferred from the strategy name. With no keepers, the host has to be a ServerPane.
  auto got = classify(row, ConversionRow{"client-resume", false, ""}, kPane, {});
  auto* plan = std::get_if<ConvertPlan>(&got);
  // Stops the test on a refusal, because the checks below dereference the pointer.
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(plan->name, "w1");
  EXPECT_EQ(plan->harness, "claude");
  EXPECT_EQ(plan->strategy, "client-resume");
  EXPECT_EQ(plan->session_id, kSid);
  EXPECT_FALSE(plan->preserves_id);
  EXPECT_EQ(host_child_pid(plan->host), 4242u);
  // Also an ASSERT, since the std::get calls below would throw on another host form.
  ASSERT_TRUE(std::holds_alternative<ServerPane>(plan->host));
  EXPECT_EQ(std::get<ServerPane>(plan->host).pane_session, "main");
  EXPECT_EQ(std::get<ServerPane>(plan->host).pane_id, 7u);
  // Eight lines for three steps: head, four fields, three steps.
  auto rebind = classify(pane_row("agy"), kRebind, kPane, {keeper()});
  const auto receipt = std::get<ConvertPlan>(rebind).receipt();
  EXPECT_EQ(std::count(receipt.begin(), receipt.end(), '\n'), 8);
  EXPECT_EQ(receipt.back(), '\n');
}

// Socket and both pids are required, and a bad one voids the whole sighting. The other fields are
// optional, and one of the wrong type reads as if it were absent.
TEST(KeeperSighting, ReadsOneListingElement) {
  struct Case {
    const char* json;
    std::optional<KeeperSighting> want;
  };
  // Holds the edges of the pid range: 4294967295 is the largest value that fits 32 bits, and 0 is
  // accepted. The argv in the JSON has four elements, of which the number and the null are
  // dropped, leaving two.
  KeeperSighting full;
  full.socket = "/k.sock";
  full.keeper_pid = 4294967295u;
  full.child_pid = 0;
  full.cwd = "/w";
  full.argv = {"agy", "--resume"};
  full.stale = "exited";
  full.lane = "thread";
  // Leaves cwd, argv, stale and lane at their defaults, so lane is "pane". Two inputs expect it:
  // one without the optional fields and one with wrong types in them.
  KeeperSighting bare;
  bare.socket = "/k.sock";
  bare.keeper_pid = 1;
  bare.child_pid = 2;
  // The pid rejections sit just outside the accepted range or type: 4294967296 is one too many,
  // and -1, 2.5 and the string "1" are no non-negative integers. The final array shows that a
  // non-object gives none.
  const std::vector<Case> cases = {
      {R"({"socket":"/k.sock","keeper_pid":4294967295,"child_pid":0,"cwd":"/w","argv":["agy",3,"--resume",null],
          "stale":"exited","lane":"thread"})",
       full},
      {R"({"socket":"/k.sock","keeper_pid":1,"child_pid":2})", bare},
      {R"({"socket":"/k.sock","keeper_pid":1,"child_pid":2,"cwd":5,"argv":"agy","stale":true,"lane":null})", bare},
      {R"({"keeper_pid":1,"child_pid":2})", std::nullopt},
      {R"({"socket":7,"keeper_pid":1,"child_pid":2})", std::nullopt},
      {R"({"socket":"/k.sock","child_pid":2})", std::nullopt},
      {R"({"socket":"/k.sock","keeper_pid":1})", std::nullopt},
      {R"({"socket":"/k.sock","keeper_pid":4294967296,"child_pid":2})", std::nullopt},
      {R"({"socket":"/k.sock","keeper_pid":-1,"child_pid":2})", std::nullopt},
      {R"({"socket":"/k.sock","keeper_pid":1,"child_pid":2.5})", std::nullopt},
      {R"({"socket":"/k.sock","keeper_pid":"1","child_pid":2})", std::nullopt},
      {R"([1,2])", std::nullopt},
  };
  // Compares all seven fields by hand, so a field added to KeeperSighting goes unchecked until it
  // is added here.
  auto same = [](const std::optional<KeeperSighting>& a, const std::optional<KeeperSighting>& b) {
    // If either side is empty, they match only when both are, and nothing empty is dereferenced
    // below.
    if (!a || !b) return a.has_value() == b.has_value();
    return a->socket == b->socket && a->keeper_pid == b->keeper_pid && a->child_pid == b->child_pid &&
           a->cwd == b->cwd && a->argv == b->argv && a->stale == b->stale && a->lane == b->lane;
  };
  for (const auto& c : cases) EXPECT_TRUE(same(KeeperSighting::from_json(Json::parse(c.json)), c.want)) << c.json;
}

}  // namespace
}  // namespace jiv::convert
