/*
 * Drives one scratch agent through a fixed conversation and turns what can be read back into
 * rubric lines in a fixed order. The names and most markers are built from the root's nonce; poll3
 * then looks for each marker, and a Polled with evidence becomes a pass while one without becomes
 * the failure made by not_observed. Order matters: the session and pane fields come from a listing
 * made after the registry row was seen, and the SURVIVE step relies on the seed asked for in the
 * spawn prompt. When the row never shows, the function fills in the remaining lines and returns
 * early.
 */
#include "harness/reader/live_rubric.h"

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "harness/capabilities/harness_capabilities.h"
#include "harness/reader/row_pin.h"
#include "harness/reader/rubric_lines.h"
#include "harness/reader/seams.h"

namespace jiv::harness_reader {

namespace fs = std::filesystem;

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct Polled {
  std::optional<std::string> evidence;
  // The default is the count to report for a miss, because poll3 returns a default Polled after
  // its third read.
  uint32_t attempts = 3;
};

// Up to three reads, 500 ms apart, stopping at the first that shows evidence.
Polled poll3(const std::function<std::optional<std::string>()>& read) {
  for (uint32_t attempt = 1; attempt <= 3; ++attempt) {
    // There is no pause before the first read or after the last, so a full miss costs two pauses,
    // one second in all, plus the time of the reads.
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The test is on the optional and not on its text: an empty string would count as evidence, so
    // a reader has to return nullopt for a miss.
    if (auto found = read()) return {std::move(found), attempt};
  }
  return {};
}

// Builds the failing line for a poll that ran out. The attempt count is fixed at 3 because poll3
// gives up no earlier, and the marker names what was looked for, since LineVerdict::make stops the
// program on a failure with a blank marker.
LineVerdict not_observed(std::string_view line) {
  // Evidence is empty whenever it was not found, so the last read shows as "".
  return LineVerdict::make(std::string(line), "fail", std::string(rubric_marker(line)), 3,
                           "positive marker not observed; last read=" + harness_capabilities::quoted(""));
}


}  // namespace

LiveRubricOutcome run_live_rubric(std::string_view harness_view, const IsolatedRoot& root) {
  const std::string harness(harness_view);
  const std::string& nonce = root.nonce();
  const std::string short_nonce = nonce.substr(0, 8);
  const std::string agent = "harness-probe-" + harness + "-" + short_nonce;
  const std::string claim_key = "probe:" + harness + ":" + short_nonce;
  const std::string seed = "PROBE_SEED=" + nonce;
  const std::string recall_request = "PROBE_RECALL_REQUEST=" + nonce;
  const std::string recall = "PROBE_RECALL=" + nonce;
  const std::string survive_request = "PROBE_SURVIVE_REQUEST=" + nonce;
  const std::string survive = "PROBE_SURVIVE=" + nonce;
  const std::string prompt = "Support probe " + nonce + ". Run jiv agents claim acquire " + claim_key + " --holder " +
                             agent + " --ttl 2m, then print " + seed + ". When you receive " + recall_request +
                             ", print " + recall + ". When you receive PROBE_MAIL=" + nonce +
                             ", print PROBE_REPLY=" + nonce + ". When you receive " + survive_request +
                             ", and only after seeing " + seed + ", print " + survive + ". Remain idle.";
  const fs::path tmp = system_temp_dir();

  LiveRubricOutcome out;
  auto& lines = out.lines;

  // 1. Spawn, with its own longer bound.
  auto spawn_cmd = root.jiv_command({"agents", "spawn", prompt, "--name", agent, "--harness", harness, "--cwd",
                                     text::utf8_lossy(tmp.native()), "--timeout", "60"});
  // The bound of 75 is larger than the 60 handed to the command itself, which leaves the command
  // room to end by its own timeout first.
  const CommandOutcome spawn = run_command_bounded(std::move(spawn_cmd), 75);

  // 2. The registry row, read back up to three times.
  Polled row = poll3([&]() -> std::optional<std::string> {
    // The text is just a flag; the SPAWN line tests that evidence exists and prints its own
    // wording.
    if (registry_row_name_in(root, agent)) return std::string("row");
    return std::nullopt;
  });

  // 3. ISOLATION: the line follows the positive read; the real root's answer rides in the detail.
  out.positive_read = root.positive_read();
  // Has three states: true, false, and no value when the real root could not be read. It shapes
  // the detail text, while the status below comes from positive_read alone.
  out.real_root_absent = real_root_absent();
  {
    std::string status = out.positive_read ? "pass" : "fail";
    std::string detail;
    if (!out.positive_read)
      detail = "the isolated root did not read back the planted nonce";
    else if (out.real_root_absent == true)
      detail = "nonce read back inside the isolated root and absent from the real state root";
    else
      detail = std::string("nonce read back inside the isolated root; real-root absence ") +
               (out.real_root_absent == false ? "REFUTED: nonce found in the real root"
                                              : "unknown (real root unreadable)");
    lines.push_back(LineVerdict::make("ISOLATION", status, "run nonce inside the isolated root", 1, detail));
  }

  // 4. SPAWN: only the registry row counts, never the spawn's receipt.
  if (!row.evidence) {
    // The spawn output is quoted for diagnosis. Cutting by code points rather than bytes keeps the
    // cut from splitting a UTF-8 character.
    lines.push_back(LineVerdict::make(
        "SPAWN", "fail", "registry row", 3,
        "registry row was not found; receipt was not used as proof (" +
            std::string(text::first_code_points(text::trim(spawn.output, text::Blanks::Unicode), 120)) + ")"));
    append_blocked(lines, "the failed spawn");
    lines.push_back(row_matches_line(harness));
    // On this path no capture script is run; the outcome of the failed spawn is passed in its
    // place.
    lines.push_back(manifest_pinned_line(harness, spawn));
    lines.push_back(cleanup_line(root, agent));
    return out;
  }
  lines.push_back(LineVerdict::make("SPAWN", "pass", "registry row", row.attempts, "row read back"));

  // 5. Look-ups and the recall request.
  const auto listed = root.jiv({"agents", "list", "--json"});
  const std::string session_id = row_field(listed.output, agent, "harness_session_id");
  const std::string mux_session = row_field(listed.output, agent, "mux_session");
  const std::string pane_id = row_field(listed.output, agent, "mux_pane_id");
  // Both results are kept because the recall route of IDENTITY counts only if the resume and the
  // mail succeeded.
  const bool resumed = root.jiv({"agents", "resume", agent}).ok();
  const bool recall_sent = root.jiv({"agents", "mail", "send", agent, recall_request}).ok();

  auto logs = [&] { return root.jiv({"agents", "logs", agent}); };

  // 6. IDENTITY: the harness's own store names the session, or the agent recalls across processes.
  {
    Polled p = poll3([&]() -> std::optional<std::string> {
      auto read = logs();
      // The empty check is needed because searching for an empty string succeeds in any text, so a
      // row without a session id would otherwise pass on any readable log.
      if (!session_id.empty() && read.ok() && contains(read.output, session_id)) return std::string("local store artifact");
      if (resumed && recall_sent && contains(read.output, recall)) return recall;
      return std::nullopt;
    });
    // The detail is the session id on the recall route too, where it may be empty; make checks the
    // marker and not the detail.
    lines.push_back(p.evidence ? LineVerdict::make("IDENTITY", "pass", *p.evidence, p.attempts, session_id)
                               : not_observed("IDENTITY"));
  }

  // 7. CLAIM: someone live holds the claim the agent was asked to take.
  {
    Polled p = poll3([&]() -> std::optional<std::string> {
      auto read = root.jiv({"agents", "claim", "status", claim_key, "--json"});
      // A failed command, unreadable JSON and a missing or empty holder are all misses, so the
      // poll tries again instead of failing at once.
      if (!read.ok()) return std::nullopt;
      auto value = json_text::parse(read.output);
      if (!value) return std::nullopt;
      auto holder = json_text::str_member(*value, "holder");
      if (!holder || holder->empty()) return std::nullopt;
      return holder;
    });
    lines.push_back(p.evidence ? LineVerdict::make("CLAIM", "pass", "live claim holder", p.attempts, *p.evidence)
                               : not_observed("CLAIM"));
  }

  // 8. MAIL BOTH WAYS: a reply that was not yet there right after the mail was sent.
  {
    const std::string mail_nonce = hex128(time_text::unix_nanos_or_zero(time_text::Clock::now()));
    const std::string reply = "PROBE_REPLY=" + mail_nonce;
    (void)root.jiv({"agents", "mail", "send", agent, "PROBE_MAIL=" + mail_nonce});
    // Read once and held fixed over the three polls, so the line passes on a change from absent to
    // present and not on presence alone.
    const std::string snapshot = logs().output;
    Polled p = poll3([&]() -> std::optional<std::string> {
      if (contains(logs().output, reply) && !contains(snapshot, reply)) return reply;
      return std::nullopt;
    });
    lines.push_back(p.evidence
                        ? LineVerdict::make("MAIL BOTH WAYS", "pass", "worker response to sent message", p.attempts, reply)
                        : not_observed("MAIL BOTH WAYS"));
  }

  // Both halves are needed to address the pane. With either one empty, VIEW and SURVIVE become
  // skips, not failures.
  const bool has_pane = !mux_session.empty() && !pane_id.empty();
  // 9. VIEW: the harness's own screen through the pane.
  if (!has_pane) {
    lines.push_back(LineVerdict::make("VIEW", "skip", "harness-owned screen", 1, "harness supplied no native pane reference"));
  } else {
    const std::string target = mux_session + ":" + pane_id;
    Polled p = poll3([&]() -> std::optional<std::string> {
      auto read = root.jiv({"mux", "pane", "read", target});
      // A blank screen must be a miss: the screen text becomes the marker of the passing line, and
      // make stops the program on a pass whose marker is blank.
      if (read.ok() && !text::trim(read.output, text::Blanks::Unicode).empty()) return read.output;
      return std::nullopt;
    });
    lines.push_back(p.evidence ? LineVerdict::make("VIEW", "pass", "harness-owned screen", p.attempts, *p.evidence)
                               : not_observed("VIEW"));
  }

  // 10. SURVIVE: after the process is stopped and resumed, the prior turn is still there.
  if (!has_pane) {
    lines.push_back(LineVerdict::make("SURVIVE", "skip", "prior turn after process stop", 1,
                                      "no pane reference to stop and resume"));
  } else {
    // The kill comes before the resume and the request, so that the answer has to come from the
    // resumed agent. A command that fails does not end the step; its flag makes the three reads
    // miss.
    const bool killed = root.jiv({"mux", "pane", "kill", "--server", mux_session, pane_id}).ok();
    const bool back = root.jiv({"agents", "resume", agent}).ok();
    const bool asked = root.jiv({"agents", "mail", "send", agent, survive_request}).ok();
    const std::string snapshot = logs().output;
    Polled p = poll3([&]() -> std::optional<std::string> {
      auto read = logs().output;
      // The seed must be in both the snapshot and the new read, and the answer in the new read
      // alone. For example, an answer first seen in the second read passes with attempts 2.
      if (killed && back && asked && contains(snapshot, seed) && contains(read, seed) && contains(read, survive) &&
          !contains(snapshot, survive))
        return survive;
      return std::nullopt;
    });
    lines.push_back(p.evidence
                        ? LineVerdict::make("SURVIVE", "pass", "prior turn after process stop", p.attempts, survive)
                        : not_observed("SURVIVE"));
  }

  // 11-13.
  lines.push_back(row_matches_line(harness));
  // The script path is relative, so it resolves against the working directory set below; started
  // elsewhere, bash would not find the script.
  bounded_cmd::Command capture("bash", {"cli/scripts/smoke/capture-readiness-grid.sh", harness});
  capture.env["READINESS_SMOKE"] = "1";
  root.child_env(capture);
  capture.cwd = current_dir_or_dot();
  lines.push_back(manifest_pinned_line(harness, run_command_bounded(std::move(capture), 30)));
  // Comes last, after the steps that still read the agent or its root.
  lines.push_back(cleanup_line(root, agent));
  return out;
}

}  // namespace jiv::harness_reader
