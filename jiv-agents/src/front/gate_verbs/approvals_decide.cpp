/*
 * Turns the words after the verb into one recorded decision. run parses them first, then settles
 * which transport the decision will carry, and opens the store only when both are known, so a
 * usage error or an unnameable session never reaches the database. Failures are reported on
 * stderr, and the exit code tells which stage stopped.
 */
#include "front/gate_verbs/approvals_decide.h"

#include <unistd.h>

#include <cstdio>

#include "base/text/text.h"
#include "base/text/visible.h"
#include "base/time_text/time_text.h"
#include "gates/effect/effect_requests.h"
#include "gates/effect/effect_store.h"
#include "hooks/core/outputs.h"
#include "needs/decide/decider.h"
#include "registry/self/self_identity.h"

namespace jiv::front::gate_verbs::approvals_decide {

namespace {

constexpr const char* kUsage = "usage: jiv inbox approvals decide <request-digest> --as <principal> --approve|--decline";

// Cuts Unicode blanks from both ends, so a value made only of blanks comes out empty and fails the
// emptiness checks.
std::string nonblank(const std::string& s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

}  // namespace

Result<Args, std::string> parse(std::span<const std::string> tail) {
  Args a;
  // Stays unset until a direction is given, which keeps a missing choice apart from an explicit
  // --decline.
  std::optional<bool> approve;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    const std::string& w = tail[i];
    if (w == "--approve" || w == "--decline") {
      const bool want = w == "--approve";
      // Repeating the same direction is accepted; only a contradicting one ends the parse.
      if (approve && *approve != want) return Err(std::string("--approve and --decline are alternatives; give one"));
      approve = want;
    } else if (w == "--as" || w.starts_with("--as=")) {
      std::string v;
      if (w == "--as") {
        if (i + 1 >= tail.size()) return Err(std::string("--as needs the deciding principal"));
        // The next word is taken whatever it looks like: in `d1 --as --approve` the principal
        // becomes `--approve`, and the parse then fails for want of a direction.
        v = tail[++i];
      } else {
        v = w.substr(5);
      }
      if (nonblank(v).empty()) return Err(std::string("--as needs the deciding principal"));
      a.principal = nonblank(v);
    } else if (w.starts_with("-") || !a.digest.empty()) {
      // Reached by an unknown flag and also by a second plain word once the digest is filled.
      return Err("unexpected argument " + text::debug_quoted(w));
    } else {
      a.digest = nonblank(w);
    }
  }
  if (a.digest.empty()) return Err(std::string("a request digest is required"));
  if (a.principal.empty()) return Err(std::string("--as names the deciding principal"));
  if (!approve) return Err(std::string("give --approve or --decline"));
  a.approve = *approve;
  return a;
}

std::optional<std::string> transport_of(const std::optional<std::string>& session, bool outside_every_session) {
  // The id is tested first, so a named session is recorded as such even when the flag says the
  // process is outside every session.
  if (session && !nonblank(*session).empty()) return "session:" + nonblank(*session);
  if (outside_every_session) return std::string("cli");
  return std::nullopt;
}

int run(std::span<const std::string> tail) {
  // Help is looked for among all the words before parsing, so it wins even on a malformed command
  // line.
  for (const auto& w : tail)
    if (w == "-h" || w == "--help") {
      std::printf("%s\n", kUsage);
      return 0;
    }
  auto args = parse(tail);
  if (!args) {
    std::fprintf(stderr, "jiv inbox approvals decide: %s\n%s\n", args.error().c_str(), kUsage);
    return 2;
  }
  const auto self = spawn_context::resolve_self_evidence(spawn_context::process_env_lookup());
  // The gate trusts a decision from an agent session only against that
  // session's operator turns, so the session must be named; a process that
  // runs inside one without a readable id cannot be told from the operator's.
  const auto transport = transport_of(self.session_id, decide_door::outside_every_session());
  if (!transport) {
    std::fprintf(stderr,
                 "jiv inbox approvals decide: refused: this process runs inside an agent session whose id cannot be "
                 "read; decide from the operator's own terminal\n");
    return 3;
  }
  char buf[4096];
  // If the directory cannot be read, or its path does not fit the buffer, the relative path `.`
  // stands in.
  const std::filesystem::path cwd = ::getcwd(buf, sizeof buf) ? buf : ".";
  auto db = effect_gate::default_db_path(cwd);
  if (!db) {
    std::fprintf(stderr, "jiv inbox approvals decide: %s\n", db.error().c_str());
    return 1;
  }
  auto conn = effect_gate::open_db(*db);
  if (!conn) {
    std::fprintf(stderr, "jiv inbox approvals decide: %s\n", conn.error().c_str());
    return 1;
  }
  auto done = effect_gate::record_decision(*conn, *db, hook::guard_journal(cwd),
                                           {args->digest, args->principal, args->approve, *transport},
                                           time_text::Clock::now());
  if (!done) {
    std::fprintf(stderr, "jiv inbox approvals decide: refused: %s\n", text::visible_controls(done.error()).c_str());
    return 3;
  }
  std::printf("approvals: %s %s by %s\n", args->digest.c_str(), args->approve ? "approved" : "declined",
              text::visible_controls(args->principal).c_str());
  return 0;
}

}  // namespace jiv::front::gate_verbs::approvals_decide
