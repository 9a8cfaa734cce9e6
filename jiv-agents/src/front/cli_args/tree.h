#pragma once
// A command tree declared as data, and the parser that reads an argument list
// against it. Words are kept byte for byte; a word is compared only as exact
// UTF-8 text, so a word that is not UTF-8 matches no name.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jiv::front::cli_args {

// The tree is constant data: every node, option and text is fixed when the
// program is linked, so a command line is read against it with nothing built
// first (building it took most of what the program did before it routed).

/// A named option: a switch when `value_name` is empty.
struct Opt {
  std::string_view name = {};  ///< the long spelling without "--"
  char short_name = 0;
  std::string_view value_name = {};
  std::string_view help = {};
  bool hidden = false;
  bool required = false;
  std::span<const std::string_view> aliases = {};  ///< hidden long spellings
  std::span<const std::string_view> choices = {};  ///< the values allowed, when listed
  bool unsigned_value = false;                ///< the value must be a non-negative 64-bit integer
  std::optional<std::string_view> default_value = {};
  std::string_view conflicts = {};  ///< the long name of an option that may not be given with this one
};

/// A switch.
constexpr Opt switch_opt(std::string_view name, std::string_view help, char short_name = 0) {
  return Opt{.name = name, .short_name = short_name, .help = help};
}

/// An option that takes a value.
constexpr Opt value_opt(std::string_view name, std::string_view value_name, std::string_view help,
                        char short_name = 0) {
  return Opt{.name = name, .short_name = short_name, .value_name = value_name, .help = help};
}

/// The option, left out of help listings.
constexpr Opt hidden_opt(Opt o) {
  o.hidden = true;
  return o;
}

/// A positional value; a `tail` takes every later word, hyphens included, byte for byte.
struct Pos {
  std::string_view name = {};
  std::string_view value_name = {};
  std::string_view help = {};
  bool required = false;
  bool tail = false;
};

/// One command of the tree. Its name and about text are C strings: callers build
/// argument lists of std::string from them as they stand.
struct Node {
  const char* name = "";
  const char* about = "";
  bool hidden = false;
  std::span<const Opt> opts = {};
  std::span<const Pos> pos = {};
  std::span<const Node> subs = {};
  bool sub_required = false;  ///< a bare group is refused with its help
  bool external = false;      ///< any other word opens the external arm with every later word
  std::string_view after_help = {};

  const Node* sub(std::string_view word) const;
};

/// What a successful parse filled, for one node of the path.
struct Level {
  const Node* node = nullptr;
  std::map<std::string, std::vector<std::string>, std::less<>> values;  ///< option name -> values ("" for a switch)
  std::map<std::string, std::vector<std::string>, std::less<>> positional;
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
