/*
 * Moves claims from one process id to another while their key and holder stay the same.
 * park_session_claims lists the claims, turns them into a rows document, lets claims_to_carry pick
 * those under the old writer's pid and re-pins them to the daemon. The list it returns is what
 * repin_failures later needs to move the same claims on to the new writer. Nothing is remembered
 * here between the two calls, so the caller must keep that list.
 */
#include "daemon/convert/claim_repin.h"

#include <nlohmann/json.hpp>

#include "claims/store/lease.h"

namespace jiv::convert::claim_repin {

std::vector<HeldClaim> claims_to_carry(const json_text::Json& rows_doc, uint32_t writer_pid) {
  std::vector<HeldClaim> out;
  if (!rows_doc.is_object()) return out;
  auto rows = rows_doc.find("rows");
  if (rows == rows_doc.end() || !rows->is_array()) return out;
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    auto pid = row.find("pid");
    auto key = row.find("key");
    auto holder = row.find("holder");
    // A claim that records no pid belongs to no writer process, so it never moves with one.
    if (pid == row.end() || !pid->is_number_integer()) continue;
    // Compared in 64 bits so that no pid is cut down to a match: 4294971538 is 2^32 + 4242 and
    // would equal 4242 in 32 bits. A negative number is ruled out before the comparison.
    const bool same = pid->is_number_unsigned() ? pid->get<uint64_t>() == writer_pid
                                                : pid->get<int64_t>() >= 0 && pid->get<int64_t>() == writer_pid;
    if (!same) continue;
    if (key == row.end() || !key->is_string() || holder == row.end() || !holder->is_string()) continue;
    out.push_back(HeldClaim{key->get<std::string>(), holder->get<std::string>(), writer_pid});
  }
  return out;
}

Result<void, std::string> repin(const std::string& key, const std::string& holder, uint32_t pid) {
  // Every option but the pid keeps its default. Acquiring a key again for the holder that already
  // has it is what moves the pid.
  claims::AcquireOpts opts;
  opts.pid = static_cast<std::int32_t>(pid);
  auto outcome = claims::acquire_with_session_witness(key, holder, opts, nullptr);
  if (outcome.acquired()) return {};
  if (const auto* other = std::get_if<claims::HeldByOther>(&outcome.value)) return Err("now held by " + other->holder);
  // std::get throws when the outcome holds some other alternative, so a new kind of outcome needs
  // its own branch above this line.
  return Err(std::get<claims::AcquireOutcome::Error>(outcome.value).message);
}

std::vector<RepinFailure> repin_all(const std::vector<HeldClaim>& claims, uint32_t pid, const RepinOp& op) {
  std::vector<RepinFailure> failures;
  for (const auto& c : claims)
    if (auto done = op(c.key, c.holder, pid); !done) failures.push_back(RepinFailure{c.key, done.error()});
  return failures;
}

}  // namespace jiv::convert::claim_repin

namespace jiv::daemon::convert {

namespace cr = jiv::convert::claim_repin;

Result<std::vector<cr::HeldClaim>, std::string> park_session_claims(uint32_t writer_pid, uint32_t daemon_pid) {
  auto listed = claims::list(std::nullopt, std::nullopt, true);
  if (!listed) return Err("the claims lockfiles could not be read: " + listed.error());
  json_text::Json rows = json_text::Json::array();
  for (const auto& c : *listed)
    rows.push_back(json_text::Json{{"key", c.key},
                                   {"holder", c.holder},
                                   {"pid", c.pid ? json_text::Json(*c.pid) : json_text::Json(nullptr)}});
  auto held = cr::claims_to_carry(json_text::Json{{"rows", std::move(rows)}}, writer_pid);
  if (auto failed = repin_failures(held, daemon_pid)) return Err(std::move(*failed));
  // The entries still name the old writer's pid. A later re-pin takes its target from its own
  // argument and does not read that field.
  return held;
}

std::optional<std::string> repin_failures(const std::vector<cr::HeldClaim>& claims, uint32_t pid) {
  auto failures = cr::repin_all(claims, pid, cr::repin);
  if (failures.empty()) return std::nullopt;
  std::string text;
  for (const auto& f : failures) text += (text.empty() ? "" : ", ") + f.key + " (" + f.reason + ")";
  return text;
}

}  // namespace jiv::daemon::convert
