/*
 * Exercises `submit` and `apply_launch_update` on an in-memory app, without a running server. The
 * fixture sets up a launchable composer, writes the version file that the gates read, and installs
 * a `send` that records requests. Tests alter the draft, submit, then compare the recorded
 * requests and the phase, or feed in answers by hand. One test puts a real socket write in place
 * of the recorder to reach the failure path.
 */
#include "mux/launcher/submit.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/testkit/test_env.h"
#include "mux/wire/messages.h"
#include "mux/launcher/draft.h"
#include "mux/session/session.h"

namespace jiv::client::agent_launcher {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using K = proto::LaunchState;

// A composer for "claude" in /p with a loaded catalog, the server's .ver and the writes it makes.
struct SubmitFixture {
  LauncherApp app;
  std::vector<proto::AgentLaunchRequest> sent;
  // While set, `send` returns this error and records nothing.
  std::optional<std::string> fail_with;
  SubmitIo io;

  // The defaults describe a draft that launches as it stands, so a test states only what it
  // changes. Passing nullopt for `ver` leaves no version file at all.
  explicit SubmitFixture(std::optional<std::string> ver = "109", PolicyRead policy = {true, "auto"}) {
    app.mux_dir = t::tree() / "mux";
    HarnessChoice h;
    h.name = "claude";
    h.installed = true;
    HarnessChoice missing;
    missing.name = "codex";
    app.catalog.set(CatalogOutcome{CatalogReady{{h, missing}, {ProjectFacts{policy, "/p", {}, {}}}, std::nullopt}, {}});
    app.open.emplace();
    // The third name is offered by the composer but absent from the catalog, and its quote shows
    // whether the refusal escapes it.
    app.open->draft.harnesses = {"claude", "codex", "zed\"x"};
    app.open->draft.projects = {"/p"};
    app.open->draft.text.prompt = "fix it";
    // The name comes from the fixture's address, which keeps fixtures that are alive together
    // apart in most cases. An address can come round again, so the old version file is removed
    // below before a new one is written.
    io.session = "s" + std::to_string(reinterpret_cast<uintptr_t>(this) % 100000);
    auto sock = mux_session::socket_path(io.session);
    fs::create_directories(sock->parent_path());
    const fs::path ver_file = mux_session::side_file(*sock, "ver");
    fs::remove(ver_file);
    if (ver) t::write_file(ver_file, *ver);
    // The lambda captures `this`, so a fixture must stay where it was built. `fail_with` is read
    // on each call, which lets a test set it after construction.
    io.send = [this](const proto::AgentLaunchRequest& r) -> Result<void, std::string> {
      if (fail_with) return Err(*fail_with);
      sent.push_back(r);
      return {};
    };
  }
  LaunchDraft& draft() { return app.open->draft; }
  Phase& phase() { return app.open->phase; }
};

TEST(Submit, SendsOnceAndRemembersTheHarness) {
  SubmitFixture f;
  EXPECT_FALSE(submit(f.app, f.io));
  EXPECT_FALSE(submit(f.app, f.io));  // pending: nothing more leaves
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_EQ(f.sent[0].request_id, 1u);
  EXPECT_EQ(f.sent[0].message, "fix it");
  EXPECT_TRUE(f.sent[0].worktree);  // a readable policy with the box unset means a worktree
  EXPECT_EQ(f.phase(), Phase::waiting(1));
  EXPECT_EQ(f.app.open->pending_request, std::optional<uint64_t>(1));
  EXPECT_EQ(t::read_file(last_harness_path(f.app.mux_dir)), "claude\n");
}

// Each case spoils one thing in a draft that would otherwise launch. Harness indexes 1 and 2 pick
// "codex", listed but not installed, and the name the catalog lacks.
TEST(Submit, LocalRefusals) {
  struct Case {
    const char* what;
    std::function<void(SubmitFixture&)> set;
    std::string sentence;
  } cases[] = {
      {"provider without model", [](SubmitFixture& f) { f.draft().provider = "acme"; }, "choose a model for the selected provider"},
      {"bad flag", [](SubmitFixture& f) { f.draft().pills.push_back({"--model", std::nullopt}); },
       "--model is controlled by a composer chip"},
      {"no catalog", [](SubmitFixture& f) { f.app.catalog = {}; }, "harness catalog unavailable; cannot launch"},
      {"unknown harness", [](SubmitFixture& f) { f.draft().harness = 2; }, R"(harness "zed\"x" is not in the catalog)"},
      {"not installed", [](SubmitFixture& f) { f.draft().harness = 1; }, "codex: not installed"},
      {"policy unread", [](SubmitFixture& f) { f.draft().projects = {"/elsewhere"}; },
       "worktree policy unread; pick the box explicitly"},
  };
  for (const auto& c : cases) {
    SubmitFixture f;
    c.set(f);
    EXPECT_FALSE(submit(f.app, f.io));
    EXPECT_TRUE(f.sent.empty()) << c.what;
    EXPECT_EQ(f.phase().kind, Phase::Kind::Refused) << c.what;
    // A substring match, so a sentence may carry further detail around the expected words.
    EXPECT_NE(f.phase().text.find(c.sentence), std::string::npos) << c.what << ": " << f.phase().text;
    EXPECT_FALSE(f.app.open->pending_request);
  }
}

// The versions sit on both sides of each gate: extra flags fail at 90 and pass at 91, worktrees
// fail at 94 and pass at 95. A missing or unparsable version fails both, while a plain request
// passes even at 90.
TEST(Submit, WireGates) {
  const std::string pins =
      "the connected mux server does not support provider pins or extra launch flags; reconnect to a server running "
      "current jiv";
  const std::string trees =
      "the connected mux server does not support worktree launches; reconnect to a server running current jiv";
  struct Case {
    std::optional<std::string> ver;
    bool flag, worktree;
    std::string refusal;  // empty: sent
  } cases[] = {
      {"90", true, false, pins},  {"91", true, false, ""},      {"94", false, true, trees}, {"95", false, true, ""},
      {std::nullopt, true, false, pins}, {"garbage", false, true, trees}, {"90", false, false, ""},
  };
  for (const auto& c : cases) {
    SubmitFixture f(c.ver);
    if (c.flag) f.draft().pills.push_back({"--verbose", std::nullopt});
    // The box is always set explicitly; left unset, this policy would ask for a worktree and bring
    // the second gate into the flag cases.
    f.draft().worktree = c.worktree ? Box::On : Box::Off;
    submit(f.app, f.io);
    if (c.refusal.empty()) {
      EXPECT_EQ(f.sent.size(), 1u) << c.ver.value_or("none");
      continue;
    }
    EXPECT_TRUE(f.sent.empty());
    EXPECT_EQ(f.phase(), Phase::refused(c.refusal, 1)) << c.ver.value_or("none");
    // A refusal still takes its id: the next request carries the following one.
    f.draft().pills.clear();
    f.draft().worktree = Box::Off;
    submit(f.app, f.io);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].request_id, 2u);
  }
}

// A "never" policy beats a ticked box, and "main" is sent as no branch. An unticked box discards
// the branch as well. With an unreadable policy, a ticked box still decides.
TEST(Submit, WorktreeDecision) {
  struct Case {
    PolicyRead policy;
    Box box;
    std::optional<std::string> branch;
    bool worktree;
    std::optional<std::string> sent_branch;
  } cases[] = {
      {{true, "never"}, Box::On, "feat", false, std::nullopt},
      {{true, "auto"}, Box::On, "main", true, std::nullopt},
      {{true, "auto"}, Box::On, "feat", true, "feat"},
      {{true, "auto"}, Box::Off, "feat", false, std::nullopt},
      {{false, "policy verb failed"}, Box::On, std::nullopt, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SubmitFixture f("109", c.policy);
    f.draft().worktree = c.box;
    f.draft().branch = c.branch;
    submit(f.app, f.io);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].worktree, c.worktree);
    EXPECT_EQ(f.sent[0].branch, c.sent_branch);
  }
}

TEST(Submit, ForcePillSendsForceAndGoesAfterTheLaunch) {
  SubmitFixture f;
  f.draft().pills = {{"--force", std::nullopt}, {"--verbose", std::nullopt}};
  submit(f.app, f.io);
  ASSERT_EQ(f.sent.size(), 1u);
  EXPECT_TRUE(f.sent[0].force);
  EXPECT_EQ(f.sent[0].extra_flags, (std::vector<std::string>{"--verbose"}));
  // Read after the submit, so the difference of one below comes from dropping the pill alone.
  const auto rev = f.draft().revision();
  apply_launch_update(f.app, {1, K::launched("w1", 3, true)});
  EXPECT_EQ(f.draft().pills, (std::vector<Pill>{{"--verbose", std::nullopt}}));
  EXPECT_EQ(f.draft().revision(), rev + 1);
  // The launched answer cleared the pending id, otherwise this second submit would send nothing.
  submit(f.app, f.io);
  ASSERT_EQ(f.sent.size(), 2u);
  EXPECT_FALSE(f.sent[1].force);
}

// The error reaches the user twice, as the returned notice and as the phase, and the launcher is
// free to submit again. The harness is remembered in spite of the failure.
TEST(Submit, SendFailureRefusesWithTheError) {
  SubmitFixture f;
  f.fail_with = "Broken pipe";
  EXPECT_EQ(submit(f.app, f.io), std::optional<std::string>("launch send failed: Broken pipe"));
  EXPECT_EQ(f.phase(), Phase::refused("send failed: Broken pipe", 1));
  EXPECT_FALSE(f.app.open->pending_request);
  EXPECT_EQ(t::read_file(last_harness_path(f.app.mux_dir)), "claude\n");
}

TEST(Submit, AClosedServerGivesTheSendFailedNoticeAndPhase) {
  // The client ignores SIGPIPE, so a write to a closed peer fails with EPIPE.
  struct sigaction ignore {}, was {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &was);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  SubmitFixture f;
  // Replaces the recording `send`, so `f.sent` stays empty here and the error comes from the real
  // write.
  f.io.send = [&](const proto::AgentLaunchRequest& r) -> Result<void, std::string> {
    auto sent = proto::write_msg_sync(fds[0], proto::ClientMsg{proto::ClientVariant::AgentLaunch, {proto::Value(proto::Record(r))}});
    if (!sent) return Err(sent.error().message());
    return {};
  };
  const auto notice = submit(f.app, f.io);
  ::close(fds[0]);
  ::sigaction(SIGPIPE, &was, nullptr);
  // The descriptor is closed and the earlier SIGPIPE action restored by now, so a fatal failure
  // here skips no cleanup.
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->rfind("launch send failed: ", 0), 0u) << *notice;
  EXPECT_EQ(f.phase().kind, Phase::Kind::Refused);
  // The expected phase is built from the notice, which ties the two texts together without fixing
  // the system's wording of the error. The size check after it makes sure that there is some
  // wording.
  EXPECT_EQ(f.phase().text, "send failed: " + notice->substr(std::string("launch send failed: ").size()));
  EXPECT_GT(f.phase().text.size(), std::string("send failed: ").size());
  EXPECT_FALSE(f.app.open->pending_request);
}

TEST(Answers, PhasesReceiptsAndPanes) {
  SubmitFixture f;
  submit(f.app, f.io);
  // A `starting` answer names no pane and keeps the request pending.
  EXPECT_FALSE(apply_launch_update(f.app, {1, K::starting()}));
  EXPECT_EQ(f.phase(), Phase::waiting(1));
  EXPECT_TRUE(f.app.open->pending_request);
  // An older request's launch focuses its pane but leaves this wait alone.
  EXPECT_EQ(apply_launch_update(f.app, {0, K::launched("old", 9, true)}), std::optional<uint64_t>(9));
  EXPECT_EQ(f.phase(), Phase::waiting(1));
  // The receipt follows the latest answer, even one for a request the composer is not waiting on.
  EXPECT_EQ(f.app.receipt, (AgentAttempt{AgentAttempt::Kind::launched, "old", 0}));
  EXPECT_EQ(apply_launch_update(f.app, {1, K::launched("w1", 7, false)}), std::optional<uint64_t>(7));
  EXPECT_EQ(f.phase(), Phase::launched("w1", "interactive launch; no seed sent"));
  EXPECT_FALSE(f.app.open->pending_request);

  // The arguments of `launched` are name, pane and seed delivery. None of these cases names a
  // pane, so each answer must return nullopt.
  struct Case {
    K state;
    Phase phase;
  } cases[] = {
      {K::refused("nope"), Phase::refused("nope", 2)},
      {K::unknown("lost"), Phase::unknown("lost", 2)},
      {K::launched("w2"), Phase::launched("w2", "seed fact unavailable from the receipt")},
      {K::launched("w3", std::nullopt, true), Phase::launched("w3", std::nullopt)},
  };
  for (const auto& c : cases) {
    SubmitFixture g;
    // Makes the submit take id 2, the id used in the answers and in the expected phases.
    g.app.open->next_request_id = 2;
    submit(g.app, g.io);
    EXPECT_FALSE(apply_launch_update(g.app, {2, c.state}));
    EXPECT_EQ(g.phase(), c.phase);
    EXPECT_FALSE(g.app.open->pending_request);
    // Unknown blocks the next submit until the operator clears it.
    submit(g.app, g.io);
    // After Unknown the count stays at 1 because the second submit is ignored; refused and
    // launched let it through, giving 2.
    EXPECT_EQ(g.sent.size(), c.phase.kind == Phase::Kind::Unknown ? 1u : 2u);
  }
}

TEST(Answers, StashedDraftLosesItsForcePill) {
  SubmitFixture f;
  f.draft().pills = {{"--force", std::nullopt}};
  f.app.stash = std::move(f.app.open);
  // Moving from an optional leaves it engaged, so it has to be reset for the composer to count as
  // closed.
  f.app.open.reset();
  apply_launch_update(f.app, {1, K::launched("w", std::nullopt, true)});
  EXPECT_TRUE(f.app.stash->draft.pills.empty());
}

}  // namespace
}  // namespace jiv::client::agent_launcher
