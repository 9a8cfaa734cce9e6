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
#include <string_view>

#include "base/json_text/json_text.h"
#include "registry/row/registry_entry.h"

namespace jiv::registry_store {

/// The stored form this build writes for one row, with the row it was computed from.
struct WrittenForm {
  state::RegistryEntry from;
  std::string payload;
  std::string identity;
  std::string jiv_taken;  ///< the handle a jiv identity reserves (empty for a session identity)
};

/// The remembered work of one stored payload text. `text`, `identity`, `value` are set when
/// the entry is made and never change; the lazily filled members are read and
/// written only under `state::internal::row_memo_lock()`. A settled write looks at the flags and
/// pointers of every row, so they sit together after the texts, and the rows
/// themselves (each several kilobytes) live apart.
struct RowMemo {
  std::string text;       ///< the payload text as stored
  std::string identity;   ///< the identity the text was stored under when first read
  json_text::Json value;  ///< the parsed payload
  std::string redump;     ///< compact text of `value` (empty until first asked for)

  bool decode_tried = false;
  /// Whether the written form `identity_checked` has `identity` (see below).
  bool identity_matches = false;

  /// The decoded row as a document read finishes it, for documents of a
  /// legacy schema level (`finished_as[1]`) and of a later one (`[0]`).
  struct Finished {
    /// Made once and never replaced: a finished row lives as long as its memo.
    std::shared_ptr<const state::RegistryEntry> row;
    std::optional<std::string> notice;  ///< what finishing printed, if anything
    /// Whether the row is settled: a write that leaves it alone changes
    /// nothing about it, so it is kept as stored without being copied,
    /// checked or encoded again (worked out once, by settle).
    std::optional<bool> settled;
  };
  Finished finished_as[2];

  /// The last row encoded in this row's place.
  std::shared_ptr<const WrittenForm> written;

  /// The written form whose identity was last compared with `identity`: a
  /// settled write looks at every row's written identity, and the answer only
  /// changes with the form.
  std::shared_ptr<const WrittenForm> identity_checked;

  std::unique_ptr<const state::RegistryEntry> decoded;  ///< decode of `value` when it decodes
};

/// One row as read from the table, in stored order.
struct StoredRow {
  int64_t ordinal = 0;
  std::shared_ptr<RowMemo> memo;
  /// The row's identity when it is not the one its text was first stored under.
  std::optional<std::string> own_identity;
  /// The stored identity key.
  const std::string& identity() const { return own_identity ? *own_identity : memo->identity; }
  /// The stored payload text.
  const std::string& payload() const { return memo->text; }
};

/// Fills `settled` of the memo's row finished for `legacy`, under
/// `state::internal::row_memo_lock()`: the row carries a jiv id, holds no exit stamp a live
/// status would clear, passes the single-row checks, finished without a
/// notice, and encodes to exactly its stored text. The encoding is kept as the
/// row's written form.
void settle(RowMemo& memo, bool legacy);

/// Strict row equality for reusing a written form: the rows' fields are equal
/// and every JSON value they carry is equal down to number kinds and member order.
bool same_row(const state::RegistryEntry& a, const state::RegistryEntry& b);

}  // namespace jiv::registry_store
