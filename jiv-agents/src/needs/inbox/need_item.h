#pragma once
// One thing that waits on the operator, and one source the items view tried to
// read, in the key order every printed and embedded form keeps.

#include <optional>
#include <string>

#include "base/json_text/json_text.h"

namespace jiv::needs {

struct NeedItem {
  std::string kind;
  std::string session_id;  ///< a session id, a question id, or "claims" / "carveouts"
  std::optional<std::string> node;
  std::optional<std::string> name;
  std::optional<std::string> title;
  std::string ts;  ///< RFC 3339 text; empty when no time is known
  std::string evidence;
  bool live = false;

  /// All eight keys in declaration order, null for an absent optional.
  json_text::Json to_json() const;
};

struct SourceRead {
  std::string store;
  bool readable = true;  ///< also true when the source does not exist
  std::optional<std::string> error;

  /// `store`, `readable`, then `error` only when present.
  json_text::Json to_json() const;
};

}  // namespace jiv::needs
