/*
 * Commits one event envelope to the journal's store, or only judges it, and reports through the
 * exit code. The envelope is read and trimmed first, then appended, then handed to the first-check
 * owner, and the receipt is printed last. A receipt on standard output therefore means that all
 * steps succeeded, while an error about the owner comes after the event is already stored.
 */
#include <cstdio>

#include "base/text/text.h"
#include "doctor/event_cli/event_cli.h"
#include "journal/event_store/append.h"
#include "journal/event_store/maintenance.h"
#include "journal/event_store/validate.h"
#include "os/safe_read/safe_read.h"
#include "session/first_check/birth_handoff.h"

namespace jiv::event_cli {

namespace fs = std::filesystem;
using json_text::Json;

namespace {

// Marks, in the store's error text, a refusal by the event rules; it selects exit code 3 and is
// cut from the message.
constexpr std::string_view kJudged = "event-judged: ";

// The envelope text, from --file or else standard input, as UTF-8.
Result<std::string, std::string> read_envelope(const Options& o) {
  std::string text;
  if (o.file) {
    auto got = safe_read::read_regular(*o.file, safe_read::kRequestCap);
    if (!got) return Err(got.error().message());
    text = std::move(*got);
  } else {
    auto got = safe_read::read_request("standard input could not be read");
    if (!got) return Err(got.error());
    text = std::move(*got);
  }
  // Checked before trimming, which looks for Unicode blanks and so needs valid text.
  if (!text::valid_utf8(text)) return Err(std::string("stream did not contain valid UTF-8"));
  return std::string(text::trim(text, text::Blanks::Unicode));
}

// Exit code 0 means valid, 1 rejected or of another type than expected, 2 unreadable or not
// judgeable as an event. The journal is not touched.
int validate_only(const Options& o) {
  auto line = read_envelope(o);
  if (!line) {
    std::fprintf(stderr, "error: could not read the envelope: %s\n", line.error().c_str());
    return 2;
  }
  if (o.expect_type) {
    // Stays "None" for broken JSON, a non-object and a type that is no string.
    std::string actual = "None";
    if (auto v = json_text::parse(*line); v && v->is_object())
      if (auto t = json_text::str_member(*v, "type")) actual = *t;
    // Runs before judging, so broken JSON gives 1 when a type is expected and 2 otherwise.
    if (actual != *o.expect_type) {
      std::fprintf(stderr, "type hint does not match payload type: %s\n", actual.c_str());
      return 1;
    }
  }
  const auto verdict = event_store::validate::judge_line(*line);
  using Kind = event_store::validate::LineVerdict::Kind;
  if (verdict.kind == Kind::valid) return 0;
  std::fprintf(stderr, "%s\n", verdict.message.c_str());
  return verdict.kind == Kind::rejected ? 1 : 2;
}

}  // namespace

int emit_envelope(const Options& o, std::chrono::milliseconds owner_bound) {
  if (o.validate_only) return validate_only(o);
  auto line = read_envelope(o);
  if (!line) {
    std::fprintf(stderr, "error: could not read the envelope: %s\n", line.error().c_str());
    return 1;
  }
  // The path must be set by now; only the validate-only branch, which has already returned, does
  // without it.
  const fs::path journal = *o.events;
  auto receipt = event_store::append_envelope(journal, *line, o.id);
  if (!receipt) {
    const std::string& text = receipt.error().text;
    if (text.starts_with(kJudged)) {
      std::fprintf(stderr, "error: %s\n", text.substr(kJudged.size()).c_str());
      return 3;
    }
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
  }
  // Depends on the commit but not on receipt->inserted: emitting a birth again hands it on again,
  // so a failed handoff can be repeated without a second row.
  if (auto handed = first_check::record(journal, receipt->event_id, *line, owner_bound); !handed) {
    std::fprintf(stderr, "error: birth committed, but %s\n", handed.error().c_str());
    return 1;
  }
  Json out = Json::object();
  out["success"] = true;
  out["store"] = display(receipt->store);
  out["event_id"] = receipt->event_id;
  out["seq"] = receipt->seq;
  out["retention_class"] = receipt->retention_class;
  out["inserted"] = receipt->inserted;
  out["suppressed"] = receipt->observed;
  out["pending_occurrences"] = receipt->pending_observations;
  print_result(out);
  return 0;
}

}  // namespace jiv::event_cli
