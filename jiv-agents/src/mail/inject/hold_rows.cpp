/*
 * Ties a session token to its registry row and to the delivery policy on it. Every lookup and
 * write goes through row_matches_token, so reading a row and changing it agree on which row a
 * token names: the first match in registry order. tidy_lapsed joins this to the hold clock,
 * dropping the clock file and then the row's policy.
 */
#include "mail/inject/hold_rows.h"

#include <filesystem>

#include "home/paths/paths.h"
#include "mail/inject/hold_clock.h"
#include "mail/inject/hold_store.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/read_only.h"
#include "registry/state/update.h"

namespace jiv::mail_hold {

std::optional<std::string_view> key_prefix8(std::string_view key) {
  if (key.size() < 8) return std::nullopt;
  // A ninth byte of the form 10xxxxxx continues a UTF-8 character, so cutting after eight bytes
  // would split it; such a key has no prefix.
  if (key.size() > 8 && (static_cast<unsigned char>(key[8]) & 0xC0) == 0x80) return std::nullopt;
  return key.substr(0, 8);
}

bool row_matches_token(const state::RegistryEntry& row, std::string_view token) {
  const std::string token_key = identity_key(token);
  if (row.harness_session_id) {
    const std::string row_key = identity_key(*row.harness_session_id);
    if (row_key == token_key) return true;
    // Both sides are compared as keys: "3F2A9C1E" is lower-cased first and then equals the first
    // eight bytes of a key such as "3f2a9c1e-0b4d". Seven or nine bytes never match as a prefix.
    if (auto prefix = key_prefix8(row_key); prefix && token_key.size() == 8 && *prefix == token_key) return true;
  }
  return token == row.short_id || token == row.name;
}

std::optional<GateRow> gate_row_among(const std::vector<state::RegistryEntry>& rows, std::string_view token) {
  for (const auto& row : rows) {
    if (!row_matches_token(row, token)) continue;
    if (!row.harness_session_id) return std::nullopt;
    return GateRow{*row.harness_session_id, row.name, row.delivery_policy};
  }
  return std::nullopt;
}

std::optional<GateRow> lookup_gate_row(std::string_view token) {
  auto reg = registry_read::load(paths::AgentsHome::shared_registry_json());
  if (!reg) return std::nullopt;
  return gate_row_among(reg->agents, token);
}

std::optional<std::string> set_policy(std::string_view token, std::optional<std::string_view> policy) {
  const std::string wanted(token);
  auto changed = state::update_registry_row(
      paths::AgentsHome::shared_registry_json(),
      state::first_row_where([wanted](const state::RegistryEntry& row) { return row_matches_token(row, wanted); }),
      [&](state::RowEdit& edit) -> std::optional<std::string> {
        if (!edit.row) return std::nullopt;
        edit.row->delivery_policy = policy ? std::optional<std::string>(*policy) : std::nullopt;
        return edit.row->harness_session_id;
      });
  if (!changed) return std::nullopt;
  return *changed;
}

void tidy_lapsed(std::string_view key) {
  auto c = read_clock(key);
  // A clock without an until never lapses, and one whose until equals now already has.
  if (!c || !c->until || time_text::now() < *c->until) return;
  if (auto path = hold_sidecar_path(key)) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
  (void)set_policy(key, std::nullopt);
}

}  // namespace jiv::mail_hold
