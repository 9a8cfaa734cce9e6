#pragma once
// Stuck work: `jiv` command-line processes that have run far longer than their
// time-out allows, and claims held for more than five minutes by a holder whose
// process is gone. The status readout, the lead check-in and the arm repair
// advice read the same findings.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::stuck_work {

/// One stuck item.
struct Finding {
  std::string id;      ///< "hung:{pid}@{since}" or "holder:{key}@{since}"
  std::string detail;  ///< the one line shown to people
  std::optional<std::string> repo_root;  ///< dead holders: the repository of a `.jiv/claims` directory
  std::optional<std::string> holder;     ///< dead holders only
  std::optional<std::string> key;        ///< dead holders only
  std::string kind;                      ///< "hung_verb" or "dead_holder"
};

/// The claims directories of a project: only that of JIV_CLAIMS_ROOT when it is
/// set and not empty; else the machine-wide one, then the project space's.
std::vector<std::filesystem::path> claims_dirs(const std::filesystem::path& project);

/// The reason a verb line of `args` that has run `elapsed` seconds is hung
/// ("over 3x --timeout {value}", "over 1800s"); none when it is not.
std::optional<std::string> hung_reason(std::string_view args, uint64_t elapsed);

/// The hung verbs of a `ps -axo pid=,etime=,args=` listing at `now` (seconds
/// since the epoch; none when the clock is before it).
std::vector<Finding> hung_verbs(std::string_view listing, std::optional<uint64_t> now);

/// The claims of `dirs` held over 300 s whose holder process is absent; the
/// first directory that cannot be read fails the whole scan.
Result<std::vector<Finding>, std::string> dead_holders(const std::vector<std::filesystem::path>& dirs);

/// The hung verbs (from `ps`, bounded at 10 s), then the dead holders of the
/// project's claims directories.
Result<std::vector<Finding>, std::string> collect(const std::filesystem::path& project);

/// {"hung_verbs": [...], "dead_holders": [...]} of the details, or {"error": text}.
json_text::Json status_value(const std::filesystem::path& project);

/// The human lines of a status value: none when nothing is stuck.
std::vector<std::string> render_lines(const json_text::Json& value);

/// "45s", "12m", "2h", "2h5m".
std::string fmt_age(uint64_t seconds);

}  // namespace jiv::stuck_work
