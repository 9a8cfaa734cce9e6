#pragma once
// Agent names. A dispatched worker's name says who dispatched it (a source
// code), for what (a verb code), on which backlog node, with a short slug and
// model tag. The codes come from one embedded YAML table, naming-codes.yaml,
// decoded once per process; every producer and reader of names uses it.

#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result/result.h"

namespace jiv::naming {

/// A refusal of the naming operations: its message and the exit status
/// `name-mint` exits with (3 for naming refusals, 2 for usage refusals).
struct NameError {
  std::string text;
  int status = 3;

  std::string message() const { return text; }
};

/// One dispatch path with its codes.
struct ProvenanceRow {
  std::string site;
  std::string source;
  std::string verb;
  bool operator==(const ProvenanceRow&) const = default;
};

/// The naming-codes document as read, tables in document order.
struct RawCodes {
  std::vector<std::string> sources;
  std::vector<std::string> verbs;
  std::vector<std::pair<std::string, std::string>> word_codes;
  std::vector<std::pair<std::string, std::string>> model_codes;
  std::vector<ProvenanceRow> provenance;
};

/// The codes a process keeps: sets and maps for lookups, plus the document's
/// own order of each table for printing.
struct Codes {
  std::set<std::string, std::less<>> sources;
  std::set<std::string, std::less<>> verbs;
  std::map<std::string, std::string, std::less<>> word_codes;
  std::map<std::string, std::string, std::less<>> model_codes;
  std::vector<ProvenanceRow> provenance;  ///< in document order
  RawCodes document;                      ///< the tables as the document lists them
};

/// Why a naming-codes document does not read.
struct CodesError {
  std::string text;

  std::string message() const { return text; }
};

/// Reads a naming-codes YAML text; the error is the reader's message
/// ("missing field `x`", "duplicate field `x`", a YAML syntax or type error).
Result<RawCodes, CodesError> read_raw_codes(std::string_view yaml);

/// The loaded form of a read document.
Codes codes_from(RawCodes raw);

/// The process-wide codes, decoded from the embedded document on first use.
const Codes& codes();

/// A dispatch name read back into its parts.
struct Parsed {
  std::string name;                   ///< the whole input
  std::optional<std::string> source;  ///< absent in the verb-only form
  std::string verb;                   ///< a verb code
  std::optional<std::string> node;    ///< the node id, with its prefix when it had one
  std::string tail;                   ///< what follows the node (possibly empty)
  bool operator==(const Parsed&) const = default;
};

using Opt = std::optional<std::string_view>;

/// Joins prefix, node part, qualifier, slug, model tag and discriminator into a name.
Result<std::string, NameError> agent_name(Opt prefix, Opt node, Opt slug, Opt qualifier, Opt discriminator, Opt model);

/// A dispatch name: prefix "{source}-{verb}" (or the verb alone); `verb` must be a verb code.
Result<std::string, NameError> dispatch_agent_name(Opt source, std::string_view verb, Opt node, Opt slug, Opt qualifier,
                                                   Opt discriminator, Opt model);

/// The parts of a dispatch name, or nothing when it is not one.
std::optional<Parsed> parse_dispatch_agent_name(Opt name);

/// The verb code of a work-verb word or slash/skill token; absent or blank gives "t".
Result<std::string, NameError> verb_code_for(Opt verb);

/// The short model tag of a model string; nothing for an absent or blank model.
std::optional<std::string> model_code_for(Opt model);

/// The free text reduced to [a-z0-9] words joined by single "-", at most `max` characters.
std::string slug_component(Opt text, size_t max);

/// The full slug cut to `max` characters at a word boundary.
std::string cut_slug(Opt text, size_t max);

/// The work-verb words, in ascending byte order.
std::vector<std::string> word_code_words();

/// True when `word`, exactly as passed, is a work-verb word.
bool is_word_code_verb(std::string_view word);

/// The problems the provenance audit finds, in report order (empty: all coded).
std::vector<std::string> audit_provenance(const Codes& c);

// ---------------------------------------------------------------------------
// The naming verbs

/// The name `name-mint` prints: legacy prefix form, or the --source/--verb form.
Result<std::string, NameError> bridge_name(Opt prefix, Opt node, Opt slug, Opt qualifier, Opt discriminator, Opt source,
                                           Opt verb, Opt model);

/// The value of one flag: the argument after its first exact occurrence, else
/// the text after "{flag}=" in the first argument of that form.
std::optional<std::string> value_of(std::span<const std::string> args, std::string_view flag);

/// `name-mint [prefix] <node-id> [--slug --qualifier --discriminator --source --verb --model]`.
int run_name_mint(std::span<const std::string> args);

/// `name-codes [--check]`: the codes as one JSON line, or the provenance audit.
int run_name_codes(std::span<const std::string> args);

/// `name-parse`: one JSON line per standard-input line with its parse.
int run_name_parse(std::span<const std::string> args);

/// The verbs over explicit streams (and, for `name-codes`, explicit codes).
int name_mint(std::span<const std::string> args, std::ostream& out, std::ostream& err);
int name_codes(const Codes& c, bool check, std::ostream& out, std::ostream& err);
int name_parse(std::istream& in, std::ostream& out);

}  // namespace jiv::naming
