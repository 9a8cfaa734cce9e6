#pragma once
// The PR watcher's status report: one JSON object (pure ASCII, Python's
// separators) or the text report with its standard-error warning.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pr_watch/status/status.h"

namespace jiv::pr_watch::render {

/// The value tree the JSON text is written from.
struct Jv {
  enum class Kind { text, flag, null, number, object };
  Kind kind = Kind::null;
  std::string value;  ///< the text, or a number's decimal text
  bool flag = false;
  std::vector<std::pair<std::string, Jv>> members;  ///< an object's, in order

  static Jv text(std::string s) { return Jv{Kind::text, std::move(s), false, {}}; }
  static Jv boolean(bool b) { return Jv{Kind::flag, {}, b, {}}; }
  static Jv nothing() { return Jv{}; }
  static Jv number(std::string digits) { return Jv{Kind::number, std::move(digits), false, {}}; }
  static Jv object(std::vector<std::pair<std::string, Jv>> m) { return Jv{Kind::object, {}, false, std::move(m)}; }
};

/// The JSON text of a value: ", " and ": " separators, every character outside
/// printable ASCII escaped (tab, line feed and return by their short escapes).
std::string python_json(const Jv& value);

/// One reading of the fleet watchdog's last sweep.
struct SweepStaleness {
  std::optional<std::int64_t> age_s;
  bool stale = true;
  std::optional<std::string> source, at;
};

/// Whether the fleet watchdog is armed for `cwd` (its three switches all on).
bool watchdog_armed(const std::filesystem::path& cwd);

/// The reading of `watchdog-sweep.json` under the watcher's state root.
SweepStaleness sweep_staleness(const std::filesystem::path& cwd, double now, double threshold);

/// The report as one JSON object on one line, without a line feed.
std::string build_json(const status::Verdict& verdict, const status::Marks& marks, const status::Inputs& inputs);

/// The text report: (standard output, standard error).
std::pair<std::string, std::string> render_text(const status::Inputs& inputs, const status::Marks& marks,
                                                const status::Verdict& verdict);

/// The parked PRs' block of the text report, every line ending in a line feed.
std::string parked_block(const std::filesystem::path& cwd);

/// The watched PRs of a state document whose last seen state is "OPEN".
std::uint64_t open_prs(const std::filesystem::path& state);

}  // namespace jiv::pr_watch::render
