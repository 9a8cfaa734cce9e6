/*
 * Reads the items document under a size cap and parses it, keeping a failed read apart from text
 * that is not JSON, each with its own reason text.
 */
#include "needs/attention/items_file.h"

#include "os/safe_read/safe_read.h"

namespace jiv::attention_arm {

Result<json_text::Json, ItemsFileError> read_items_file(const std::filesystem::path& attention_dir) {
  auto text = safe_read::read_regular(attention_dir / kItemsFile, safe_read::kStateDocCap);
  if (!text) return Err(ItemsFileError{ItemsFileError::Kind::unreadable, text.error().reason});
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return Err(ItemsFileError{ItemsFileError::Kind::not_json, std::move(error)});
  return std::move(*doc);
}

}  // namespace jiv::attention_arm
