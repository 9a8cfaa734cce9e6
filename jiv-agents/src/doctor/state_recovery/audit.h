#pragma once
// The recovery audit: every live store of a state root compared, table by
// owning table, with the copies the state-root migration parked under
// backups/state-root-migration, and the rows the live stores lack collected
// under one packet digest an approval can name. The audit only reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/json_text/json_text.h"
#include "base/result/result.h"
#include "doctor/state_recovery/recovery.h"

namespace jiv::event_cli::recovery {

/// One row of a source store the live store lacks.
struct MissingRow {
  std::string family, table;
  std::vector<std::string> columns;
  std::vector<SqlValue> values;  ///< in column order
  std::string identity_hash;     ///< signature of the key values, in key order
  std::string source;            ///< the source store that first showed it
};

/// What one audit found.
struct Audit {
  std::string root;  ///< the canonical state root
  std::string mode = "dry-run";
  std::uint64_t state_mutations = 0;
  json_text::Json records = json_text::Json::array();  ///< one comparison record per comparison made
  std::map<std::string, std::uint64_t> missing_by_family;
  json_text::Json missing_identities = json_text::Json::array();
  std::string binary_sha256;
  std::vector<std::string> errors;
  std::string packet_digest;
  bool zero_missing = false;
  std::map<std::string, MissingRow> missing;  ///< by row key "{family}/{table}/{identity hash}"
};

/// The audit of the state root `root`; `executable` is the running program,
/// whose digest the packet binds. Fails as a whole only for the root, the
/// backup directory, the executable, a live store failing its integrity check,
/// a path that is no UTF-8, or a record the JSON writer refuses.
Result<Audit, std::string> audit(const std::filesystem::path& root, const std::filesystem::path& executable);

/// The record as JSON: its first ten fields, in order.
json_text::Json audit_json(const Audit& a);

/// The packet digest of the root, records, missing rows, errors and executable
/// digest; the JSON writer's refusal otherwise.
Result<std::string, std::string> packet_digest(const Audit& a);

/// Compact JSON text with only the escapes the packet digest allows ("/" and
/// non-ASCII raw, controls as \b \t \n \f \r or \u00xx); the writer's refusal
/// for text that is no UTF-8.
Result<std::string, std::string> digest_text(const json_text::Json& v);

/// The path as text, or "path contains invalid UTF-8 characters".
Result<std::string, std::string> utf8_path(const std::filesystem::path& p);

}  // namespace jiv::event_cli::recovery
