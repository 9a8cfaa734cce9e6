#pragma once
// The one-line text entry of the settings panels: raw terminal input becomes
// edits of one line with a character cursor, Enter and Esc become events for
// the owner, which decides what a submitted text means.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mux/input/prompt_edit.h"
#include "mux/view/popup.h"

namespace jiv::client::input_field {

struct FieldEvent {
  enum class Kind : uint8_t { Submit, Cancel } kind = Kind::Cancel;
  std::string text;  ///< Submit: the text without leading and trailing white space
  bool operator==(const FieldEvent&) const = default;
};

struct InputField {
  std::string text;                  ///< never holds a line feed or carriage return
  agent_launcher::LauncherEsc carry;  ///< the unfinished bytes of the last read
  std::string hint;                  ///< shown while the text is empty
  size_t cursor = 0;                 ///< in characters
  size_t max_chars = 0;

  InputField(std::string hint_text, size_t max) : hint(std::move(hint_text)), max_chars(max) {}

  /// The events of one batch, in key order; an empty batch is the flush that
  /// turns a pending lone ESC into Cancel. Every key of the batch is applied.
  std::vector<FieldEvent> feed(std::string_view bytes);
  /// Inserts at the cursor until the field holds `max_chars` characters.
  void insert(std::string_view utf8);
  /// The field as one popup row: cursor, label, text and hint.
  popup::PopupRow row(std::string_view label) const;
};

}  // namespace jiv::client::input_field
