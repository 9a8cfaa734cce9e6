/*
 * Keeps one merge slot per base branch as a claim whose holder names the PR. Readings from the
 * store's default place and from the repository's own directory both go through
 * slot_holder_from_record. Taking a slot needs both places to be vacant or already this PR's,
 * writes only to the default place, and then reads the repository's place again to catch a rival
 * that arrived in between. Releasing tries both places.
 */
#include "merge/authority/slot.h"

#include <charconv>

#include "claims/store/lease.h"
#include "home/paths/paths.h"

namespace jiv::merge_slot {

namespace {

std::string holder_of(std::uint64_t pr) { return "pr:" + std::to_string(pr); }

std::string held_text(std::uint64_t pr) { return "merge slot already held by pr:" + std::to_string(pr); }

// Reads "pr:7" and "pr:+7" as 7. No digits, trailing text or a number beyond 64 bits gives
// nullopt, which the caller turns into an unreadable slot, not a vacant one.
std::optional<std::uint64_t> pr_of_holder(std::string_view holder) {
  if (!holder.starts_with("pr:")) return std::nullopt;
  std::string_view digits = holder.substr(3);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first non-digit without an error, so "7x" is refused only by the end
  // check; 18446744073709551616 is refused by the error code.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

SlotHolder primary_holder(std::string_view key) {
  auto [state, record] = claims::status(key, std::nullopt);
  return slot_holder_from_record(key, state, record);
}

}  // namespace

std::string slot_key(std::string_view base) { return "merge-slot:" + std::string(base); }

SlotHolder slot_holder_from_record(std::string_view key, claims::ClaimState state,
                                   const std::optional<claims::ClaimRecord>& record) {
  switch (state) {
    case claims::ClaimState::Live:
    case claims::ClaimState::Suspect: {
      // A claim that counts as held but names no holder must still block, so it is unreadable.
      if (!record)
        return Unreadable{"merge slot claim " + std::string(key) + " read " +
                          (state == claims::ClaimState::Live ? "Live" : "Suspect") + " with no record"};
      if (auto pr = pr_of_holder(record->holder)) return HeldBy{*pr};
      return Unreadable{"merge slot holder unparseable: " + record->holder};
    }
    case claims::ClaimState::Corrupted:
      return Unreadable{"merge slot claim corrupted: " + std::string(key)};
    case claims::ClaimState::Free:
    case claims::ClaimState::Stale:
      // An expired lease is a vacant slot: the holder had its 60 minutes.
      return Vacant{};
  }
  // A state value that no case names lands here and blocks the slot as well.
  return Unreadable{"merge slot claim corrupted: " + std::string(key)};
}

SlotHolder legacy_slot_holder(const std::filesystem::path& cwd, std::string_view key) {
  auto root = paths::canonical_repo_root(cwd);
  if (!root) return Vacant{};
  auto [state, record] = claims::status(key, *root);
  return slot_holder_from_record(key, state, record);
}

SlotHolder slot_holder_read(const std::filesystem::path& cwd, std::string_view base) {
  const std::string key = slot_key(base);
  SlotHolder primary = primary_holder(key);
  if (!std::holds_alternative<Vacant>(primary)) return primary;
  return legacy_slot_holder(cwd, key);
}

bool is_terminal_state(std::string_view state) { return state == "MERGED" || state == "CLOSED"; }

Result<void, std::string> take_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr) {
  const std::string key = slot_key(base), holder = holder_of(pr);
  // Anything but a reading this PR may take over refuses: another holder's
  // text, or why the slot could not be read.
  auto refusal = [pr](const SlotHolder& h) -> std::optional<std::string> {
    if (auto* u = std::get_if<Unreadable>(&h)) return u->text;
    if (auto* held = std::get_if<HeldBy>(&h); held && held->pr != pr) return held_text(held->pr);
    return std::nullopt;
  };
  const SlotHolder primary = primary_holder(key);
  if (auto r = refusal(primary)) return Err(*r);
  const SlotHolder legacy = legacy_slot_holder(cwd, key);
  if (auto r = refusal(legacy)) return Err(*r);
  const bool primary_vacant = std::holds_alternative<Vacant>(primary);
  // Only this PR can be the legacy holder here, since any other was refused above. Returning now
  // avoids a second claim for the same PR; the lease keeps its old expiry.
  if (primary_vacant && std::holds_alternative<HeldBy>(legacy)) return {};  // the legacy lease stands

  claims::AcquireOpts opts;
  opts.ttl_ms = kSlotLeaseMs;
  opts.reason = "ci_base_stale merge slot";
  // The deciding process is short-lived: a pid would end the lease with it.
  opts.pid_unavailable = true;
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  // Another PR may have acquired the slot since it was read as vacant, so the outcome is checked
  // for a rival too.
  if (auto* other = std::get_if<claims::HeldByOther>(&outcome.value))
    return Err("merge slot already held by " + other->holder);
  if (auto* error = std::get_if<claims::AcquireOutcome::Error>(&outcome.value)) return Err(error->message);
  // This PR held the default place before the call, so the acquire only repeated its own claim and
  // the second look is skipped.
  if (!primary_vacant) return {};

  // A PR may have taken the legacy slot between the first read and the acquire.
  const SlotHolder again = legacy_slot_holder(cwd, key);
  if (std::holds_alternative<Vacant>(again)) return {};
  (void)claims::release(key, holder, std::nullopt, std::nullopt);
  // The claim just acquired has been handed back by now. If the legacy lease is this PR's own, the
  // call still succeeds on that lease; otherwise the caller gets the refusal.
  if (auto* held = std::get_if<HeldBy>(&again)) {
    if (held->pr == pr) return {};
    return Err(held_text(held->pr));
  }
  return Err(std::get<Unreadable>(again).text);
}

void release_slot(const std::filesystem::path& cwd, std::string_view base, std::uint64_t pr) {
  const std::string key = slot_key(base), holder = holder_of(pr);
  // The claim store removes a claim only for its own holder: another PR's
  // slot, or a free one, is untouched.
  (void)claims::release(key, holder, std::nullopt, std::nullopt);
  // Runs whatever the first release found, because the PR may hold its slot in either place.
  // Neither result is reported.
  if (auto root = paths::canonical_repo_root(cwd)) (void)claims::release(key, holder, *root, std::nullopt);
}

}  // namespace jiv::merge_slot
