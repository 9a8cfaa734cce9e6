#pragma once
// The populations the honesty sweep audits, as rows: one per harness of the
// embedded capability table, one per lead manifest of the current repository,
// or one per element of a rows document. Each field holds the canonical JSON
// text of its value, so two rows agree on a field exactly when the texts match.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::honesty_sweep {

/// One row: its name and its fields' canonical texts, ordered by field name.
struct Row {
  std::string id;
  std::map<std::string, std::string> fields;
  bool operator==(const Row&) const = default;
};

/// Adds `value`'s fields under `prefix` to `out`: an object's members under
/// "{prefix}.{key}" (the key alone for an empty prefix), any other value (arrays
/// included) as one field of its canonical text; an empty object adds nothing.
void flatten(const std::string& prefix, const json_text::Json& value, std::map<std::string, std::string>& out);

/// One row per harness of the embedded capability table, sorted by name; or why not.
Result<std::vector<Row>, std::string> table_to_rows();

/// One row per lead manifest ("leads/*.md" of the current repository's space),
/// its frontmatter fields unflattened, in path order; or why not.
Result<std::vector<Row>, std::string> read_lead_rows();

/// The rows of a JSON rows document at `path` ("-" for standard input): the
/// document itself when it is an array, else the array under `key`; or why not.
Result<std::vector<Row>, std::string> read_rows_document(const std::string& path,
                                                         const std::optional<std::string>& key);

}  // namespace jiv::honesty_sweep
