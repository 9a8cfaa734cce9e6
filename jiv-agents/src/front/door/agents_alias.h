#pragma once
// The `agents org` spellings of the org views, mapped to the front end's older
// verbs; the retired role verbs and `agents promote`, refused with their
// replacement; and the old spellings, let through with a notice.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace jiv::front::door {

namespace agents_alias {

struct Forward {
  std::vector<std::string> argv;
};
struct Help {
  std::string text;
};
struct Refuse {
  std::string text;
};
using AliasRoute = std::variant<Forward, Help, Refuse>;

/// The route of an alias, or none when the words are no alias. Prints the old-spelling notice itself.
std::optional<AliasRoute> classify(std::span<const std::string> args);

/// The route of the words after `agents org`.
AliasRoute org(std::span<const std::string> words);

/// `agents lead ledger` with the words, and `--out` with `out` unless the words name an output.
std::vector<std::string> rundown_argv(std::span<const std::string> words, const std::optional<std::string>& out);

/// The rundown page under the org views' state root; none when that root is not followed.
std::optional<std::string> rundown_out_arg();

/// "jiv agents {verb} is now {new}; ..." for an old spelling, else none.
std::optional<std::string> old_spelling_notice(const std::string& verb);

/// The replacement of a retired role verb, else none.
std::optional<std::string> retired_verb(const std::string& verb);

/// The help of `jiv agents org`, one line per row with its newline.
std::string org_help();

}  // namespace agents_alias

}  // namespace jiv::front::door
