// Building receipts from registry rows and staging the accounting of a removed row.
#include <cstdlib>

#include <fmt/format.h>
#include <unistd.h>

#include "base/shell_quote/shell_quote.h"
#include "base/time_text/time_text.h"
#include "base/version/version.h"
#include "drivers/claude/claude_drive.h"
#include "harness/capabilities/harness_capabilities.h"
#include "home/paths/codex_home.h"
#include "os/env/env.h"
#include "os/process_proof/process_proof.h"
#include "registry/receipt/internal/process_state.h"
#include "registry/receipt/receipt.h"
#include "registry/row/registry_entry.h"

namespace jiv::receipt {

namespace fs = std::filesystem;

namespace {

// A non-empty `harness` wins; otherwise `legacy_provider` answers, so a row with no `harness` and
// a legacy word "claude" counts as a claude row. An empty result means neither names a harness,
// which `build_reap_receipt` refuses.
std::string harness_word(const state::RegistryEntry& row) {
  if (row.harness && !row.harness->empty()) return *row.harness;
  return row.legacy_provider;
}

// Returns JSON null when the harness is neither codex nor claude, or when no directory can be
// found for it. Null is a normal answer here: the receipt is still built, with `store_root` null
// in its identity.
Json store_root(const std::string& harness) {
  auto home = env::var("HOME");
  if (harness == "codex") {
    if (auto codex = paths::codex_home()) return (*codex / "sessions").string();
    return nullptr;
  }
  if (harness == "claude") {
    // The projects directory as Claude's transcript readers find it; nothing when no
    // setting and no home directory names one.
    if (!home && !env::is_set("JIV_CLAUDE_PROJECTS_DIR") && !env::is_set("CLAUDE_CONFIG_DIR")) return nullptr;
    return claude_drive::claude_projects_dir().string();
  }
  return nullptr;
}

}  // namespace

// These words go into the receipt file, and `unconfirmed_outcomes` tells settled steps from open
// ones by them, so changing one changes how receipts are read. The switch has no default, which
// lets compiler warnings point at an enumerator added without a word.
std::string CascadeOutcome::word() const {
  switch (kind) {
    case Kind::ConfirmedRemoved:
      return "confirmed-removed";
    case Kind::ConfirmedAlreadyAbsent:
      return "confirmed-already-absent";
    case Kind::Kept:
      return "kept";
    case Kind::Failed:
      return "failed";
    case Kind::NotApplicable:
      break;
  }
  return "not-applicable";
}

EffectRecord CascadeOutcome::effect_record(std::string_view op) const {
  EffectRecord e;
  e.op = std::string(op);
  e.outcome = word();
  // Only these three kinds carry a reason. For the other two `detail` stays absent, even if the
  // remover filled the outcome's text.
  if (kind == Kind::ConfirmedAlreadyAbsent || kind == Kind::Kept || kind == Kind::Failed) e.detail = detail;
  e.at = time_text::now_rfc3339_like();
  return e;
}

// Replaces whatever was registered before. `stage_removal_accounting` looks the remover up each
// time it retires a session, so a later registration applies to the next declared removal.
void set_active_surface_remover(SurfaceRemover remover) { internal::surface_remover() = remover; }

std::vector<std::string> claude_resume_recipe(const state::RegistryEntry&, std::string_view,
                                              std::vector<std::string> composed) {
  // The resume pins of a Claude row are resolved by the resume subsystem; until a
  // resolution is linked in, the composed argv is the recipe.
  return composed;
}

// Checks run from cheap to costly, and the first failure decides the refusal text: harness,
// session id, capability table, resume form. Nothing is written, so both the decision door and the
// staging path can call it.
Result<ReapReceipt, ReceiptError> build_reap_receipt(const state::RegistryEntry& row, std::optional<Json> ledger,
                                                     Writer writer) {
  std::string harness = harness_word(row);
  if (harness.empty()) return Err(ReceiptError{"missing harness identity"});
  if (!row.harness_session_id || row.harness_session_id->empty())
    return Err(ReceiptError{"missing harness session identity"});
  const std::string& session = *row.harness_session_id;
  // The packaged contract is compiled in and cannot change while the process runs,
  // so every receipt of a pass reads the one copy unpacked on first use.
  auto contract = harness_capabilities::packaged_cache().get();
  if (!contract) return Err(ReceiptError{"capability table unreadable: " + contract.error().message()});
  auto argv = contract->get().render_session_argv_composed(harness, "interactive_resume", session, std::nullopt, true);
  if (!argv) return Err(ReceiptError{"no interactive resume form declared: " + argv.error().message()});
  std::vector<std::string> resume_argv = std::move(*argv);
  // This adjustment has to come before the quoting below, so that `resume` and `resume_argv`
  // describe the same command.
  if (harness == "claude") resume_argv = claude_resume_recipe(row, session, std::move(resume_argv));

  ReapReceipt r;
  Json ident = Json::object();
  ident["harness"] = harness;
  ident["session_id"] = session;
  ident["short_id"] = row.short_id;
  ident["store_root"] = store_root(harness);
  ident["cwd"] = row.cwd;
  r.identity = std::move(ident);
  r.native_locator = Json{{"transcripts", Json::array()}};
  // The row's own `effort` wins, and `requested_effort` only fills in when it is absent.
  // `model_basis` alone does not create a provenance object; it is added only beside a model,
  // provider or effort.
  std::optional<std::string> effort = row.effort ? row.effort : row.requested_effort;
  if (row.model || row.provider || effort) {
    Json mp = Json::object();
    if (row.model) mp["model"] = *row.model;
    if (row.provider) mp["provider"] = *row.provider;
    if (effort) mp["effort"] = *effort;
    if (row.model_basis) mp["basis"] = *row.model_basis;
    r.model_provenance = std::move(mp);
  }
  r.ledger = std::move(ledger);
  r.removed_by = surface(writer);
  r.removal_trigger = trigger(writer);
  // Every element is quoted, whatever the harness: the line is pasted into a shell.
  r.resume = shell_quote::join_quoted(resume_argv);
  r.row_name = row.name;
  r.short_id = row.short_id;
  r.harness = harness;
  r.harness_session_id = session;
  r.cwd = row.cwd;
  r.log_path = row.log_path;
  r.created_at = row.created_at;
  r.reaped_at = time_text::now_rfc3339_like();
  r.schema_version = 2;
  r.writer_build = fmt::format("jiv-agents {} rev {}{}", version::text(), version::git_rev(), version::dirty_marker());
  r.retirement_contract = kRetirementContract;
  // Moved only now, because `resume` was quoted from this vector above; moving it earlier would
  // leave that line empty.
  r.resume_argv = std::move(resume_argv);
  return r;
}

// Builds as `Writer::Transaction` with no ledger, then lets the ask replace `removed_by`. All
// failures come back as a `refused` object instead of an error.
Json decide_reap_receipt(const Json& ask) {
  auto refused = [](std::string text) {
    Json o = Json::object();
    o["refused"] = std::move(text);
    return o;
  };
  if (!ask.is_object() || !ask.contains("row")) return refused("no row in the ask");
  auto row = state::decode_entry(ask["row"]);
  if (!row) return refused("row unreadable: " + row.error().message());
  auto built = build_reap_receipt(*row, std::nullopt, Writer::Transaction);
  if (!built) return refused(built.error().message());
  // A `removed_by` that is missing, empty or not a string is ignored, not refused, and the word
  // from `surface` stays.
  if (auto rb = ask.find("removed_by"); rb != ask.end() && rb->is_string() && !rb->get<std::string>().empty())
    built->removed_by = rb->get<std::string>();
  Json o = Json::object();
  o["file"] = receipt_file_name(built->harness, built->harness_session_id);
  o["receipt"] = to_json(*built);
  return o;
}

// Returns nothing: each branch only sets `reason`, `staged` and `active`, and all of them reach
// the event at the end. A refused or unwritten receipt therefore shows up only there, with
// `receipt_staged` false.
void stage_removal_accounting(const fs::path& dir, const state::RegistryEntry& row, const std::string& remover,
                              const EmitFn& emit, RemovalKind kind) {
  std::string reason;
  bool staged = false;
  // Stays null unless the retirement step is reached, so a null `active_surface` in the event
  // means that no retirement was attempted.
  Json active = nullptr;
  auto built = build_reap_receipt(row, std::nullopt, Writer::Transaction);
  if (!built) {
    reason = built.error().message();
  } else {
    fs::path path = reap_receipt_path_for(dir, built->harness, built->harness_session_id);
    std::error_code ec;
    // `symlink_status` does not follow links, so even a dangling link at this path counts as a
    // receipt. An existing one is left untouched and the remover is not called.
    if (fs::exists(fs::symlink_status(path, ec)) && !ec) {
      reason = "receipt already staged for this session";
      staged = true;
    } else if (auto w = write_reap_receipt(dir, *built); !w) {
      // Without a lasting receipt the session stays in its harness: it is the only
      // trace left of the row.
      reason = "receipt did not persist: " + w.error().message();
    } else if (kind == RemovalKind::Lost) {
      staged = true;
      reason = "lost by a write that did not declare the removal; the harness session is kept";
    } else {
      staged = true;
      // This outcome stands when no remover is registered, so the receipt says "kept" and why.
      CascadeOutcome outcome{CascadeOutcome::Kind::Kept, "no active-surface remover is linked into this program"};
      // Inside this statement `remover` is the registered function and hides the string parameter
      // of the same name, which the event reports further down.
      if (auto remover = internal::surface_remover()) outcome = remover(row);
      built->effects.push_back(outcome.effect_record("active-surface"));
      active = outcome.word();
      reason = fmt::format("removed by an update_registry write ({})", outcome.word());
      // The second write replaces the first file, now with the effect in it. If it fails, `staged`
      // stays true, since the first write already succeeded, and the reason gains the error.
      if (auto again = write_reap_receipt(dir, *built); !again)
        reason += "; the effect record did not persist: " + again.error().message();
    }
  }
  Json data = Json::object();
  data["name"] = row.name;
  data["short_id"] = row.short_id;
  data["harness"] = harness_word(row);
  data["harness_session_id"] = row.harness_session_id.value_or("");
  data["remover"] = remover;
  data["reason"] = reason;
  data["receipt_staged"] = staged;
  data["active_surface"] = active;
  data["pid"] = static_cast<int64_t>(::getpid());
  if (emit) emit("registry_row_removed", data);
}

}  // namespace jiv::receipt
