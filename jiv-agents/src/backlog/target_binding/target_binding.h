#pragma once
// Which node a target run binds to. The one rule it guards: a node whose own PR
// already shipped never gets a second PR from a fresh run. Every path, refusals
// included, ends in a receipt; the caller reads its verdict.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text/json_text.h"

namespace jiv::backlog::target_binding {

using json_text::Json;

/// What the caller asks.
struct Request {
  std::string input;                     ///< the run's task text
  std::optional<std::string> node;       ///< the node the caller named
  std::optional<std::string> plan_path;  ///< the plan the run means to work from
  bool start_phase = false;              ///< phase "start" (else "init")
  bool allow_in_review = false;
};

/// The answer.
struct Receipt {
  std::string verdict, reason;
  std::optional<std::string> source_node, effective_node;
  std::optional<std::int64_t> pr;
  std::optional<std::string> scope;
  bool reused = false;
  std::optional<std::string> effective_plan;
  std::string message;
  std::optional<std::string> next;

  /// The ten keys in their fixed order.
  Json to_json() const;
};

/// A PR as the binding needs it: its upper-case state and its head branch.
struct PrFact {
  std::string state, head;
};

/// The verb on the words after `target-binding`; the exit status.
int run(const std::vector<std::string>& words);

/// The whole decision for a request made in `dir`.
Receipt prepare(const Request& request, const std::filesystem::path& dir);

/// A receipt with both nodes set to `node` and nothing else said.
Receipt receipt(std::string_view verdict, std::string_view reason, const std::optional<std::string>& node);

/// What the input says beyond run options and the node's own name; none when nothing.
std::optional<std::string> scope_of(std::string_view input, std::string_view node_id, const std::vector<Json>& rows);

/// The branch of a linked worktree at `dir`; none for the main checkout, a detached head or a failed git.
std::optional<std::string> linked_branch(const std::filesystem::path& dir);

/// The PR's state and head, read from GitHub; none when anything fails.
std::optional<PrFact> read_pr(const std::filesystem::path& dir, std::int64_t number,
                              const std::optional<std::string>& url);

/// The PR is open and `branch` is its head.
bool adoption_proven(const std::optional<PrFact>& fact, std::string_view branch);

/// Whether an existing child's details, white space folded, are this scope.
bool is_follow_up_of(std::string_view scope, std::string_view details);

/// The first `n` characters of UTF-8 text, cut on a character boundary.
std::string first_chars(std::string_view text, std::size_t n);

}  // namespace jiv::backlog::target_binding
