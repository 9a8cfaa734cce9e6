/*
 * Maps each stream method to calls on the session and wraps the outcome in a response. Most
 * answers are built as JSON values; a page of frames is joined as text, and `Handled::framed`
 * picks whichever form was filled. The rest takes and gives back the claim on the harness session,
 * both under the same "session:" key and holder, and reports failures only on standard error.
 */
#include "worker/stream/requests.h"

#include <unistd.h>

#include <cstdio>

#include "claims/store/lease.h"
#include "worker/stream/session.h"

namespace jiv::stream_worker {

using protocol::ErrorCode;
using protocol::Json;
using protocol::Response;

namespace {

// The pointer leads into `params` and is valid only as long as that object is. Parameters that are
// not an object are treated as having no keys.
const Json* param(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

std::string frames_body(uint64_t id, const Page& page, bool alive) {
  // The fixed text takes at most 70 characters, which leaves 26 for the two numbers; each frame
  // adds its length and a comma. It is only a reservation, so a longer body still fits.
  std::size_t size = 96;
  for (const auto& f : page.frames) size += f->json.size() + 1;
  std::string out;
  out.reserve(size);
  out += "{\"id\":";
  out += std::to_string(id);
  out += ",\"result\":{\"frames\":[";
  for (std::size_t i = 0; i < page.frames.size(); ++i) {
    if (i) out += ',';
    out += page.frames[i]->json;
  }
  out += "],\"next\":";
  out += std::to_string(page.next);
  out += page.gap ? ",\"gap\":true" : ",\"gap\":false";
  out += alive ? ",\"child_alive\":true}}" : ",\"child_alive\":false}}";
  return out;
}

}  // namespace

uint64_t requested_cursor(const Json& params) {
  const Json* c = param(params, "cursor");
  if (!c) return 0;
  // Unsigned values are taken first so that those beyond the signed range survive. A signed 7
  // gives 7, while -1, 1.5 or "7" gives 0.
  if (c->is_number_unsigned()) return c->get<uint64_t>();
  if (c->is_number_integer() && c->get<int64_t>() >= 0) return static_cast<uint64_t>(c->get<int64_t>());
  return 0;
}

// Only `stream.write_turn` and `stream.read_frames` touch the session, so pinging or asking for
// the status does not put off the idle release.
Handled handle(StreamSession& session, const protocol::Request& req) {
  const std::string& m = req.method;
  if (m == "stream.ping") {
    Json out = Json::object();
    out["pong"] = true;
    return {Response::ok(req.id, std::move(out))};
  }
  if (m == "stream.status") {
    const bool alive = session.is_child_alive();
    const auto code = session.exit_code();
    Json out = Json::object();
    out["child_pid"] = session.child_pid() >= 0 ? Json(session.child_pid()) : Json(nullptr);
    out["child_alive"] = alive;
    // The code is null while the child runs and also when a signal ended it, so `child_alive` is
    // needed to tell the two apart.
    out["exit_code"] = code ? Json(*code) : Json(nullptr);
    return {Response::ok(req.id, std::move(out))};
  }
  if (m == "stream.shutdown") {
    // This returns after the child has been waited for, so the answer goes out once it is gone.
    session.kill();
    Json out = Json::object();
    out["shutdown"] = true;
    return {Response::ok(req.id, std::move(out)), true};
  }
  if (m == "stream.write_turn") {
    session.touch();
    const Json* text = param(req.params, "text");
    if (!text || !text->is_string())
      return {Response::err(req.id, ErrorCode::invalid_params, "missing `text` (string)")};
    auto written = session.write_turn(text->get_ref<const std::string&>());
    if (!written) return {Response::err(req.id, ErrorCode::internal, "write_turn failed: " + written.error())};
    Json out = Json::object();
    // The count is in bytes and covers the whole JSON line with its newline, not just the text.
    out["written"] = *written;
    return {Response::ok(req.id, std::move(out))};
  }
  if (m == "stream.read_frames") {
    session.touch();
    Page page = session.read_page(requested_cursor(req.params));
    const bool alive = session.is_child_alive();
    Handled h{Response::ok(req.id, Json(nullptr))};
    h.body = frames_body(req.id, page, alive);
    return h;
  }
  return {Response::err(req.id, ErrorCode::unknown_method, "unknown stream method: " + m)};
}

Result<std::string, protocol::ProtocolError> Handled::framed() const {
  if (body) return protocol::frame(*body);
  return protocol::framed_response(response);
}

// An empty uuid or holder means there is nothing to give back. A destructor cannot return an
// error, so a failed release is only printed.
SessionClaimGuard::~SessionClaimGuard() {
  if (!claim_ || claim_->session_uuid.empty() || claim_->holder.empty()) return;
  const std::string key = "session:" + claim_->session_uuid;
  auto released = claims::release(key, claim_->holder, std::nullopt, std::nullopt);
  if (!released)
    std::fprintf(stderr, "jiv-agents stream-worker: claim release for %s failed: %s\n", key.c_str(),
                 released.error().c_str());
}

void reacquire_session_claim_self_pid(const SessionClaim& claim) {
  if (claim.session_uuid.empty() || claim.holder.empty()) return;
  const std::string key = "session:" + claim.session_uuid;
  claims::AcquireOpts opts;
  opts.pid = static_cast<std::int32_t>(::getpid());
  auto outcome = claims::acquire_with_session_witness(key, claim.holder, opts, nullptr);
  if (auto* e = std::get_if<claims::AcquireOutcome::Error>(&outcome.value))
    std::fprintf(stderr, "jiv-agents stream-worker: claim re-acquire for %s failed: %s\n", key.c_str(),
                 e->message.c_str());
}

}  // namespace jiv::stream_worker
