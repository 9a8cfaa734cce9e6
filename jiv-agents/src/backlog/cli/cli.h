#pragma once
// The one door of every `backlog` verb of jiv-agents. A grouped spelling
// (`board open`) and a flat legacy word (`view`) reduce to one verb word; the
// verbs this build serves natively run here, and every other word, retired and
// unknown ones included, is handed to the front end, which owns their messages.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::backlog::cli {

/// Routes the words after "backlog" and gives the exit code; a forwarded verb
/// does not return when the exec succeeds.
int run(const std::vector<std::string>& args);

/// Whether the words after `get` belong to the graph store's engine reader
/// (true) or to the node reader (false).
bool is_engine_get(std::span<const std::string> args);

/// The router's help, ending with an empty line.
std::string help_text();

/// Where the router sends a command line, before anything runs.
struct Route {
  enum class Kind {
    help,           ///< the router's help
    forward_whole,  ///< a leading flag with no verb to move it behind: every word to the front end as given
    verb,           ///< `verb` with `rest`
  };
  Kind kind = Kind::verb;
  std::string verb;
  std::vector<std::string> rest;
  bool operator==(const Route&) const = default;
};

/// The routing steps up to the verb word: help, the leading-flag reorder, the
/// group and action, the legacy word, any other word.
Route route(const std::vector<std::string>& args);

/// How a verb word is served in this build, given its remaining words.
struct Service {
  enum class Kind {
    refused,    ///< the graph-backend gate refuses it
    native,     ///< run here by `handler`
    not_built,  ///< native, but its handler is not built into this jiv-agents yet; `handler` names what it needs
    forward,    ///< handed to the front end
  };
  Kind kind = Kind::forward;
  std::string_view handler;
  bool operator==(const Service&) const = default;
};

/// The gate, then the native table, for one routed verb.
Service service_of(std::string_view verb, const std::vector<std::string>& rest);

}  // namespace jiv::backlog::cli
