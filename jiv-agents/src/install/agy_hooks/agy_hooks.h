#pragma once
// The agy hooks file as the system keeps it: its handlers live in the `jivane`
// namespace, one list per hook event, each handler's command the display text
// of a script path. Everything else in the file is kept in place and order.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json_text/json_text.h"
#include "base/result/result.h"

namespace jiv::agy_hooks {

using Json = json_text::Json;

/// What reading the hooks file gave.
struct HooksRoot {
  enum class Kind { Absent, NotObject, Malformed, Object };
  Kind kind = Kind::Absent;
  Json root;            ///< the root object (Object)
  std::string error;    ///< the reader's error text (Malformed)
  int64_t line = 0;     ///< where the parse failed (Malformed; 0 for a read failure)
  int64_t column = 0;
};

HooksRoot read_root(const std::filesystem::path& path);

/// True when `list` is an array with an element whose "command" is exactly the path's display text.
bool has_handler(const Json* list, const std::filesystem::path& script);

/// True when the handler runs another file of the same name as `script`.
bool other_copy_of(const Json& handler, const std::filesystem::path& script);

/// True when the handler's absolute command names nothing on disk (nor does its first word).
bool is_dead(const Json& handler);

/// "agy-session-report.sh" beside the stop adapter, when it is a regular file there.
std::optional<std::filesystem::path> report_script(const std::filesystem::path& adapter);

/// Removes the matching handlers of one event list (flat elements, or the inner
/// handlers of nested ones, an emptied nested element with them); the count removed.
size_t remove_handlers(Json& list, const std::function<bool(const Json&)>& matches);

/// The handlers of one event list, nested ones flattened, in list order.
std::vector<Json> handlers(const Json& list);

struct InstallReceipt {
  std::string status = "installed";
  std::string note;
  std::string hooks_file;
  bool enabled = true;

  std::string to_json() const;
};

/// Points the namespace's Stop at `adapter`, adds the given scripts' handlers,
/// prunes dead and superseded ones and rewrites the file through a rename.
Result<InstallReceipt, std::string> install(const std::filesystem::path& hooks_file, const std::filesystem::path& adapter,
                                            const std::optional<std::filesystem::path>& team = std::nullopt,
                                            const std::optional<std::filesystem::path>& guard = std::nullopt);

struct HookStatus {
  std::string file = "absent";
  std::optional<std::string> file_error;
  std::optional<int64_t> file_line;
  std::optional<int64_t> file_column;
  std::string jivane = "absent";
  bool enabled = true;
  std::string stop = "unverifiable";
  std::string team = "not_shipped";
  std::string guard = "not_shipped";
  int64_t dead = 0;
  int64_t superseded = 0;
  std::string loaded = "unverified";
  std::string runtime = "unverified";
  bool installed = false;

  std::string summary() const;
  std::string to_json() const;
};

/// How the system's handlers stand in the file; reads only, never fails.
HookStatus status(const std::filesystem::path& hooks_file, const std::optional<std::filesystem::path>& adapter,
                  const std::optional<std::filesystem::path>& team, const std::optional<std::filesystem::path>& guard);

}  // namespace jiv::agy_hooks
