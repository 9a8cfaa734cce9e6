#pragma once
// What grok really loads of the system's plugin, asked of grok itself, the
// atomic swap of the link in grok's plugin directory, and their receipts.

#include <filesystem>
#include <string>

#include "base/result/result.h"

namespace jiv::plugin_install {

/// The bound of the `grok inspect --json` run, in seconds.
inline constexpr uint64_t kGrokInspectBoundSecs = 30;

struct GrokReachability {
  enum class Kind { Reachable, Untrusted, Absent, Unknown };
  Kind kind = Kind::Unknown;
  std::string text;  ///< the plugin path as grok reported it, or the detail of unknown
};

/// Reachable when an enabled jiv plugin with hooks is loaded from grok's own
/// `plugins` or `installed-plugins`; untrusted when only from elsewhere.
GrokReachability grok_reachability();

std::string grok_receipt_for(const GrokReachability& r);

/// The receipt of a fresh reachability.
std::string grok_status_receipt();

/// Points `link` at `target` in one rename, through a temporary link in `plugin_dir`.
Result<void, std::string> swap_grok_symlink(const std::filesystem::path& plugin_dir, const std::filesystem::path& link,
                                            const std::filesystem::path& target);

}  // namespace jiv::plugin_install
