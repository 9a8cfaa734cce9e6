/*
 * Deletes or archives one session with plain HTTP calls against a daemon the caller has already
 * located. Both operations first turn the id into a request path, which fails for a malformed id
 * before anything is sent. Archiving trusts only a second read of the session, so its result tells
 * a stored mark from one the server accepted and dropped.
 */
#include "drivers/opencode/session_archive.h"

#include <chrono>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "drivers/opencode/opencode_serve.h"
#include "harness/provider/provider.h"

namespace jiv::opencode_serve {

namespace {

// Applies to each request separately; an archive makes up to three of them.
constexpr std::chrono::seconds kTimeout{10};

// The id goes into the request line; only the OpenCode shape may.
Result<std::string, std::string> session_path(std::string_view id) {
  if (!provider::is_opencode_session_id(id))
    return Err("refusing session id " + text::debug_quoted(id) + ": expected a full ses_<alnum> id");
  return "/session/" + std::string(id);
}

}  // namespace

// A body that is malformed or lacks "time" reads as not archived, the same as an explicit null.
bool is_archived(std::string_view body) {
  auto v = json_text::parse(body);
  if (!v || !v->is_object()) return false;
  auto t = v->find("time");
  if (t == v->end() || !t->is_object()) return false;
  auto a = t->find("archived");
  return a != t->end() && !a->is_null();
}

Result<void, std::string> delete_session(std::string_view base_url, std::string_view token, std::string_view id) {
  JIV_ASSIGN_OR_RETURN(std::string path, session_path(id));
  JIV_ASSIGN_OR_RETURN(HttpReply r, http_json(base_url, "DELETE", path, std::nullopt, token, kTimeout));
  if (r.status == 200 || r.status == 204) return {};
  return Err("DELETE session answered " + std::to_string(r.status) + ": " + tail_reason(r.body, r.status));
}

Result<ArchiveOutcome, std::string> archive_session(std::string_view base_url, std::string_view token,
                                                    std::string_view id) {
  JIV_ASSIGN_OR_RETURN(std::string path, session_path(id));
  JIV_ASSIGN_OR_RETURN(HttpReply first, http_json(base_url, "GET", path, std::nullopt, token, kTimeout));
  // A missing session is an outcome here, but a 404 on the readback below is an error, because the
  // session existed a moment before.
  if (first.status == 404) return ArchiveOutcome::NotFound;
  if (first.status != 200)
    return Err("GET session answered " + std::to_string(first.status) + ": " + tail_reason(first.body, first.status));
  if (is_archived(first.body)) return ArchiveOutcome::AlreadyArchived;
  // Checked ahead of the conversion, so a clock before 1970 stops the call with no PATCH sent.
  const auto now = time_text::now();
  if (now < time_text::Clock::time_point{})
    return Err(std::string("clock before the epoch: the system clock reads before 1970"));
  const auto ms = time_text::unix_ms_or_zero(now);
  json_text::Json mark = {{"time", {{"archived", ms}}}};
  JIV_ASSIGN_OR_RETURN(HttpReply patch,
                       http_json(base_url, "PATCH", path, json_text::compact_dumps(mark, false), token, kTimeout));
  if (patch.status != 200 && patch.status != 204)
    return Err("PATCH archive answered " + std::to_string(patch.status) + ": " + tail_reason(patch.body, patch.status));
  JIV_ASSIGN_OR_RETURN(HttpReply back, http_json(base_url, "GET", path, std::nullopt, token, kTimeout));
  if (back.status == 200) return is_archived(back.body) ? ArchiveOutcome::Archived : ArchiveOutcome::NotApplied;
  return Err("archive readback answered " + std::to_string(back.status) + ": " + tail_reason(back.body, back.status));
}

}  // namespace jiv::opencode_serve
