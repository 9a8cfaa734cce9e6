#pragma once
// The process-wide state of the price book.

#include <filesystem>
#include <memory>
#include <mutex>

#include "session/model_price/model_price.h"

namespace jiv::model_price::internal {

/// The last catalog parsed, with the path and modification time it was read
/// at: the catalog can be large, and a status line asks for prices often, so it
/// is parsed once per change of the file. Guarded by `mutex`; the book itself is
/// shared read-only, so a caller may keep one the slot has since replaced.
struct Slot {
  std::mutex mutex;
  std::filesystem::path path;
  std::filesystem::file_time_type mtime{};
  std::shared_ptr<const PriceBook> book;
};

Slot& slot();

}  // namespace jiv::model_price::internal
