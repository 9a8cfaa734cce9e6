/*
 * Works out who holds a claim by checking two sources against each other: the canonical pair of
 * variables and the session markers of the known harnesses. When they contradict each other, or
 * the markers disagree among themselves, the identity comes back empty. Launching a child uses the
 * same variables the other way round: what it would inherit is cleared first, then its own
 * identity is stamped on.
 */
#include "claims/store/holder_identity.h"

#include <unistd.h>

#include <filesystem>

#include "base/text/text.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "registry/identity/session_ambient.h"

namespace jiv::claims {

namespace {

// A session marker missing from this list would reach the child and either pass for its session or
// contradict its stamp, which resolves to no identity. A new marker in kSessionMarkers therefore
// belongs here too.
constexpr const char* kStampRemoved[] = {
    "JIV_AGENT_SELF",
    "JIV_AGENT_HARNESS",
    "JIV_AGENT_PROVIDER",
    "JIV_AGENT_SESSION",
    "JIV_AGENT_SUBSTRATE",
    "JIV_HARNESS_NAME",
    "JIV_HARNESS_SESSION_ID",
    "CODEX_THREAD_ID",
    "CLAUDE_CODE_SESSION_ID",
    "CODEX_SESSION_ID",
    "GEMINI_SESSION_ID",
    "OPENCODE_SESSION_ID",
    "CLAUDE_SESSION_ID",
    "CLAUDECODE",
    "CLAUDECODE_SESSION_ID",
    "HERMES_SESSION_ID",
    "TARGET_SESSION_ID",
    "CODEX_CI",
    "CODEX_INTERNAL_ORIGINATOR_OVERRIDE",
    "CODEX_SHELL",
    "CODEX_COMPANION_SESSION_ID",
    "CODEX_COMPANION_TRANSCRIPT_PATH",
};

// A value that is not valid UTF-8 is treated as unset.
std::optional<std::string> utf8_var(const char* name) {
  auto v = env::var(name);
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

struct Ambient {
  enum class Kind { None, One, Ambiguous } kind = Kind::None;
  std::string harness, session_id;
};

// The first marker that is not blank becomes the candidate, and later ones must agree with it. Two
// markers of one harness holding AB1 and ab1 still give One, in the first spelling; a different id
// or harness gives Ambiguous.
Ambient scan_session_vars() {
  Ambient a;
  bool ambiguous = false;
  for (auto [var, harness] : spawn_context::kSessionMarkers) {
    auto v = utf8_var(var);
    if (!v) continue;
    std::string t = trimmed(*v);
    if (t.empty()) continue;
    if (a.kind == Ambient::Kind::None) {
      a = {Ambient::Kind::One, harness, t};
      continue;
    }
    if (a.harness != harness) return {Ambient::Kind::Ambiguous, {}, {}};
    if (!same_session_id(t, a.session_id)) ambiguous = true;
  }
  if (ambiguous) return {Ambient::Kind::Ambiguous, {}, {}};
  return a;
}

Lookup process_env() {
  return [](const char* name) { return utf8_var(name); };
}

}  // namespace

// Unset means both variables are missing. One that is set but blank makes the pair Incomplete, as
// does a session id without a harness name; a name alone is enough for HarnessOnly.
CanonicalIdentity canonical_identity_from(const Lookup& lookup) {
  auto name = lookup("JIV_HARNESS_NAME");
  auto sid = lookup("JIV_HARNESS_SESSION_ID");
  using K = CanonicalIdentity::Kind;
  if (!name && !sid) return {};
  if (!name) return {K::Incomplete, {}, {}};
  std::string h = trimmed(*name);
  if (h.empty()) return {K::Incomplete, {}, {}};
  if (!sid) return {K::HarnessOnly, h, {}};
  std::string s = trimmed(*sid);
  if (s.empty()) return {K::Incomplete, {}, {}};
  return {K::Complete, h, s};
}

// Only the canonical pair goes through lookup; the markers are read from the process environment
// in any case.
Identity resolve_identity_from(const Lookup& lookup) {
  auto canon = canonical_identity_from(lookup);
  auto amb = scan_session_vars();
  using K = CanonicalIdentity::Kind;
  using A = Ambient::Kind;
  // Contradictory markers defeat even a complete canonical pair.
  if (amb.kind == A::Ambiguous) return {};
  switch (canon.kind) {
    case K::Complete:
      if (amb.kind == A::None) return {canon.session_id, canon.harness};
      // Canonical codex with T1 and a codex marker t1 agree, and the canonical spelling is
      // returned. A marker of another harness leaves the identity empty.
      if (amb.harness == canon.harness && same_session_id(amb.session_id, canon.session_id))
        return {canon.session_id, canon.harness};
      return {};
    case K::HarnessOnly:
      if (amb.kind == A::None) return {std::nullopt, canon.harness};
      // The marker supplies the session id that the canonical pair lacks.
      if (amb.harness == canon.harness) return {amb.session_id, canon.harness};
      return {};
    case K::Incomplete:
      return {};
    case K::Unset:
      if (amb.kind == A::One) return {amb.session_id, amb.harness};
      return {};
  }
  return {};
}

Identity resolve_identity() { return resolve_identity_from(process_env()); }
std::optional<std::string> resolve_harness() { return resolve_identity().harness; }
std::optional<std::string> resolve_harness_from(const Lookup& lookup) { return resolve_identity_from(lookup).harness; }

ParentEdge ambient_parent_edge() {
  ParentEdge e;
  std::optional<std::string> dir;
  // A PWD that is set but blank does not fall back to the real directory; cwd then stays unset.
  if (auto pwd = env::var("PWD")) {
    dir = text::utf8_lossy(*pwd);
  } else {
    // The error_code form keeps a deleted working directory from throwing.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) dir = text::utf8_lossy(cwd.native());
  }
  if (dir) {
    std::string t = trimmed(*dir);
    if (!t.empty()) e.cwd = std::move(t);
  }
  auto id = resolve_identity();
  e.session_id = std::move(id.session_id);
  e.harness = std::move(id.harness);
  return e;
}

// Ids beginning with ses_ are case-sensitive, so ses_A and ses_a differ while AB-1 and ab-1 match.
// The folding is plain ASCII and does not depend on the locale.
bool same_session_id(std::string_view a, std::string_view b) {
  auto ses = [](std::string_view s) { return s.size() >= 4 && s.substr(0, 4) == "ses_"; };
  if (ses(a) || ses(b)) return a == b;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Any canonical variable that is set, even a blank one, rules the operator out. Session markers
// are not consulted.
bool adopter_is_operator() {
  if (!isatty(STDIN_FILENO)) return false;
  return canonical_identity_from(process_env()).kind == CanonicalIdentity::Kind::Unset;
}

std::optional<std::int32_t> open_session_pid() {
  auto s = spawn_context::session_identity_ambient(static_cast<std::uint32_t>(::getpid()));
  // The largest signed 32-bit value; a greater pid would turn negative in the cast.
  if (!s.pid || *s.pid > 2147483647U) return std::nullopt;
  return static_cast<std::int32_t>(*s.pid);
}

void clear_inherited_identity(bounded_cmd::Command& cmd) {
  for (const char* v : kStampRemoved) cmd.env[v] = std::nullopt;
}

void stamp_command_env(bounded_cmd::Command& cmd, const std::optional<std::string>& own_name,
                       const std::string& harness, const std::optional<std::string>& session_id) {
  // Must come first, because the cleared names include those stamped below.
  clear_inherited_identity(cmd);
  if (own_name) cmd.env["JIV_AGENT_SELF"] = *own_name;
  cmd.env["JIV_AGENT_HARNESS"] = harness;
  cmd.env["JIV_HARNESS_NAME"] = harness;
  if (session_id) {
    std::string t = trimmed(*session_id);
    // A blank id leaves the variable unset, so the child reads as HarnessOnly; a blank value would
    // make it Incomplete and cost it its harness as well.
    if (!t.empty()) cmd.env["JIV_HARNESS_SESSION_ID"] = std::move(t);
  }
}

}  // namespace jiv::claims
