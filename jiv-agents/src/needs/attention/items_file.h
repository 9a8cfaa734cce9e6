#pragma once
// The attention arm's `items.json`: the daemon rewrites it on every pass of its
// attention arm, so its `as_of` says whether the arm is beating and its
// `questions_dir` names the question pages that pass read.

#include <filesystem>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::attention_arm {

/// The file's name in the attention directory.
inline constexpr const char* kItemsFile = "items.json";

/// Why the file gave no document: it could not be read, or it is not JSON.
struct ItemsFileError {
  enum class Kind { unreadable, not_json } kind;
  std::string text;
};

/// The document of `items.json` in `attention_dir`, whatever its shape.
Result<json_text::Json, ItemsFileError> read_items_file(const std::filesystem::path& attention_dir);

}  // namespace jiv::attention_arm
