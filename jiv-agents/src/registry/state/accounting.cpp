#include "registry/state/accounting.h"

#include <unistd.h>

#include <cstdio>

#include "journal/events/events.h"
#include "registry/state/registry_doc.h"
#include "registry/state/row_helpers.h"

namespace jiv::state {

namespace fs = std::filesystem;

namespace {

std::string program_name() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.filename().empty()) return "unknown";
  return exe.filename().string();
}

}  // namespace

size_t account_for_removed_rows(const fs::path& registry, const std::vector<RegistryEntry>& before,
                                const std::vector<RegistryEntry>& after, receipt::RemovalKind kind) {
  std::vector<size_t> lost = removed_rows(before, after);
  if (lost.empty()) return 0;
  if (!registry.has_parent_path() || registry.parent_path().empty()) return 0;
  fs::path dir = registry.parent_path();
  events::EventEmitter emitter(dir / "events.jsonl", "daemon");
  auto emit = [&](const std::string& type, const json_text::Json& data) { (void)emitter.emit(type, data); };
  std::string remover = program_name();
  json_text::Json list = json_text::Json::array();
  for (size_t i : lost) {
    receipt::stage_removal_accounting(dir, before[i], remover, emit, kind);
    list.push_back(lost_row_object(before[i]));
  }
  json_text::Json data = json_text::Json::object();
  data["writer"] = kRegistryWriter;
  data["pid"] = static_cast<int64_t>(::getpid());
  data["verb"] = invocation_verb();
  data["lost"] = std::move(list);
  emit("registry_rows_lost", data);
  return lost.size();
}

}  // namespace jiv::state
