#pragma once
// The write a published page goes through: a reader (the web board) sees the
// old page or the new one, never a partial one.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result/result.h"

namespace jiv::rundown {

/// Writes `bytes` to `path`: its parent created, a sibling whose extension is
/// "tmp.{pid}" written, narrowed to 0600 and renamed over `path`. The error
/// names the step and the path: "cannot create {}: {}", "cannot write {}: {}",
/// "cannot chmod {}: {}" or "cannot publish {}: {}".
Result<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace jiv::rundown
