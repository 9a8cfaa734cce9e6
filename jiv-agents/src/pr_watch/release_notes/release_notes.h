#pragma once
// Release notes: what landed in a source checkout since an installed revision,
// from the pull requests merged on HEAD's first-parent line.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::release_notes {

/// One line of the notes.
struct NoteLine {
  std::string text;
  std::optional<std::string> url;
  std::uint64_t pr = 0;
  bool operator==(const NoteLine&) const = default;

  /// {"pr", "url" (left out without one), "text"}.
  json_text::Json json() const;
};

/// `git -C source args…` bounded at 30 s: its output on a clean exit, else nothing.
std::optional<std::string> git(const std::filesystem::path& source, const std::vector<std::string>& args);

/// The PR number of a "Merge pull request #N …" subject.
std::optional<std::uint64_t> pr_of(std::string_view subject);

/// Whether line `i` goes into the group of `area`: its area matches and it is no highlight.
bool in_area_group(std::size_t i, std::string_view area, const std::vector<std::string>& areas,
                   const std::vector<std::size_t>& highlights);

/// Copies of the picked lines, in pick order.
std::vector<NoteLine> highlight_lines(const std::vector<NoteLine>& lines, const std::vector<std::size_t>& picked);

/// The notes object since `installed_rev` in `source`, or null.
json_text::Json build(std::string_view installed_rev, const std::filesystem::path& source);

/// The door: one JSON request on stdin, one answer on stdout; 0, or 2 for a bad payload.
int run_release_notes();

}  // namespace jiv::release_notes
