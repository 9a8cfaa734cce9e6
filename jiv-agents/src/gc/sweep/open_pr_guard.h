#pragma once
// Whether the graph binds a session to a node's unmerged primary pull request,
// checked live when the caller allows it, and the sweep's report row of a
// session kept for an open PR.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text/json_text.h"

namespace jiv::gc_sweep {

struct GraphRead;

/// One session kept for an open PR in the sweep's report.
struct OpenPrRow {
  std::string id;
  std::string session_id;
  std::string harness;
  std::string node;
  std::optional<std::uint64_t> pr;
  std::string cwd;
  std::optional<std::int64_t> transcript_age_s;
  bool live = false;
  bool busy = false;
};

/// The row as a JSON object, keys in report order.
json_text::Json open_pr_row_json(const OpenPrRow& row);

}  // namespace jiv::gc_sweep

namespace jiv::gc_open_pr_guard {

/// A live reading of a PR.
enum class LiveAnswer { open, not_open, unread };

/// (PR number, the row's directory) to a live answer.
using LiveReader = std::function<LiveAnswer(std::int64_t pr, const std::filesystem::path& dir)>;

struct OpenPrVerdict {
  enum class Kind {
    Open,     ///< no live reading taken, or it said open
    NotOpen,  ///< the live reading says the PR is no longer open, the graph still unmerged
    Unread,   ///< a live reading was asked for and none could be had
  } kind = Kind::Open;
  std::int64_t pr = 0;
  std::string node;
};

/// Whether `session_id` executed `node` (open or closed) while the node's primary
/// PR is not recorded merged; with `live`, what `reader` (empty for none) says of it.
std::optional<OpenPrVerdict> open_pr_verdict(const gc_sweep::GraphRead& view, std::string_view session_id,
                                             std::string_view node, const std::filesystem::path& cwd, bool live,
                                             const LiveReader& reader);

/// The node's primary PR number while the graph does not record it merged.
std::optional<std::int64_t> recorded_open_pr(const gc_sweep::GraphRead& view, std::string_view node);

}  // namespace jiv::gc_open_pr_guard
