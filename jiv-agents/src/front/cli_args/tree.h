#pragma once
// A command tree declared as data, and the parser that reads an argument list
// against it. Words are kept byte for byte; a word is compared only as exact
// UTF-8 text, so a word that is not UTF-8 matches no name.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace jiv::front::cli_args {

/// A named option: a switch when `value_name` is empty.
struct Opt {
  std::string name;  ///< the long spelling without "--"
  char short_name = 0;
  std::string value_name;
  std::string help;
  bool hidden = false;
  bool required = false;
  std::vector<std::string> aliases;  ///< hidden long spellings
  std::vector<std::string> choices;  ///< the values allowed, when listed
  bool unsigned_value = false;       ///< the value must be a non-negative 64-bit integer
  std::optional<std::string> default_value;
  std::string conflicts;  ///< the long name of an option that may not be given with this one
};

/// A switch.
inline Opt switch_opt(std::string name, std::string help, char short_name = 0) {
  Opt o;
  o.name = std::move(name);
  o.help = std::move(help);
  o.short_name = short_name;
  return o;
}

/// An option that takes a value.
inline Opt value_opt(std::string name, std::string value_name, std::string help, char short_name = 0) {
  Opt o = switch_opt(std::move(name), std::move(help), short_name);
  o.value_name = std::move(value_name);
  return o;
}

/// The option, left out of help listings.
inline Opt hidden_opt(Opt o) {
  o.hidden = true;
  return o;
}

/// A positional value; a `tail` takes every later word, hyphens included, byte for byte.
struct Pos {
  std::string name;
  std::string value_name;
  std::string help;
  bool required = false;
  bool tail = false;
};

/// One command of the tree.
struct Node {
  std::string name;
  std::string about;
  bool hidden = false;
  std::vector<Opt> opts;
  std::vector<Pos> pos;
  std::vector<Node> subs;
  bool sub_required = false;  ///< a bare group is refused with its help
  bool external = false;      ///< any other word opens the external arm with every later word
  std::string after_help;

  const Node* sub(std::string_view word) const;
};

/// What a successful parse filled, for one node of the path.
struct Level {
  const Node* node = nullptr;
  std::map<std::string, std::vector<std::string>> values;  ///< option name -> values ("" for a switch)
  std::map<std::string, std::vector<std::string>> positional;
  std::optional<std::vector<std::string>> external;  ///< the external arm's words
};

/// The path of levels from the root to the deepest command reached.
struct Parsed {
  std::vector<Level> levels;

  const Level& leaf() const { return levels.back(); }
  /// The option's first value at `level`, none when absent.
  std::optional<std::string> value(std::size_t level, const std::string& name) const;
  bool flag(std::size_t level, const std::string& name) const;
};

/// A refusal: the parser's rendered message ("error: ..." and more lines), or a
/// help text when the words asked for help or named a group without its verb.
struct Failure {
  std::string rendered;
  bool help_request = false;  ///< the help subcommand was asked for
  std::vector<std::string> path;  ///< the command names reached, root first
};

/// Parses `words` (no program name in front) against `root`.
struct ParseOutcome {
  std::optional<Parsed> parsed;
  std::optional<Failure> failure;
};
ParseOutcome parse(const Node& root, std::span<const std::string> words);

/// The plain-text help of `node`, whose command path (root first) is `path`.
std::string render_help(const Node& node, const std::vector<std::string>& path);

}  // namespace jiv::front::cli_args
