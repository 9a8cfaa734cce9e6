/*
 * Finds the conversation that a session identity names and returns its text, choosing the store by
 * harness name. Claude and Codex sessions resolve to a file that is mapped and checked as UTF-8,
 * while an OpenCode session is matched by id in a listing and its text arrives as a string. Both
 * end in an `OwnTranscript`, whose view stays valid through a shared owner.
 */
#include "checkin/records/own_transcript.h"

#include "base/text/text.h"
#include "claims/store/holder_identity.h"
#include "drivers/claude/claude_drive.h"
#include "drivers/codex/codex_store.h"
#include "drivers/opencode/opencode_transcript.h"
#include "os/safe_read/safe_read.h"

namespace jiv::lead_checkin {

namespace {

// OpenCode's listing reaches back this far; an older session is not the lead's
// current conversation.
constexpr std::uint32_t kOpencodeDays = 30;

TranscriptOutcome read_found(const std::filesystem::path& path, const char* harness) {
  auto text = safe_read::map_regular(path, safe_read::kStoreDocCap);
  if (!text) return "transcript unreadable: " + text.error().reason;
  // The check covers the whole mapped text, which is what allows `checked_utf8` to be set below;
  // the OpenCode path leaves that flag false.
  if (!text::valid_utf8(text->view()))
    return std::string("transcript unreadable: stream did not contain valid UTF-8");
  OwnTranscript found{std::move(*text), path, harness};
  found.checked_utf8 = true;
  return found;
}

}  // namespace

OwnTranscript::OwnTranscript(std::string text, std::optional<std::filesystem::path> path, std::string harness)
    : path(std::move(path)), harness(std::move(harness)) {
  // The string moves into its shared owner before the view is taken. A view of the parameter would
  // dangle on return, and a short string's characters can change address when it moves.
  auto owned = std::make_shared<const std::string>(std::move(text));
  this->text = *owned;
  held_ = std::move(owned);
}

OwnTranscript::OwnTranscript(safe_read::MappedFile text, std::optional<std::filesystem::path> path,
                             std::string harness)
    : path(std::move(path)), harness(std::move(harness)) {
  auto owned = std::make_shared<const safe_read::MappedFile>(std::move(text));
  this->text = owned->view();
  held_ = std::move(owned);
}

TranscriptOutcome own_transcript() { return own_transcript_of(claims::resolve_identity()); }

TranscriptOutcome own_transcript_of(const claims::Identity& identity) {
  if (!identity.session_id) return std::string("no session id resolved from the ambient environment");
  if (!identity.harness) return std::string("no harness resolved from the ambient environment");
  const std::string& sid = *identity.session_id;
  const std::string& harness = *identity.harness;
  // Names are compared exactly, so "Claude" falls through to the unmeasured answer.
  if (harness == "codex") {
    auto path = codex_store::codex_rollout_path(std::nullopt, sid);
    if (!path) return "no codex rollout for session " + sid;
    return read_found(*path, "codex");
  }
  if (harness == "claude") {
    auto path = claude_drive::find_transcript_in(claude_drive::claude_projects_dir(), sid);
    if (!path) return "no transcript found for session " + sid;
    return read_found(*path, "claude");
  }
  if (harness == "opencode") {
    opencode_transcript::OpencodeSource source{opencode_transcript::opencode_stores(), std::nullopt};
    // Only the matching session is read; one outside the listing's days ends in the failure below.
    for (const auto& session : source.sessions(kOpencodeDays))
      if (session.session_id == sid) return OwnTranscript{source.read(session.path), std::nullopt, "opencode"};
    return "no opencode session " + sid + " in its stores";
  }
  return TranscriptUnmeasured{"no transcript store reader for harness " + harness};
}

}  // namespace jiv::lead_checkin
