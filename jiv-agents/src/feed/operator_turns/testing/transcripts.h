#pragma once
// Transcript rows as the harnesses write them, for the capture's tests.

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace jiv::operator_turns::testing {

/// One Claude user row: `uuid` and `id` when not empty, a `timestamp` when given.
inline std::string claude_row(const std::string& text, const std::string& uuid = "", const std::string& id = "",
                              const std::string& ts = "2026-12-31T12:00:00Z") {
  nlohmann::ordered_json row{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
  if (!uuid.empty()) row["uuid"] = uuid;
  if (!id.empty()) row["id"] = id;
  if (!ts.empty()) row["timestamp"] = ts;
  return row.dump() + "\n";
}

/// One Codex user message row.
inline std::string codex_row(const std::string& text, const std::string& ts = "2026-12-31T12:00:00Z") {
  nlohmann::ordered_json row{{"timestamp", ts},
                             {"type", "response_item"},
                             {"payload", {{"type", "message"}, {"role", "user"},
                                          {"content", {{{"type", "input_text"}, {"text", text}}}}}}};
  return row.dump() + "\n";
}

/// Appends `bytes` to `path`.
inline void append_to(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

}  // namespace jiv::operator_turns::testing
