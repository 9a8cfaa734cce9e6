// The decider's provenance and origin floor over given identities and a given
// terminal, the refusal texts, and the claim receipt over a real claim store.
#include "needs/decide/decider.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "claims/store/claim_db.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "home/paths/paths.h"
#include "registry/identity/session_ambient.h"
#include "registry/self/self_identity.h"

namespace jiv::decide_door {
namespace {

namespace t = jiv::testing;
using O = std::optional<std::string>;

// Given pins the handle, so the lanes and the floor are tested apart from whatever session the
// test runner sits in. The nullopt of kNobody stands for a caller without an agent handle.
const DecideIdentity kAgent{DecideIdentity::Given{"w-7"}};
const DecideIdentity kNobody{DecideIdentity::Given{std::nullopt}};

// Flattens a result to one string so that a table can hold rulings and refusals alike. The four
// fields come in the order decided_by, authority_source, attested_by, relayed_by, with "-" for an
// absent one. An agent refusal shows a comma only when it carries an origin.
std::string shown(const Result<DecideProvenance, DeciderRefusal>& r) {
  if (!r) {
    if (const auto* u = std::get_if<UnknownMailOrigin>(&r.error())) return "UnknownMailOrigin(" + u->origin + ")";
    if (const auto* a = std::get_if<AgentSession>(&r.error()))
      return "AgentSession(" + a->name + (a->origin ? "," + *a->origin : "") + ")";
    return "NoIdentityNoTerminal";
  }
  auto o = [](const O& s) { return s.value_or("-"); };
  return r->decided_by + "|" + o(r->authority_source) + "|" + o(r->attested_by) + "|" + o(r->relayed_by);
}

// An untyped origin stays untyped even for an agent, while any typed one, the empty text included,
// becomes peer. Without a handle the word passes unchanged, capital and all, so it is
// resolve_decider_lanes that refuses Operator.
TEST(EnforceOriginFloor, AnAgentOnlySpeaksAsAPeer) {
  EXPECT_EQ(enforce_origin_floor(std::nullopt, kAgent), std::nullopt);
  EXPECT_EQ(enforce_origin_floor("operator", kAgent), "peer");
  EXPECT_EQ(enforce_origin_floor("", kAgent), "peer");
  EXPECT_EQ(enforce_origin_floor("peer", kNobody), "peer");
  EXPECT_EQ(enforce_origin_floor("operator", kNobody), "operator");
  EXPECT_EQ(enforce_origin_floor("Operator", kNobody), "Operator");
}

// Rows that give an agent an origin pass it through enforce_origin_floor first, the order
// decide_door_write uses, so operator reaches the lanes as peer. Names are trimmed before the
// handle is compared: " w-7 " is the agent itself and relays nothing, while " lead-1 " is kept as
// relayed_by.
TEST(ResolveDeciderLanes, EveryLane) {
  const auto attended = [] { return true; };
  const auto unattended = [] { return false; };
  const struct {
    const char* what;
    const DecideIdentity& id;
    O decided_by, authority, origin;
    bool at_terminal;
    std::string want;
  } cases[] = {
      {"an agent's floored origin", kAgent, {}, {}, enforce_origin_floor("operator", kAgent), false, "w-7|agent|-|-"},
      {"an agent claiming operator with an origin",
       kAgent,
       {},
       "operator",
       enforce_origin_floor("operator", kAgent),
       false,
       "AgentSession(w-7,peer)"},
      {"an agent claiming operator", kAgent, {}, "operator", {}, true, "AgentSession(w-7)"},
      {"its own handle relays nothing", kAgent, " w-7 ", "role", {}, false, "w-7|role|-|-"},
      {"another name relays", kAgent, " lead-1 ", {}, {}, false, "w-7|agent|-|lead-1"},
      {"the attended operator", kNobody, {}, {}, {}, true, "operator|-|operator|-"},
      {"attended, named, with an origin", kNobody, " ana ", "role", "scheduler", true, "ana|role|scheduler|-"},
      {"attended operator through a peer",
       kNobody,
       {},
       "operator",
       "peer",
       true,
       "AgentSession(unattributed-caller,peer)"},
      {"a script", kNobody, {}, {}, {}, false, "unattributed-caller|-|-|-"},
      {"a script relaying a name", kNobody, " bot ", "role", {}, false, "unattributed-caller|role|-|bot"},
      {"a script claiming operator", kNobody, {}, "operator", {}, false, "NoIdentityNoTerminal"},
      {"a capital origin", kNobody, {}, {}, "Operator", true, "UnknownMailOrigin(Operator)"},
      {"an empty origin", kNobody, {}, {}, "", true, "UnknownMailOrigin()"},
  };
  for (const auto& c : cases) {
    auto got = resolve_decider_lanes(c.id, c.decided_by, c.authority, c.origin,
                                     c.at_terminal ? std::function<bool()>(attended) : unattended);
    EXPECT_EQ(shown(got), c.want) << c.what;
  }
}

// The handle settles the lane before the terminal matters. The callback counts its calls and
// answers true, so a stray call would show in the count even where the outcome did not change.
TEST(ResolveDeciderLanes, AnAgentIsNeverAskedAboutTheTerminal) {
  int asked = 0;
  auto got = resolve_decider_lanes(kAgent, {}, {}, {}, [&] { return ++asked, true; });
  EXPECT_EQ(shown(got), "w-7|agent|-|-");
  EXPECT_EQ(asked, 0);
}

// rfind with position 0 matches at the start alone, so a result of 0 means the text is a prefix.
// The last character is checked because the door writes the message as it is and adds no line
// feed.
TEST(RefusalMessage, NamesTheCallerAndTheWayOut) {
  EXPECT_EQ(refusal_message(UnknownMailOrigin{"Peer"}),
            "decide: refused. mail origin 'Peer' is unknown; use one of operator, peer, scheduler, recovery\n");
  const std::string agent = refusal_message(AgentSession{"w-7", std::nullopt});
  EXPECT_EQ(agent.rfind("backlog decide: refused. This session is agent w-7, so it cannot record decisions HERE.", 0),
            0u);
  EXPECT_EQ(agent.back(), '\n');
  EXPECT_EQ(refusal_message(NoIdentityNoTerminal{}).rfind("decide: refused. This process has no session identity", 0),
            0u);
}

TEST(AttendedOperatorTerminal, AProcessWithoutATerminalIsNot) {
  // The test runner's standard input is not a terminal.
  if (::isatty(0) == 1) GTEST_SKIP() << "run from a terminal";
  EXPECT_FALSE(attended_operator_terminal());
}

// Yields the id of a process that has already ended. The child leaves by _exit, which skips the
// exit handlers and buffered output it inherited from the test, and the wait reaps it, since an
// unreaped child would still hold its id.
std::int32_t gone_pid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  ::waitpid(p, nullptr, 0);
  return p;
}

TEST(DecideClaimReceipt, TheClaimAndWhoHoldsIt) {
  // Makes s-me the caller's session, the id that the holders below are compared with.
  t::EnvScope env({{"TARGET_SESSION_ID", std::string("s-me")}});
  EXPECT_EQ(decide_claim_receipt_line("n-1", ""), "decide: claim node:n-1; claim state: free; caller: unknown caller");
  claims::AcquireOpts opts;
  ASSERT_TRUE(claims::acquire("node:n-2", "target-session:s-me", opts).acquired());
  EXPECT_EQ(decide_claim_receipt_line("n-2", "ana"),
            "decide: claim node:n-2; claim state: live; caller: ana; holder: target-session:s-me; this caller holds "
            "the node");
  ASSERT_TRUE(claims::acquire("node:n-3", "target-session:s-other", opts).acquired());
  EXPECT_EQ(decide_claim_receipt_line("n-3", "ana"),
            "decide: claim node:n-3; claim state: live; caller: ana; holder: target-session:s-other; another session "
            "holds the node, not this caller");
  // Live, but the holder names no session after its prefix, so there is nothing to compare.
  ASSERT_TRUE(claims::acquire("node:n-4", "target-session:", opts).acquired());
  EXPECT_EQ(decide_claim_receipt_line("n-4", "ana"),
            "decide: claim node:n-4; claim state: live; caller: ana; holder: target-session:; caller comparison "
            "unavailable");
  // A holder of another kind than target-session is not comparable either, though the claim is
  // live.
  ASSERT_TRUE(claims::acquire("node:n-5", "lead:w-1", opts).acquired());
  EXPECT_EQ(decide_claim_receipt_line("n-5", "ana"),
            "decide: claim node:n-5; claim state: live; caller: ana; holder: lead:w-1; caller comparison unavailable");
  // Changing just the pid to a dead one turns the claim stale. The holder is the session that
  // matched on n-2, yet no comparison is made, since that is for live and suspect claims.
  claims::AcquireOpts dead = opts;
  dead.pid = gone_pid();
  ASSERT_TRUE(claims::acquire("node:n-6", "target-session:s-me", dead).acquired());
  EXPECT_EQ(decide_claim_receipt_line("n-6", "ana"),
            "decide: claim node:n-6; claim state: stale; caller: ana; holder: target-session:s-me; caller comparison "
            "unavailable");
}

TEST(DecideClaimReceipt, ABlankTargetSessionFallsBackToTheSelfIdentity) {
  t::EnvScope env({{"TARGET_SESSION_ID", std::string("   ")}, {"CLAUDE_CODE_SESSION_ID", std::string("s-me")}});
  claims::AcquireOpts opts;
  ASSERT_TRUE(claims::acquire("node:n-7", "target-session:s-me", opts).acquired());
  // The blanks are no session: the self identity's is compared.
  EXPECT_EQ(decide_claim_receipt_line("n-7", "ana"),
            "decide: claim node:n-7; claim state: live; caller: ana; holder: target-session:s-me; this caller holds "
            "the node");
}

TEST(DecideClaimReceipt, AnUnreadableStoreShowsNoHolder) {
  auto db = claim_store::database_path(std::nullopt);
  ASSERT_TRUE(db) << db.error();
  // The bytes written next are no store, and the receipt must say corrupted instead of passing the
  // node off as free.
  std::filesystem::create_directories(db->parent_path());
  t::write_file(*db, std::string(4096, 'x'));
  EXPECT_EQ(decide_claim_receipt_line("n-8", "ana"),
            "decide: claim node:n-8; claim state: corrupted; caller: ana; caller comparison unavailable");
}

}  // namespace
}  // namespace jiv::decide_door
