#pragma once
// What the registry store remembers about one stored row text between
// transactions of this process. Everything here is a pure function of the text
// (and, for the written form, of the row it was computed from), so a row whose
// stored text did not change since the last read is neither parsed, decoded nor
// encoded again. Registry writes run many times a minute on registries of
// thousands of rows, and nearly every write changes one row.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "registry/state/registry_entry.h"

namespace jiv::registry_store {

/// The remembered work of one stored payload text. `value` and `redump` are set
/// when the entry is made and never change; the lazily filled members are read
/// and written only under `row_memo_lock()`.
struct RowMemo {
  json_text::Json value;  ///< the parsed payload
  std::string redump;     ///< compact text of `value`, as a document read writes it back

  bool decode_tried = false;
  std::optional<state::RegistryEntry> decoded;  ///< decode of `value` when it decodes

  /// The last row encoded in this row's place, with the payload and identity
  /// key the store writes for it.
  std::optional<state::RegistryEntry> written_from;
  std::string written;
  std::string identity;
  std::string jiv_taken;  ///< the handle a jiv identity reserves (empty for a session identity)
};

/// One row as read from the table, in stored order.
struct StoredRow {
  std::string identity;
  int64_t ordinal = 0;
  std::string payload;
  std::shared_ptr<RowMemo> memo;
};

/// Guards the lazily filled members of every RowMemo.
std::mutex& row_memo_lock();

/// Strict row equality for reusing a written form: the rows' fields are equal
/// and every JSON value they carry is equal down to number kinds and member order.
bool same_row(const state::RegistryEntry& a, const state::RegistryEntry& b);

}  // namespace jiv::registry_store
