/*
 * Recognises a review slash command in the text of a pane send and appends one JSON row about it
 * to an event journal. review_invocation_command only parses, and review_row only builds a value
 * from its arguments, so both can be called without touching a journal or starting a child.
 * append_review_invocation is the part with effects: it runs the probes, stamps an id and a time,
 * builds the row and hands it to the event store. Nothing is carried from one append to the next,
 * so each row reflects the directory and commit at that moment.
 */
#include "mux/agents/review_invocation.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "journal/event_store/append.h"
#include "mux/agents/child_run.h"
#include "os/env/env.h"

namespace jiv::mux_agents::review_invocation {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kNames = {"review", "code-review", "sigma-review", "review-changes"};
// The limit holds for each probe separately. Without JIV_EVENTS_PATH up to four probes run in
// turn, two for the path and two for the evidence, so the waits can add up to about 8 s.
constexpr auto kProbeLimit = std::chrono::seconds(2);

// A probe's trimmed output when it exited 0 with UTF-8 text; none otherwise.
// `failed` tells a probe that could not run or finish from one that answered no.
std::optional<std::string> probe(const std::vector<std::string>& argv, bool& failed) {
  const auto run = dispatch_launch::run_jiv_captured_full(
      kProbeLimit, dispatch_launch::Clock::now() + kProbeLimit, argv);
  // Overwritten on every call, so after a chain of probes it speaks only for the last one that
  // ran. A child that ran and exited non-zero leaves it false.
  failed = !run;
  if (!run || !run->success) return std::nullopt;
  const std::string_view t = text::trim(run->stdout_text, text::Blanks::Unicode);
  // Lossy decoding marks bytes that were not UTF-8; such output is refused.
  if (t.empty() || run->stdout_text.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
  return std::string(t);
}

// The byte length of the Unicode White_Space character at the front of `s`, 0 when there is none.
size_t blank_at(std::string_view s) {
  if (s.empty()) return 0;
  const unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  uint32_t cp = 0;
  size_t n = 0;
  // Only two- and three-byte forms are decoded, as no White_Space character lies above U+FFFF. For
  // C2 A0 this gives (2 << 6) | 0x20 = 0xA0, a no-break space of length 2. Continuation bytes are
  // not checked here, so the caller must have validated the text.
  if ((c & 0xE0) == 0xC0 && s.size() >= 2) {
    cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    n = 2;
  } else if ((c & 0xF0) == 0xE0 && s.size() >= 3) {
    cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[2]) & 0x3Fu);
    n = 3;
  } else {
    return 0;
  }
  const bool blank = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return blank ? n : 0;
}

fs::path current_dir() {
  // The error_code overload does not throw when the working directory is gone; the "." then keeps
  // the journal path relative.
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? fs::path(".") : p;
}

}  // namespace

std::optional<ReviewCommand> review_invocation_command(std::string_view bytes) {
  if (!text::valid_utf8(bytes)) return std::nullopt;
  const std::string_view t = text::trim(bytes, text::Blanks::Unicode);
  // Steps by bytes, not characters. That is sound because a UTF-8 continuation byte matches
  // neither lead pattern in blank_at and yields 0, so the scan cannot stop inside a character.
  size_t split = 0;
  while (split < t.size() && blank_at(t.substr(split)) == 0) ++split;
  const std::string_view word = t.substr(0, split);
  const std::string_view args = split < t.size() ? text::trim(t.substr(split), text::Blanks::Unicode) : std::string_view{};
  if (word.empty() || word.front() != '/') return std::nullopt;
  std::string_view name = word.substr(1);
  // Cuts at the last colon, so "/a:b:review-changes" is looked up as "review-changes" and the
  // prefix does not reach the verb. The match below is exact and case-sensitive.
  if (const size_t colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(colon + 1);
  for (std::string_view known : kNames)
    if (name == known) return ReviewCommand{"/" + std::string(name), std::string(args)};
  return std::nullopt;
}

std::string review_invocation_timestamp_at(uint64_t secs) { return time_text::rfc3339_like_from_secs(secs); }

std::string review_invocation_timestamp() { return review_invocation_timestamp_at(time_text::now_epoch_secs()); }

Evidence probe_evidence() {
  Evidence e;
  const fs::path cwd = current_dir();
  bool failed = false;
  // A path given here skips both path probes, but the commit and branch probes further down still
  // run.
  if (auto set = env::nonempty("JIV_EVENTS_PATH")) {
    e.journal = *set;
  } else if (auto path = probe({"jiv-agents", "state", "path", "events"}, failed)) {
    e.journal = *path;
  } else if (auto top = probe({"git", "-C", text::utf8_lossy(cwd.string()), "rev-parse", "--show-toplevel"}, failed)) {
    e.journal = fs::path(*top) / ".jiv" / "events.jsonl";
  } else {
    // By now this holds the git probe's outcome. A git that answers "not a repository" with a
    // non-zero exit falls back quietly; only one that could not run or finish is reported.
    if (failed)
      std::fprintf(stderr, "jiv mux: review-events git probe failed (%s); events fall back to the current directory\n",
                   "git did not answer");
    e.journal = cwd / ".jiv" / "events.jsonl";
  }
  e.head_sha = probe({"git", "rev-parse", "--verify", "HEAD"}, failed);
  if (failed)
    std::fprintf(stderr, "jiv mux: review-evidence git probe failed (%s); evidence fields will be null\n",
                 "git did not answer");
  e.branch = probe({"git", "rev-parse", "--abbrev-ref", "HEAD"}, failed);
  // A detached head names no branch.
  if (e.branch && *e.branch == "HEAD") e.branch.reset();
  return e;
}

Json review_row(std::string_view ts, std::string_view invocation_id, const ReviewCommand& c, std::string_view session,
                bool submit_required, bool submit_confirmed, std::string_view receipt, const Evidence& ev) {
  // A missing value becomes an explicit null, so every row carries the same keys. The JSON type
  // keeps insertion order, so reordering the assignments below changes the written line.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json data = Json::object();
  data["invocation_id"] = std::string(invocation_id);
  data["stage"] = "sent";
  data["verb"] = c.verb;
  data["args_raw"] = c.args_raw;
  data["transport"] = "mux_pane_send_raw";
  data["initiator"] = "unknown";
  data["target_session_id"] = std::string(session);
  data["submit_required"] = submit_required;
  // The value is two characters, a backslash and an r, not a carriage return.
  data["submit_key"] = submit_required ? "\\r" : "none";
  // A confirmation counts only when a submit was asked for; otherwise the row says false whatever
  // the caller passed.
  data["submit_confirmed"] = submit_required && submit_confirmed;
  data["receipt"] = std::string(receipt);
  data["branch"] = opt(ev.branch);
  data["head_sha"] = opt(ev.head_sha);
  Json row = Json::object();
  row["ts"] = std::string(ts);
  row["type"] = "review_invocation";
  row["source"] = "daemon";
  row["data"] = std::move(data);
  return row;
}

void append_review_invocation(std::string_view session, const ReviewCommand& command, bool submit_required,
                              bool submit_confirmed, std::string_view receipt) {
  // A review already on record names itself here; typing its command is not a second request.
  if (env::is_set("JIV_REVIEW_INVOCATION_ID")) return;
  const Evidence ev = probe_evidence();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // Wall-clock nanoseconds in hex, then the process id, which keeps apart two processes that
  // record at the same instant. A clock before the epoch is written as 0.
  const std::string id = fmt::format("ri-{:x}-{}", nanos > 0 ? static_cast<uint64_t>(nanos) : 0, ::getpid());
  const Json row = review_row(review_invocation_timestamp(), id, command, session, submit_required, submit_confirmed,
                              receipt, ev);
  (void)event_store::append_envelope(ev.journal, json_text::compact_dumps(row, false));
}

}  // namespace jiv::mux_agents::review_invocation
