#pragma once
// The live cap in force: the configured ceiling, lowered by what the daemon's
// capacity feed learned of this machine and kept in its per-host state file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::capacity {

/// One usage window of a subscription account.
struct WindowRow {
  std::string window;  ///< "5h" or "weekly"
  std::uint64_t used_tokens = 0;
  std::int64_t reset_epoch = 0;

  bool operator==(const WindowRow&) const = default;
};

/// One configured provider account's usage.
struct AccountRow {
  std::string account;
  std::string provider;
  std::string billing;  ///< "subscription" or "metered"
  bool show = true;
  std::vector<WindowRow> windows;
  std::optional<std::uint64_t> limit_tokens;
  std::optional<double> spend_usd;  ///< metered accounts only

  bool operator==(const AccountRow&) const = default;
};

/// The memory reading of the sample the state was fed last.
struct MemoryFigure {
  double used_fraction = 0;
  double total_gb = 0;
  double compressor_occupied_gb = 0;
  double compressor_stored_gb = 0;

  bool operator==(const MemoryFigure&) const = default;
};

/// What the capacity feed concluded about this machine; members in the order
/// of the state file's keys.
struct CapacityState {
  std::uint32_t ceiling = 0;
  std::uint32_t effective = 0;  ///< the learned cap; 0 means none
  std::optional<std::string> reason;
  std::optional<std::int64_t> since;  ///< Unix seconds `reason` was set at
  std::optional<std::uint32_t> slots_learned;
  std::optional<std::int64_t> over_since;
  std::optional<std::int64_t> calm_since;
  std::optional<MemoryFigure> memory;
  std::vector<AccountRow> accounts;
  std::optional<std::uint64_t> workers_live;
  std::int64_t updated_epoch = 0;

  bool operator==(const CapacityState&) const = default;
};

/// The state as its file holds it: one compact object, keys in member order,
/// absent optionals left out.
std::string encode_state(const CapacityState& state);
/// The state from its file's text: an object (unknown keys ignored, a repeated
/// key refused) or an array of the members in order, nothing after it but
/// white space; `ceiling`, `effective` and `updated_epoch` are required.
std::optional<CapacityState> decode_state(std::string_view text);

/// `capacity/{host key}.json` under `root`: the machine id, else the host
/// name, else "unknown-host".
std::filesystem::path state_path(const std::filesystem::path& root);
/// This host's state, or none when the file is missing, torn, oversized or malformed.
std::optional<CapacityState> read_state(const std::filesystem::path& root);

/// The cap the gate counts against.
struct Effective {
  std::uint32_t max_live = 1;  ///< live agents allowed now
  std::uint32_t ceiling = 1;   ///< the configured ceiling, at least 1
  bool binding = false;        ///< the learned cap is the one in force
  std::optional<std::string> reason;
  std::optional<std::int64_t> since;

  /// The cap as one clause for refusals and probe answers; `since` in local "%H:%M".
  std::string clause() const;
};

/// The cap in force for the configured `ceiling` (0 counts as 1) and the state under `root`.
Effective effective(const std::filesystem::path& root, std::uint32_t ceiling);

}  // namespace jiv::capacity
