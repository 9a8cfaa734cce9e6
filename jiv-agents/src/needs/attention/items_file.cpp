#include "needs/attention/items_file.h"

#include "os/safe_read/safe_read.h"

namespace jiv::attention_arm {

Result<json_text::Json, ItemsFileError> read_items_file(const std::filesystem::path& attention_dir) {
  return read_items_file(attention_dir, safe_read::kStateDocCap);
}

Result<json_text::Json, ItemsFileError> read_items_file(const std::filesystem::path& attention_dir, std::size_t cap) {
  auto text = safe_read::read_regular(attention_dir / kItemsFile, cap);
  if (!text) return Err(ItemsFileError{ItemsFileError::Kind::unreadable, text.error().reason});
  std::string error;
  auto doc = json_text::parse(*text, &error);
  if (!doc) return Err(ItemsFileError{ItemsFileError::Kind::not_json, std::move(error)});
  return std::move(*doc);
}

}  // namespace jiv::attention_arm
