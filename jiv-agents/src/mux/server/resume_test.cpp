// The resume's answers that need no child: dry runs, refusals and the pending
// answer of a Claude row, on a Core with rows handed in.
#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "mux/server/core.h"

namespace jiv::mux_server {
namespace {

using ResumeKind = Core::ResumeOutcome::Kind;

// A row that a resume may take up: exited, its process dead, and its directory one that exists.
// The cases below vary only what they test.
mux_agents::RegistryAgent row(std::string name, std::string harness, std::string session) {
  mux_agents::RegistryAgent r;
  r.name = std::move(name);
  r.harness = std::move(harness);
  r.harness_session_id = std::move(session);
  r.exited = true;
  r.liveness = agents_view::Liveness::Dead;
  r.cwd = jiv::testing::tree().string();
  return r;
}

// Runs one resume and expects the callback before resume_one returns. The lambda writes to a local
// by reference, so it is valid only for such an immediate answer. Without one the test is marked
// failed and a default outcome lets the loop go on.
Core::ResumeOutcome resume(Core& core, const std::string& name, bool dry_run) {
  Core::ResumeRequest req;
  req.name = name;
  req.dry_run = dry_run;
  std::optional<Core::ResumeOutcome> got;
  core.resume_one(req, [&](Core&, Core::ResumeOutcome o) { got = std::move(o); });
  EXPECT_TRUE(got) << name << ": answered at once";
  return got.value_or(Core::ResumeOutcome{});
}

TEST(MuxResume, AnswersWithoutAChild) {
  // This Core is never given background tasks, which the last case depends on.
  Core core{"dev", jiv::testing::tree() / "dev.sock", std::make_shared<Published>()};
  auto no_session = row("n", "codex", "");
  // row() always sets an id, here an empty one; the reset makes it truly absent.
  no_session.harness_session_id.reset();
  // The two twin rows have different sessions, so the name alone cannot choose between them.
  core.set_agent_rows({row("w", "codex", "s1"), row("c", "claude", "u1"), row("twin", "codex", "a"),
                       row("twin", "codex", "b"), no_session, row("x", "no-such-harness", "s9")});
  struct Case {
    const char* name;
    bool dry_run;
    ResumeKind kind;
    std::string error;
  } cases[] = {
      {"w", true, ResumeKind::dry_run_ok, ""},
      {"c", true, ResumeKind::dry_run_ok, ""},
      {"nobody", true, ResumeKind::refused, "no such agent"},
      {"twin", true, ResumeKind::refused, "twin is ambiguous - use the CLI"},
      {"n", true, ResumeKind::refused, "session id is missing"},
      {"x", true, ResumeKind::refused, "harness cannot resume sessions"},
      // Without its background tasks the server says so rather than wait forever.
      {"c", false, ResumeKind::refused, "resume failed: this server runs no background tasks"},
  };
  // All cases run on one Core, so the check after the loop covers every dry run and refusal
  // together.
  for (const auto& c : cases) {
    const auto o = resume(core, c.name, c.dry_run);
    EXPECT_EQ(o.kind, c.kind) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
  EXPECT_TRUE(core.detached_panes().empty()) << "a dry run touches nothing";
}

}  // namespace
}  // namespace jiv::mux_server
