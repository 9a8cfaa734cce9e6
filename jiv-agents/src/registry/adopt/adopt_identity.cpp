#include "registry/adopt/adopt_identity.h"

#include <nlohmann/json.hpp>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "client/verbs/client_verbs.h"
#include "drivers/claude/claude_adopt.h"
#include "journal/events/events.h"
#include "registry/doors/registry_json.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/decode.h"
#include "registry/state/update.h"
#include "resume/lifecycle/lifecycle_child.h"
#include "session/lifecycle/manifest_lookup.h"

namespace jiv::adopt_identity {

namespace fs = std::filesystem;

namespace {

fs::path registry_path(const fs::path& home) { return home / "registry.json"; }

bool blank(std::string_view s) { return text::trim(s, text::Blanks::Unicode).empty(); }

std::string trimmed(std::string_view s) { return std::string(text::trim(s, text::Blanks::Unicode)); }

}  // namespace

std::string AdoptFailure::message() const {
  if (const auto* text = std::get_if<std::string>(&why)) return *text;
  return "no evidence";
}

Result<AdoptOutcome, AdoptFailure> synthesize_and_adopt(std::string_view identifier, const fs::path& home,
                                                        bool cross_project) {
  const fs::path registry = registry_path(home);
  auto rows = registry_json::load_registry_entries(registry);
  if (!rows) return tl::make_unexpected(AdoptFailure{rows.error().message()});

  // An ambiguous identifier is no answer from the registry: the manifest or the
  // harness stores may still name the one session it means.
  auto found = client_verbs::find_agent_entry(*rows, identifier);
  if (const auto* row = std::get_if<client_verbs::Json>(&found)) {
    AdoptOutcome out{kRouteRegistry, *row, std::nullopt};
    auto id = row->find("jiv_id");
    if (id != row->end() && id->is_string() && !id->get<std::string>().empty()) out.jiv_id = id->get<std::string>();
    return out;
  }

  // A lookup that cannot run (no current directory, git failing) is only one
  // road closed: the harness stores are still asked.
  auto manifest = manifest_lookup::find_manifest_for_session(identifier);
  if (manifest && *manifest) {
    auto row = persist_manifest_identity(**manifest, home);
    if (!row) return tl::make_unexpected(AdoptFailure{row.error()});
    return AdoptOutcome{kRouteManifest, std::move(*row), std::nullopt};
  }

  auto healed = lifecycle_child::heal_token(identifier, registry, cross_project);
  if (!healed) return tl::make_unexpected(AdoptFailure{healed.error().message()});
  if (!*healed) return tl::make_unexpected(AdoptFailure{NoEvidence{}});
  return AdoptOutcome{kRouteHarnessStore, std::move(**healed), std::nullopt};
}

Result<Json, std::string> persist_manifest_identity(const manifest_lookup::ManifestIdentity& manifest,
                                                    const fs::path& home) {
  auto row = client_verbs::mint_synthesized_entry(manifest, time_text::now_rfc3339_like());
  const std::string key = manifest.transcript_key();

  // The transcript knows when the session last spoke; the minting time is not that.
  row.last_message_at = claude_adopt::transcript_stamp(key);
  if (auto model = claude_adopt::transcript_model(key)) {
    row.provider = claude_adopt::provider_from_route_settings(*model);
    row.model = *model;
    row.model_basis = "verified";
  }

  // A receipt means the session had a row that was reaped: it comes back under its old name.
  std::optional<receipt::ReapReceipt> reaped;
  const std::string harness = row.harness.value_or("");
  const std::string session = trimmed(row.harness_session_id.value_or(""));
  if (!harness.empty() && !session.empty()) {
    auto r = receipt::read_reap_receipt(receipt::reap_receipt_path_for(home, harness, session));
    if (r) reaped = std::move(*r);
  }
  if (reaped) {
    if (!blank(reaped->row_name)) row.name = reaped->row_name;
    if (!row.node && reaped->ledger && reaped->ledger->is_object()) {
      auto node = reaped->ledger->find("node");
      if (node != reaped->ledger->end() && node->is_string() && !blank(node->get<std::string>()))
        row.node = trimmed(node->get<std::string>());
    }
    row.origin = "revived";
  }

  auto written = state::update_registry(
      registry_path(home), [&](state::Registry& reg) { return client_verbs::upsert_synthesized_row(reg, row); });
  if (!written) return tl::make_unexpected(written.error().message());
  // The transaction completes rows as it stores them (a minted jiv_id, for one):
  // the caller gets the row as stored, not as it was handed in.
  if (auto stored = state::load_registry(registry_path(home))) {
    for (auto& r : stored->agents)
      if (r.harness_session_id == written->harness_session_id) {
        *written = std::move(r);
        break;
      }
  }

  if (reaped) {
    events::Json data = events::Json::object();
    // The revival is reported as an adoption whichever verb asked for it.
    data["verb"] = "adopt";
    data["prior_name"] = reaped->row_name;
    data["name"] = written->name;
    data["harness"] = reaped->harness;
    data["harness_session_id"] = reaped->harness_session_id;
    if (written->spawned_by_session && !blank(*written->spawned_by_session))
      data["actor_session"] = trimmed(*written->spawned_by_session);
    // The row is written; a journal that refuses the line does not undo the adoption.
    (void)events::EventEmitter(home / "events.jsonl", "agents").emit_fields("agent_revived", std::move(data));
  }
  return state::encode_entry(*written);
}

}  // namespace jiv::adopt_identity
