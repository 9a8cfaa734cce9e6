#include "resume/lifecycle/lifecycle_child.h"

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/verbs/client_verbs.h"
#include "drivers/claude/claude_home.h"
#include "resume/pin/resume_pin.h"
#include "routing/route_slot/route_recovery.h"
#include "drivers/claude/claude_ask.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "os/safe_read/safe_read.h"
#include "registry/identity/identity.h"
#include "registry/row/registry_entry.h"
#include "session/lifecycle/manifest_lookup.h"

namespace jiv::lifecycle_child {

namespace fs = std::filesystem;

namespace {

// The first line of a rollout, or the head of a transcript, is small; a session
// meta line carrying instructions can run long, but not past this.
constexpr std::size_t kHeadCap = 1u << 20;

struct Hit {
  std::string harness;
  std::string session_id;
  std::string cwd;  ///< where the store says the session ran; empty when it does not say

  bool operator<(const Hit& o) const { return std::tie(harness, session_id) < std::tie(o.harness, o.session_id); }
};

bool is_short_handle(std::string_view t) {
  if (t.size() != 8) return false;
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A full id names its session whatever the case; an 8-hex handle names the UUID it begins.
bool names_session(std::string_view token, std::string_view session_id) {
  if (!identity::is_uuid_shaped(session_id)) return false;
  if (identity::is_uuid_shaped(token)) return identity::ascii_iequals(token, session_id);
  return is_short_handle(token) && identity::ascii_lower(token) == identity::canonical_handle(session_id);
}

// The first line of a file as a JSON object, or nothing.
std::optional<Json> first_record(const fs::path& file) {
  auto head = safe_read::read_regular_prefix(file, kHeadCap);
  if (!head) return std::nullopt;
  std::string_view text = *head;
  auto rec = json_text::parse(text.substr(0, text.find('\n')));
  if (!rec || !rec->is_object()) return std::nullopt;
  return rec;
}

std::string string_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void claude_hits(std::string_view token, const fs::path& project, bool cross_project, std::set<Hit>& out) {
  const fs::path projects = claude_drive::claude_projects_dir();
  const std::string own_slug = claude_ask::claude_cwd_slug(project.string());
  std::error_code ec;
  for (fs::directory_iterator dir(projects, ec); !ec && dir != fs::directory_iterator(); dir.increment(ec)) {
    if (!cross_project && dir->path().filename() != own_slug) continue;
    std::error_code ec2;
    for (fs::directory_iterator f(dir->path(), ec2); !ec2 && f != fs::directory_iterator(); f.increment(ec2)) {
      const std::string name = f->path().filename().string();
      constexpr std::string_view kExt = ".jsonl";
      if (name.size() <= kExt.size() || name.compare(name.size() - kExt.size(), kExt.size(), kExt) != 0) continue;
      std::string stem = name.substr(0, name.size() - kExt.size());
      if (stem.find('.') != std::string::npos || !names_session(token, stem)) continue;
      Hit h{"claude", identity::ascii_lower(stem), {}};
      // Claude stamps each record with the directory the session ran in.
      if (auto rec = first_record(f->path())) h.cwd = string_at(*rec, "cwd");
      if (h.cwd.empty() && !cross_project) h.cwd = project.string();
      out.insert(std::move(h));
    }
  }
}

void codex_hits(std::string_view token, const fs::path& project, bool cross_project, std::set<Hit>& out) {
  for (const auto& file : codex_store::codex_sessions(std::nullopt, 0)) {
    std::string sid = file.session_id;
    std::string cwd;
    if (auto meta = first_record(file.path)) {
      auto payload = meta->find("payload");
      if (payload != meta->end() && payload->is_object()) {
        if (auto id = string_at(*payload, "session_id"); !id.empty())
          sid = id;
        else if (auto id2 = string_at(*payload, "id"); !id2.empty())
          sid = id2;
        cwd = string_at(*payload, "cwd");
      }
    }
    if (!names_session(token, sid)) continue;
    // A rollout that does not say where it ran belongs to no project in particular.
    if (!cross_project && fs::path(cwd).lexically_normal() != project.lexically_normal()) continue;
    out.insert(Hit{"codex", identity::ascii_lower(sid), cwd});
  }
}

}  // namespace

Result<std::optional<Json>, HealError> heal_token(std::string_view token, const fs::path& registry, bool cross_project,
                                                  const std::optional<fs::path>& project) {
  const std::string tok(text::trim(token, text::Blanks::Unicode));
  if (!identity::is_uuid_shaped(tok) && !is_short_handle(tok)) return std::optional<Json>();
  fs::path here;
  if (project) {
    here = *project;
  } else {
    std::error_code ec;
    here = fs::current_path(ec);
    if (ec)
      return tl::make_unexpected(HealError{fmt::format(
          "cannot safely resolve token {} because the working directory is unreadable: {}. Use the full session id.",
          text::python_repr(tok), ec.message())});
  }
  std::set<Hit> hits;
  claude_hits(tok, here, cross_project, hits);
  codex_hits(tok, here, cross_project, hits);
  if (hits.empty()) return std::optional<Json>();
  if (hits.size() > 1)
    return tl::make_unexpected(
        HealError{fmt::format("token {} is ambiguous across harness stores", text::python_repr(tok))});
  const Hit& h = *hits.begin();
  manifest_lookup::ManifestIdentity m;
  m.harness = h.harness;
  m.harness_session_id = h.session_id;
  m.owner_cwd = h.cwd.empty() ? here.string() : h.cwd;
  Json row = state::encode_entry(client_verbs::mint_synthesized_entry(m, time_text::now_rfc3339_like()));
  recover_onto_healed_row(row, registry);
  return std::optional<Json>(std::move(row));
}

void recover_onto_healed_row(Json& row, const fs::path& registry) {
  auto text = [&](const char* key) -> std::string {
    auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("harness") != "claude" || !text("route_settings_path").empty() || !text("launch_account").empty()) return;
  std::string sid = text("claude_session_uuid");
  if (sid.empty()) sid = text("harness_session_id");
  if (sid.empty()) return;
  const auto pins = resume_pin::RowPins::from_json(row);
  auto found = route_recovery::recover(pins, sid, claude_ask::ClaudeHome::from_env().projects_dir());
  const auto* route = std::get_if<route_recovery::Recovered>(&found);
  if (!route) return;
  // The row says it has its route back only once the registry records it too.
  if (!route_recovery::persist(registry, sid, *route)) return;
  row["route_settings_path"] = route->route_settings_path;
  row["provider"] = route->provider;
  row["requested_model"] = route->requested_model;
  row["launch_account"] = "default";
}

client_verbs::Healer token_healer() {
  return [](std::string_view token, const fs::path& registry, bool cross_project,
            const std::optional<fs::path>& project) -> Result<std::optional<Json>, std::string> {
    auto healed = heal_token(token, registry, cross_project, project);
    if (!healed) return Err(healed.error().message());
    return std::move(*healed);
  };
}

}  // namespace jiv::lifecycle_child
