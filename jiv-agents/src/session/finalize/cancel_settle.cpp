/*
 * Settles the node claim of a finished run: the manifest's key and holder are checked first, then
 * a single release command runs within the limit, and the caller gets nothing back to act on.
 */
#include "session/finalize/cancel_settle.h"

#include <string>

#include "session/finalize/messages.h"
#include "session/lifecycle/manifest_fields.h"

namespace jiv::finalize {

void cancel_settle_claims(const std::filesystem::path& cwd, const ManifestFields& manifest,
                          std::chrono::milliseconds limit) {
  if (!manifest.target_claim_key || !manifest.target_claim_holder) {
    say("finalize: cancel settle skipped: manifest names no target_claim_key/target_claim_holder");
    return;
  }
  const std::string& key = *manifest.target_claim_key;
  // Matching at position 0 tests just the prefix, so node:wx-1 goes on and lane-slot:3 stops here.
  if (key.rfind("node:", 0) != 0) {
    say("finalize: cancel settle skipped for key " + key + " (not a node claim)");
    return;
  }
  auto run =
      run_jiv(cwd, {"agents", "claim", "release", key, "--holder", *manifest.target_claim_holder, "--stamp-do"}, limit);
  if (run) pass_through(*run);
  if (!run || run->timed_out || !run->success())
    say("finalize: cancel claim release failed for " + key + " (non-fatal)");
}

}  // namespace jiv::finalize
