/*
 * Runs the agent program's verbs as bounded children and turns each outcome into text for a
 * notice. Every runner goes through run_child, which sets the environment, output cap and
 * deadline; a separate renderer then reads the finished run, so notices can be built from a run
 * without starting anything. Most renderers settle a failed start and a time-out before they look
 * at the exit status, and only then choose which stream to quote. Child text is cleaned on the
 * way: lines lose their controls, and mail typed by the user is filtered and measured before it is
 * sent.
 */
#include "mux/agents/agent_actions.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/json_text/json_text.h"
#include "base/text/text.h"
#include "mux/agents/child_run.h"

namespace jiv::mux_agents::agent_actions {

namespace {

using dispatch_launch::clean_line;
using dispatch_launch::first_line_or;
using RunResult = Result<bounded_cmd::Output, bounded_cmd::Error>;

// The text's lines at LF, one CR before each LF dropped; a last line counts without its LF.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    // Only a CR that stands before an LF goes: "a\r\nb\r" gives "a" and "b\r".
    if (nl < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

// A child's text made one line of a notice: each non-blank line cleaned of its
// controls, the lines joined with " / ".
std::string one_line(std::string_view text) {
  std::string out;
  for (std::string_view line : lines_of(text)) {
    const std::string kept = clean_line(line);
    // Blank lines leave no empty slot between separators: "a", a blank line and "b" become "a /
    // b".
    if (kept.empty()) continue;
    if (!out.empty()) out += " / ";
    out += kept;
  }
  return out;
}

// The name an OS error's class is printed with.
std::string_view kind_name(int err) {
  switch (err) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EINTR: return "Interrupted";
    default: return "Other";
  }
}

std::string timed_out_text(std::string_view what, std::string_view name) {
  return std::string(what) + " " + std::string(name) + ": timed out";
}

// The rename and mail outcome: timed out, could not start, else the first line
// of the stream the exit status points at, else the fallback.
std::string verb_notice(std::string_view program, std::string_view what, std::string_view name, const RunResult& run,
                        std::string_view ok_fallback, std::string_view failed_fallback) {
  // The label names the verb and the agent, and serves only the failed start; the other outcomes
  // are worded from the stream or the fallbacks.
  const std::string label = std::string(what) + " " + std::string(name);
  if (!run) return spawn_failure_text(label, program, run.error());
  if (run->timed_out) return timed_out_text(what, name);
  if (run->success()) return first_line_or(text::utf8_lossy(run->out), ok_fallback);
  return first_line_or(text::utf8_lossy(run->err), failed_fallback);
}

// Digits only after one optional "+", within 64 bits.
std::optional<uint64_t> unsigned_decimal(std::string_view s) {
  // from_chars does not accept a leading plus, so it is taken off first: "+12" gives 12, while "+"
  // alone and "++1" are refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "12x", and the error code covers a number past 64
  // bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

RunResult run_child(const std::string& program, std::vector<std::string> args, Clock::duration timeout,
                    std::vector<std::pair<std::string, std::string>> extra_env) {
  bounded_cmd::Command cmd(program, std::move(args));
  cmd.env["JIV_CALLER_KIND"] = "mux";
  // The extra entries are set after the caller kind, so one with the same name would replace it.
  for (auto& [k, v] : extra_env) cmd.env[k] = std::move(v);
  cmd.keep_cap = kStreamKeep;
  // The duration becomes a fixed point in time here, so starting the child counts against the time
  // allowed.
  return bounded_cmd::output_until(std::move(cmd), Clock::now() + timeout);
}

AgentVerbOutput run_agent_verb(const std::string& program, Clock::duration timeout, const std::string& verb,
                               const std::string& target) {
  const RunResult run = run_child(program, {verb, target}, timeout);
  AgentVerbOutput out;
  // Exactly one of three outcomes is filled in. The reason for a failed start is dropped, and so
  // is output gathered before a time-out.
  if (!run) {
    out.unavailable = true;
  } else if (run->timed_out) {
    out.timed_out = true;
  } else {
    out.stdout_text = text::utf8_lossy(run->out);
    out.stderr_text = text::utf8_lossy(run->err);
    out.success = run->success();
  }
  return out;
}

std::string render_agent_verb(std::string_view verb, std::string_view target, const AgentVerbOutput& run) {
  const std::string head = std::string(verb) + " " + std::string(target);
  if (run.timed_out) return head + ": timed out";
  if (run.unavailable) return head + ": unavailable";
  // Success is worded from the verb alone: "stop" gives "stopped", and any other verb reads as
  // "removed".
  if (run.success) return std::string(verb == "stop" ? "stopped " : "removed ") + std::string(target);
  // All of the error stream's non-blank lines are kept, joined into one, since the reason may not
  // be on the first.
  const std::string err = one_line(run.stderr_text);
  if (!err.empty()) return head + ": failed: " + err;
  return head + ": failed";
}

std::string measure_remove_notice(std::string_view target, const AgentVerbOutput& run) {
  if (run.success) {
    const auto lines = lines_of(run.stdout_text);
    // The search runs backwards, so the notice quotes the last non-blank line of the output. If
    // there is none, or the verb failed, the plain rendering below takes over.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (const std::string line = clean_line(*it); !line.empty())
        return "removed " + std::string(target) + " (" + line + ")";
  }
  return render_agent_verb("rm", target, run);
}

std::string spawn_failure_text(std::string_view label, std::string_view program, const bounded_cmd::Error& error) {
  // An os_error of 0 means the system gave no number, so the error's own text is used. With ENOENT
  // on Linux the ending reads "(kind NotFound, errno Some(2))".
  const std::string what = error.os_error ? std::strerror(error.os_error) : error.text;
  const std::string number = error.os_error ? "Some(" + std::to_string(error.os_error) + ")" : "None";
  return std::string(label) + ": spawning " + std::string(program) + " failed: " + what + " (kind " +
         std::string(kind_name(error.os_error)) + ", errno " + number + ")";
}

std::string rename_notice(std::string_view program, std::string_view name, std::string_view new_name,
                          const RunResult& run) {
  // The fallbacks appear only when the chosen stream yields no line: standard output on success,
  // standard error on refusal.
  return verb_notice(program, "rename", name, run, "renamed " + std::string(name) + " -> " + std::string(new_name),
                     "rename " + std::string(name) + ": refused");
}

std::string run_agent_rename(const std::string& program, Clock::duration timeout, const std::string& name,
                             const std::string& new_name) {
  return rename_notice(program, name, new_name, run_child(program, {"rename", name, "--name", new_name}, timeout));
}

std::string mail_notice(std::string_view program, std::string_view name, const RunResult& run) {
  return verb_notice(program, "mail", name, run, "mailed " + std::string(name),
                     "mail " + std::string(name) + ": failed");
}

std::string run_mail(const std::string& program, Clock::duration timeout, const std::string& name,
                     const std::string& text) {
  // The text is one argument after "--": no shell reads it and it cannot pass for an option.
  return mail_notice(
      program, name,
      run_child(program, {"agents", "mail", "send", "--from-name", "mux-peek", "--", name, text}, timeout));
}

Result<std::string, std::string> sanitize_mail_text(std::string_view typed) {
  std::string kept;
  kept.reserve(typed.size());
  for (size_t i = 0; i < typed.size();) {
    const auto cp = text::decode_lenient(typed, i);
    // Controls are C0, DEL and C1, line breaks and tabs among them. They are removed without a
    // space in their place, so "a", a line break and "b" become "ab"; undecodable bytes are kept.
    const bool control = cp.valid && (cp.cp < 0x20 || (cp.cp >= 0x7F && cp.cp < 0xA0));
    if (!control) kept.append(typed.substr(i, cp.len));
    i += cp.len;
  }
  // Trimming comes after the filter, so blanks that stood behind a control at either end go too,
  // and a message of controls alone counts as empty.
  const std::string_view trimmed = text::trim(kept, text::Blanks::Unicode);
  if (trimmed.empty()) return Err(std::string("message is empty"));
  // The limit counts decoded characters, not bytes, so an accented letter in two bytes counts
  // once. A message of exactly the limit passes.
  size_t chars = 0;
  for (size_t i = 0; i < trimmed.size(); ++chars) i += text::decode_lenient(trimmed, i).len;
  if (chars > kMailMaxChars) return Err(std::string("message too long"));
  return std::string(trimmed);
}

std::string reap_notice(std::string_view stdout_text) {
  const auto doc = json_text::parse(text::trim(stdout_text, text::Blanks::Unicode));
  // The caller gets here only after a successful exit, so output that does not parse still reports
  // a finished reap, without a count.
  if (!doc) return "reap: done";
  // The reap verb's report lists the rows it retired under "retired"; a document
  // naming its list "reaped" is counted the same way.
  if (doc->is_object())
    for (const char* key : {"retired", "reaped"})
      if (const auto it = doc->find(key); it != doc->end() && it->is_array())
        return "reaped " + std::to_string(it->size());
  // A document that parses but holds neither list as an array is reported as zero rows.
  return "reaped 0";
}

// Rebuilds how far a sweep got from its progress lines. For "reap: scan a", "reap: removed 1",
// "reap: scan b" it says 2 rows scanned, 1 removed, and b in flight.
std::string reap_progress_note(std::string_view stderr_text) {
  constexpr std::string_view kScan = "reap: scan ", kRemoved = "reap: removed ", kCascade = "reap: cascade ";
  uint64_t scanned = 0, removed = 0;
  bool removed_seen = false;
  std::optional<std::string> in_flight;
  for (std::string_view line : lines_of(stderr_text)) {
    if (line.starts_with(kScan)) {
      ++scanned;
      in_flight = clean_line(line.substr(kScan.size()));
    } else if (line.starts_with(kRemoved)) {
      // Each readable number replaces the one before, so the lines are taken as running totals and
      // not added up. An unreadable one changes nothing.
      if (const auto n = unsigned_decimal(text::trim(line.substr(kRemoved.size())))) {
        removed = *n;
        removed_seen = true;
      }
    } else if (line.starts_with(kCascade)) {
      // A cascade line changes what is in flight but does not count as a scanned row.
      in_flight = clean_line(line.substr(kCascade.size()));
    }
  }
  // A removed line is progress even when its number is 0; cascade lines alone are not.
  if (scanned == 0 && !removed_seen) return "no rows scanned before the deadline";
  return "scanned " + std::to_string(scanned) + " row(s), removed " + std::to_string(removed) +
         " before the deadline, in flight: " + (in_flight && !in_flight->empty() ? *in_flight : std::string("none"));
}

std::string reap_closing(std::string_view program, const RunResult& run) {
  // The spawn wording is used only when the child never started; an error after the start gives
  // the shorter notice.
  if (!run) return run.error().started ? "reap: unavailable" : spawn_failure_text("reap", program, run.error());
  if (run->timed_out)
    return "reap: timed out at " + std::to_string(kVerbTimeout.count()) + "s; " +
           reap_progress_note(text::utf8_lossy(run->err)) +
           ". Retrying is safe: the sweep is per-row and a removed row stays gone.";
  if (!run->success()) return "reap: failed";
  return reap_notice(text::utf8_lossy(run->out));
}

std::string run_reap(const std::string& program, Clock::duration timeout) {
  // Standard output is parsed as the report after a success, while standard error is read for
  // progress lines after a time-out.
  return reap_closing(program, run_child(program, {"reap", "--json", "--no-mux"}, timeout, {{"JIV_REAP_PROGRESS", "1"}}));
}

namespace {

// The line with its C0 and C1 controls removed; bytes that are not UTF-8 are kept.
std::string strip_controls(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    const unsigned char b = static_cast<unsigned char>(line[i]);
    // Scanning bytes is enough here: in UTF-8 no byte of a multi-byte character is below 0x80, so
    // none is mistaken for an ASCII control.
    if (b < 0x20 || b == 0x7F) {
      ++i;
      continue;
    }
    // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < line.size()) {
      const unsigned char n = static_cast<unsigned char>(line[i + 1]);
      // Only the pair is dropped. C2 A0, the no-break space, falls outside the range and is kept,
      // as is a C2 with nothing after it.
      if (n >= 0x80 && n <= 0x9F) {
        i += 2;
        continue;
      }
    }
    out += line[i++];
  }
  return out;
}

}  // namespace

Result<spawn_journal::ReentryVerdict, std::string> run_reentry_plan(const std::string& program, Clock::duration timeout,
                                                                    const std::string& name,
                                                                    std::string_view transition) {
  const std::string label = "re-entry plan for " + name;
  const RunResult run = run_child(program, {"reentry-plan", name, "--transition", std::string(transition)}, timeout);
  if (!run) return Err(spawn_failure_text(label, program, run.error()));
  if (run->timed_out) return Err(label + ": timed out");
  // A refusal is reported in the child's own words when its error stream has a line, else with the
  // label.
  if (!run->success()) return Err(first_line_or(text::utf8_lossy(run->err), label + ": refused"));
  auto verdict = spawn_journal::ReentryVerdict::from_plan_json(text::utf8_lossy(run->out));
  // The exit was a success but the plan could not be read, so the parser's reason is passed on
  // under the agent's name.
  if (!verdict) return Err(name + ": " + verdict.error());
  return verdict;
}

PlanResults run_plan_batch(const std::string& program, Clock::duration timeout,
                           const std::vector<std::pair<std::string, std::string>>& pairs) {
  // A failed plan is stored as its error and does not stop the batch. When a key occurs twice, the
  // later plan replaces the earlier one.
  PlanResults results;
  // One after another: a batch of plans must not start a crowd of agent children at once.
  for (const auto& [key, name] : pairs) results.insert_or_assign(key, run_reentry_plan(program, timeout, name, "revive"));
  return results;
}

// Picks the first or last line that is not blank once its controls are gone. The blank test trims,
// but the returned line keeps its own leading and trailing spaces.
std::optional<std::string> resume_output_line(std::string_view text, bool last) {
  std::optional<std::string> found;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::string_view raw = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    std::string line = strip_controls(raw);
    if (!text::trim(line, text::Blanks::Unicode).empty()) {
      found = std::move(line);
      // When the last line is wanted the scan goes on, and each later non-blank line replaces the
      // one found.
      if (!last) return found;
    }
    // Without this stop, the step below would wrap npos round to 0 and scan the text again from
    // the start.
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return found;
}

std::string render_resume_notice(const std::string& name, const AgentVerbOutput& out) {
  if (out.timed_out) return "resume " + name + ": timed out";
  if (out.unavailable) return "resume " + name + ": unavailable";
  if (out.success) {
    // A success quotes the last line, with standard output first, because the result stands at the
    // end of what was printed before it.
    if (auto l = resume_output_line(out.stdout_text, true)) return *l;
    if (auto l = resume_output_line(out.stderr_text, true)) return *l;
    return "resumed " + name;
  }
  // A failure reverses both choices: the first line is quoted, and standard error is asked before
  // standard output.
  if (auto l = resume_output_line(out.stderr_text, false)) return *l;
  if (auto l = resume_output_line(out.stdout_text, false)) return *l;
  return "resume " + name + ": failed";
}

}  // namespace jiv::mux_agents::agent_actions
