/*
 * Answers a piped JSON request through the first door whose key it holds, and otherwise runs the
 * graph read. Stdin is read only when no word names a node and it is not a terminal. Input that
 * cannot be parsed, or that gets no answer, falls through to the graph read with the words
 * unchanged.
 */
#include "cli/entry/graph_get_route.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>

#include "graph/api/graph_get.h"
#include "merge/provenance/merge_provenance.h"
#include "os/safe_read/safe_read.h"
#include "pr_watch/draft_ready/draft_ready.h"
#include "tracker/door/door.h"

namespace jiv::graph_get_route {
namespace {

bool names_a_node(std::span<const std::string> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The word after --graph is its value, not a node id: "--graph g.json" alone names no node.
    if (words[i] == "--graph") {
      ++i;
      continue;
    }
    if (words[i].empty() || words[i][0] != '-') return true;
  }
  return false;
}

}  // namespace

int run(std::span<const std::string> words) {
  if (!names_a_node(words) && !::isatty(STDIN_FILENO)) {
    if (auto text = safe_read::read_request("cannot read stdin")) {
      // With exceptions off, bad JSON gives a discarded value, which is not an object and so
      // reaches no door.
      auto request = nlohmann::ordered_json::parse(*text, nullptr, false);
      // The tracker's door takes a request first; a request no door knows is dropped.
      if (request.is_object()) {
        std::optional<nlohmann::ordered_json> answer;
        if (request.contains("tracker")) answer = tracker::run_door(request);
        else if (request.contains("pr_draft_ready")) answer = pr_draft_ready::run_door(request);
        else if (request.contains("merge_provenance")) answer = merge_provenance::run_hook_door(request);
        if (answer) {
          const std::string line =
              answer->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
          std::fwrite(line.data(), 1, line.size(), stdout);
          std::fflush(stdout);
          return 0;
        }
      }
    }
  }
  return graph_get::run_graph_get(words);
}

}  // namespace jiv::graph_get_route
