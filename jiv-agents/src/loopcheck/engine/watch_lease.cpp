/*
 * Sets how long a waiting session's lease and registration last, explains why a park was refused,
 * and records a park for a session waiting on a build. One parser reads the declared wait, so the
 * lease window and the expiry rest on the same clamped value. For a refused park, the manifest's
 * claim pair and the renewal result lead to a decline cause, which becomes a message and a short
 * kind. Permanence is later judged from the message text itself, so the wording constants serve
 * both the writing and the recognising side.
 */
#include "loopcheck/engine/watch_lease.h"

#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "claims/store/claim_record.h"
#include "claims/store/lease.h"
#include "fleet/test_run/build_wait.h"
#include "home/paths/paths.h"
#include "loopcheck/engine/fire_history.h"
#include "loopcheck/engine/loopcheck.h"
#include "os/safe_read/safe_read.h"
#include "claims/store/claims_root.h"
#include "claims/store/read_at_path.h"
#include "claims/verbs/session_witness.h"
#include "loopcheck/engine/manifest.h"

namespace jiv::loopcheck::watch_lease {

namespace fs = std::filesystem;

namespace {

// Milliseconds: five minutes and two hours.
constexpr std::int64_t kMinWaitMs = 300'000, kMaxWaitMs = 7'200'000;
// A 27-minute window, 12 minutes of grace and a 15-minute expiry. The default window equals the
// default expiry plus the grace, so a lease outlasts its registration by the same margin with or
// without a declared wait.
constexpr std::int64_t kDefaultWindowMs = 1'620'000, kGraceMs = 720'000, kDefaultExpiryMs = 900'000;

// Stops at the type's limits. The test comes before the addition because signed overflow is
// undefined.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// The declared wait, clamped to five minutes .. two hours; none when it does
// not read as a positive duration.
std::optional<std::int64_t> declared_wait_ms(const std::optional<std::string>& timeout) {
  if (!timeout) return std::nullopt;
  std::string_view t = text::trim(*timeout);
  if (t.empty()) return std::nullopt;
  // A number without a suffix is in seconds: "600" and "10m" both give 600,000 ms.
  std::int64_t unit = 1000;
  switch (t.back()) {
    case 'h': unit = 3'600'000; t.remove_suffix(1); break;
    case 'm': unit = 60'000; t.remove_suffix(1); break;
    case 's': t.remove_suffix(1); break;
    default: break;
  }
  // Trimmed again because removing the suffix can leave a space, as in "10 m".
  auto n = text::parse_decimal<std::int64_t>(text::trim(t), text::DecimalForm{true, true, false});
  if (!n) return std::nullopt;
  // The wider type holds any 64-bit count times the unit, so a huge wait is clamped to two hours
  // and does not wrap.
  __int128 product = static_cast<__int128>(*n) * unit;
  // Must come before the lower clamp, which would turn zero or a negative wait into five minutes.
  if (product <= 0) return std::nullopt;
  if (product < kMinWaitMs) return kMinWaitMs;
  if (product > kMaxWaitMs) return kMaxWaitMs;
  return static_cast<std::int64_t>(product);
}

// Matches in any letter case; the length test keeps the index inside both strings.
bool is_null_word(std::string_view v) {
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(v[i])) != "null"[i]) return false;
  return true;
}

// The match is exact, including the leading space and the letter case.
constexpr std::string_view kArmPhrase = " Arm a harness-tracked watcher";
// Opens each message built by lease_dead and is the prefix refusal_is_permanent looks for, so both
// must keep using this constant.
constexpr std::string_view kLeaseDead = "watching ignored: this session's watch lease is dead:";

constexpr std::string_view kNoClaimMessage =
    "watching ignored: this session recorded no node claim at init, so no watch lease can ever renew, and arming "
    "another watcher will not change that. Get the claim back with `jiv do target start <node>` from inside this "
    "worktree, then resume; or hand the PR to a session that holds the claim.";

constexpr std::string_view kClaimRemedy =
    "Get the claim back with `jiv do target start <node>` from inside this worktree, then resume; or hand the PR to "
    "a session that holds the claim.";

constexpr const char* kNotRenewed = "watching ignored: watch lease could not be renewed";

std::string lease_dead(std::string_view middle) {
  return std::string(kLeaseDead) + " " + std::string(middle) + " Arming another watcher will not change that. " +
         std::string(kClaimRemedy);
}

}  // namespace

// The switch has no default, so a compiler can warn about a new kind left out. These words match
// the kinds idle_refusal gives for the same causes.
std::string_view DeclineCause::kind_text() const {
  switch (kind) {
    case Kind::gone: return "gone";
    case Kind::held_by_other: return "held_by_other";
    case Kind::stale: return "stale";
    case Kind::contended: return "contended";
    case Kind::write_failed: break;
  }
  return "write_failed";
}

std::optional<DeclineCause> declined_cause(const std::optional<ClaimPair>& pair,
                                           const std::optional<Result<bool, std::string>>& renewal) {
  using K = DeclineCause::Kind;
  if (!pair || !renewal) return std::nullopt;
  // An error means the renewal itself failed. A plain false means the store declined, and the
  // record is then read back to find out why.
  if (!*renewal) return DeclineCause{K::write_failed, {}};
  if (**renewal) return std::nullopt;
  auto path = claims::claim_path(pair->key, std::nullopt);
  if (!path) return DeclineCause{K::write_failed, {}};
  auto record = claim_store::read_at_path(*path);
  if (!record) return DeclineCause{K::contended, {}};
  if (!*record) return DeclineCause{K::gone, {}};
  const auto& rec = **record;
  // The holder is compared before the expiry, so an expired record of another session is reported
  // as held by that session and not as stale.
  if (rec.holder != pair->holder) return DeclineCause{K::held_by_other, rec.holder};
  // An expiry equal to the present moment already counts as stale; a record without one goes
  // straight to the status verdict.
  if (rec.expires_at && *rec.expires_at <= claims::now_ms()) return DeclineCause{K::stale, {}};
  if (claim_verbs::status_verdict(rec).first == claims::ClaimState::Stale) return DeclineCause{K::stale, {}};
  // The record reads as this session's own and not stale, so nothing in it explains the decline.
  return DeclineCause{K::contended, {}};
}

// The order decides which reason is told when several hold: harness, wait class, missing claim,
// then the renewal's cause. A harness that cannot idle thus never gets advice about its claim.
WatchRefusal idle_refusal(bool can_idle, const std::optional<std::string>& harness, bool driver_loop_child,
                          bool not_async, std::size_t unaddressed_findings, bool claim_pair_present,
                          const std::optional<DeclineCause>& cause) {
  using K = DeclineCause::Kind;
  if (!can_idle && driver_loop_child) return {"watching ignored: loop-run child cannot idle", "harness"};
  if (!can_idle)
    return {"watching ignored: harness " + harness.value_or("unknown") +
                " cannot idle and cannot wake itself. Do not arm a watcher or re-emit the tag - stop instead. claude "
                "parks on its own harness-tracked watcher; codex parks only when the jiv daemon can inject "
                "(loop_check_watch_idle routability gate).",
            "harness"};
  if (not_async && unaddressed_findings == 0) return {"watching ignored: PR is not in an async wait class", "not_async"};
  if (not_async)
    return {"watching ignored: " + std::to_string(unaddressed_findings) +
                " unaddressed findings, this is not an async wait",
            "not_async"};
  if (!claim_pair_present) return {std::string(kNoClaimMessage), "no_claim"};
  // A claim without a known cause is reported like a failed write, which refusal_is_permanent does
  // not count as permanent.
  if (!cause) return {kNotRenewed, "write_failed"};
  switch (cause->kind) {
    case K::gone: return {lease_dead("the node claim lockfile is gone (released or reaped)."), "gone"};
    case K::held_by_other:
      return {lease_dead("the node claim is held by " + cause->holder + ", not this session."), "held_by_other"};
    case K::stale: return {lease_dead("the claim's holder reads dead (stale)."), "stale"};
    case K::contended: return {kNotRenewed, "contended"};
    case K::write_failed: break;
  }
  return {kNotRenewed, "write_failed"};
}

void record_build_park(const args::LoopCheckArgs& a) {
  // The lease runs 72 minutes and the registration 60, so the claim outlasts the wake entry by 12
  // minutes.
  constexpr std::int64_t kBuildLeaseMs = 4'320'000, kBuildExpiryMs = 3'600'000;
  auto dir = claims::build_waiters_dir();
  if (!dir) return;
  auto waiter = test_run::build_wait_in(*dir, a.cwd);
  if (!waiter) return;
  // Reads at most 16 MiB. Text that is too large, unreadable or not UTF-8 ends the function with
  // nothing recorded.
  auto text = safe_read::read_regular(a.state, std::size_t{16} << 20);
  if (!text || !text::valid_utf8(*text)) return;
  auto m = settings::parse_manifest(*text);
  if (!m || !m->session_identity) return;
  // The result is dropped on purpose: the registration below is written whether or not the lease
  // was renewed.
  if (auto pair = claim_pair(*text)) (void)claim_store::renew(pair->key, pair->holder, kBuildLeaseMs, std::nullopt);
  const fs::path project = a.events ? *a.events : paths::events_path(a.cwd);
  // An explicit path wins; if no default global path is known, the project journal stands in for
  // it.
  const fs::path global = a.global_events ? *a.global_events : default_global_events_path().value_or(project);
  const std::int64_t now = time_text::now_unix_ms();
  auto harness = settings::scan_manifest_field(*text, "harness");
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["session_id"] = *m->session_identity;
  d["pr"] = nullptr;
  d["blocker"] = "build";
  d["reason"] = "build";
  // A clock before 1970 counts as zero, so the expiry is then just the 60 minutes.
  d["expires_at_ms"] = now < 0 ? kBuildExpiryMs : saturating_add(now, kBuildExpiryMs);
  d["build_cargo_pid"] = waiter->cargo_pid;
  d["build_since_ms"] = waiter->since_ms;
  d["build_holder"] = waiter->holder;
  // An unknown harness is written as null, so the key is present in each row.
  d["harness"] = harness ? nlohmann::ordered_json(*harness) : nlohmann::ordered_json(nullptr);
  d["cwd"] = paths::display_lossy(a.cwd);
  if (auto wrote = fire_history::emit_to_both_checked(project, global, "loop_check_watch_idle", d); !wrote)
    std::fprintf(stderr, "loop-check: build park not recorded (%s); no daemon wake is armed\n", wrote.error().c_str());
}

// Renewal needs both the key and the holder, so half a pair counts as no claim.
std::optional<ClaimPair> claim_pair(std::string_view manifest) {
  auto key = settings::scan_manifest_field(manifest, "target_claim_key");
  auto holder = settings::scan_manifest_field(manifest, "target_claim_holder");
  if (!key || !holder) return std::nullopt;
  return ClaimPair{*key, *holder};
}

// A loop-run child is refused whatever its harness. Names must match exactly, so "Claude" would
// not pass.
bool harness_can_idle(const std::optional<std::string>& harness, bool driver_loop_child) {
  if (!harness || driver_loop_child) return false;
  for (const char* h : {"claude", "codex", "gemini", "agy", "opencode", "pi"})
    if (*harness == h) return true;
  return false;
}

// "1m" is raised to five minutes and gives 17 minutes with grace; "3h" is cut to two hours and
// gives 132 minutes.
std::int64_t watch_window_ms(const std::optional<std::string>& timeout) {
  auto wait = declared_wait_ms(timeout);
  return wait ? *wait + kGraceMs : kDefaultWindowMs;
}

// The grace is left out here: at 1,000,000 ms, "10m" expires at 1,600,000. A lease renewed at that
// same moment for the matching window lasts 12 minutes longer.
std::int64_t watch_expiry_ms(const std::optional<std::string>& timeout, std::int64_t now_ms) {
  return saturating_add(now_ms, declared_wait_ms(timeout).value_or(kDefaultExpiryMs));
}

// A reason outside the list becomes "unknown". A PR text that is not a positive number leaves the
// number unset but does not affect the blocker.
std::pair<std::string, std::optional<std::int64_t>> watch_target(std::string_view reason,
                                                                  const std::optional<std::string>& pr) {
  std::string blocker = "unknown";
  for (const char* r : {"ci", "local", "review", "merge_slot"})
    if (reason == r) blocker = r;
  std::optional<std::int64_t> number;
  if (pr)
    if (auto n = text::parse_decimal<std::int64_t>(text::trim(*pr), text::DecimalForm{true, true, false}); n && *n > 0)
      number = *n;
  return {blocker, number};
}

std::optional<std::string> codex_watch_target(const std::optional<std::string>& harness, std::string_view manifest,
                                              std::string_view fallback_id) {
  if (!harness || *harness != "codex") return std::nullopt;
  // A missing, empty or literal "null" id would name no thread, so the caller's fallback is used.
  if (auto id = settings::scan_manifest_field(manifest, "codex_thread_id"); id && !id->empty() && !is_null_word(*id))
    return id;
  return std::string(fallback_id);
}

// Compares wording, not kinds. The not-renewed message also begins with "watching ignored:" but
// differs after that, so it stays retryable.
bool refusal_is_permanent(std::string_view message) {
  return message == kNoClaimMessage || message.substr(0, kLeaseDead.size()) == kLeaseDead;
}

// Drops everything from the phrase to the end, then any space before it: "CI pending.  Arm a
// harness-tracked watcher now" becomes "CI pending."
std::string without_arm_hint(std::string_view reason) {
  auto at = reason.find(kArmPhrase);
  if (at == std::string_view::npos) return std::string(reason);
  std::string_view before = reason.substr(0, at);
  while (!before.empty() && std::isspace(static_cast<unsigned char>(before.back()))) before.remove_suffix(1);
  return std::string(before);
}

// Without a kind the key stays absent and is not set to null.
void attach_watch_refusal(nlohmann::ordered_json& extras, const std::optional<std::string>& kind) {
  if (kind) extras["watch_refusal"] = *kind;
}

}  // namespace jiv::loopcheck::watch_lease
