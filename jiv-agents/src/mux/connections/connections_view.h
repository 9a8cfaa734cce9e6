#pragma once
// The connections overlay's state: the accounts and combos the account verbs
// list, the logins started from the overlay, the two-phase read (the JSON
// listings, then the identity column of the plain listing) and how a read's
// result lands; the keys of the Accounts tab with the add-account form, and
// what a finished account verb says.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result/result.h"

namespace jiv::connections_view {

struct Account {
  std::string id, name, harness, auth;
  int64_t priority = 0;
  bool active = false;
  std::string headroom = "unknown";
  std::optional<std::string> snapshot;
  std::optional<std::string> identity;  ///< from the plain listing, once read
  bool operator==(const Account&) const = default;
};

struct ComboRow {
  std::string name;
  bool active = false;
  std::vector<std::string> members;
  std::string strategy;
  bool operator==(const ComboRow&) const = default;
};

struct PendingLogin {
  std::string id, harness, config_dir;
  bool operator==(const PendingLogin&) const = default;
};

struct PendingConfirm {
  std::string prompt;
  std::vector<std::string> argv;
};

enum class WizardStep : uint8_t { EnterId, ChooseKind, EnterConfigDir, EnterApiKey };
enum class AccountKind : uint8_t { ClaudeShared, ClaudeIsolated, CodexLogin, GlmApiKey };

struct ComboInput {
  std::string name, members;
  bool on_members = false;
};

struct Wizard {
  std::string id, config_dir, api_key;
  WizardStep step = WizardStep::EnterId;
  AccountKind kind = AccountKind::ClaudeShared;
};

struct LoadState {
  enum class Kind : uint8_t { Loading, Ready, Failed } kind = Kind::Loading;
  std::string message;  ///< Failed
};
enum class IdentityPhase : uint8_t { Pending, Loaded, Failed };

struct ConnectionsView {
  std::vector<Account> accounts;
  std::vector<ComboRow> combos;
  std::vector<PendingLogin> pending_logins;
  std::optional<std::string> notice;
  std::optional<PendingConfirm> confirm;
  std::optional<std::vector<std::string>> edited_order;
  std::optional<ComboInput> combo_input;
  std::optional<Wizard> wizard;
  std::optional<std::string> spawn_account;
  LoadState load_state;
  size_t account_cursor = 0, combo_cursor = 0, member_cursor = 0;
  uint64_t read_id = 0;
  bool order_tab = false, busy = false;
  IdentityPhase identity_phase = IdentityPhase::Pending;
};

/// What one read sends back.
struct Loaded {
  std::vector<Account> accounts;
  std::vector<ComboRow> combos;
};
struct Failed {
  std::string message;
};
struct Identities {
  std::vector<std::pair<std::string, std::string>> pairs;
};
struct IdentitiesFailed {
  std::string message;
};
using ReadOutcome = std::variant<Loaded, Failed, Identities, IdentitiesFailed>;

/// A fresh view for a read of generation `read_id`.
ConnectionsView open_view(uint64_t read_id, std::optional<std::string> spawn_account);

/// The accounts listing's JSON array; nothing when any element is no account.
std::optional<std::vector<Account>> parse_accounts(std::string_view json);
/// The combos listing's JSON array; nothing when any element is no combo.
std::optional<std::vector<ComboRow>> parse_combos(std::string_view json);
/// Phase one's two listings (stdout, or the run's failure) as one outcome; the first failure wins.
ReadOutcome fold_phase1(const Result<std::string, std::string>& accounts, const Result<std::string, std::string>& combos);
/// The (id, identity) pairs of the plain listing; nothing when no line has one.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_identity_cells(std::string_view listing);
/// Phase two's listing as one outcome.
ReadOutcome fold_phase2(const Result<std::string, std::string>& listing);

/// Lands one read result on the view.
void apply_read(ConnectionsView& v, ReadOutcome outcome);
/// The identity column of an account: "…" while pending, "?" when unknown.
std::string identity_cell(const ConnectionsView& v, const Account& a);

/// 1 to 64 bytes of a-z, 0-9 and "-", starting with a letter.
bool valid_account_id(std::string_view id);

}  // namespace jiv::connections_view
