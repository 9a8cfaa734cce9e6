// The CPU share axis: the footprint probe's answer and what the gate makes of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>

#include <fmt/format.h>

#include "base/text/text.h"
#include "base/time_text/time_text.h"
#include "board/budget/run.h"
#include "evidence/scrape/scrape.h"
#include "fleet/capacity/machine_sample.h"
#include "home/paths/paths.h"
#include "os/bounded_cmd/bounded_cmd.h"
#include "os/env/env.h"
#include "os/machine/machine.h"
#include "os/safe_read/safe_read.h"
#include "protocol/wire/drift.h"
#include "spawn/gate/axes.h"

namespace jiv::spawn_gate {

namespace {

// The timeout message in footprint_cause_raw spells this out as a literal "8s", so the two have to
// change together.
constexpr auto kProbeDeadline = std::chrono::seconds(8);
// The share of the machine's cores the fleet may take before spawns are held.
constexpr double kShareCeiling = 0.85;

// Typed readers: a member of the wrong type fails the whole answer.
struct Reader {
  // Held by reference: the JSON value must outlive the Reader.
  const Json& obj;
  // Reads only ever clear this flag, so a caller can take a whole run of fields and test it once
  // at the end, before trusting a value.
  bool ok = true;

  // Absent and null both read as no value; they fail the answer only when the field is required.
  std::optional<std::string> text(const char* k, bool required = false) {
    auto it = obj.find(k);
    if (it == obj.end() || it->is_null()) {
      if (required) ok = false;
      return std::nullopt;
    }
    if (!it->is_string()) {
      ok = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  // An absent member counts as 0, but an explicit null is not a number and fails the answer.
  // Fields where null is legitimate go through opt_number instead.
  double number(const char* k) {
    auto it = obj.find(k);
    if (it == obj.end()) return 0;
    if (!it->is_number()) {
      ok = false;
      return 0;
    }
    return it->get<double>();
  }
  std::optional<double> opt_number(const char* k) {
    auto it = obj.find(k);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) {
      ok = false;
      return std::nullopt;
    }
    return it->get<double>();
  }
  // Takes only non-negative integers: 3 passes, while -1 and 3.0 clear the flag.
  std::uint64_t count(const char* k) {
    auto it = obj.find(k);
    if (it == obj.end()) return 0;
    if (!it->is_number_unsigned()) {
      ok = false;
      return 0;
    }
    return it->get<std::uint64_t>();
  }
};

std::optional<AdmissionPayload> parse_admission(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Reader r{v};
  AdmissionPayload a;
  // A missing required field clears r.ok, so the check further down returns before these three
  // optionals are dereferenced. Keep that check ahead of the dereferences.
  auto verdict = r.text("verdict", true), axis = r.text("axis", true), reason = r.text("reason", true);
  a.share_low = r.number("share_low");
  a.share_high = r.number("share_high");
  a.bound = r.text("bound").value_or("");
  a.fleet_cores = r.number("fleet_cores");
  a.machine_cores = r.number("machine_cores");
  a.capacity_cores = r.number("capacity_cores");
  a.ceiling = r.number("ceiling");
  a.gap = r.text("gap");
  a.top_holder = r.text("top_holder");
  if (!r.ok) return std::nullopt;
  a.verdict = *verdict, a.axis = *axis, a.reason = *reason;
  return a;
}

// Builds the payload for each case where check_cpu_axis has no usable reading. The share and core
// figures keep their defaults, so only the verdict, axis, reason and bound carry meaning here.
AdmissionPayload instrument_refusal(const std::string& detail) {
  AdmissionPayload a;
  a.verdict = "refuse";
  a.axis = "cpu_instrument";
  a.reason = "spawn-gate: the CPU instrument is unreadable (" + detail +
             "); read the instrument yourself with `jiv doctor footprint --json --cause-only`; refusing to spawn "
             "(--force to bypass)";
  a.bound = "exact";
  return a;
}

// Splits PATH on colons and keeps empty entries, which resolves_on_path reads as the current
// directory. "/a::/b" gives "/a", "" and "/b", and a trailing colon adds one last empty entry.
std::vector<std::string> path_dirs() {
  std::vector<std::string> out;
  auto path = env::var("PATH");
  if (!path) return out;
  std::string_view p(*path);
  while (true) {
    auto c = p.find(':');
    out.emplace_back(p.substr(0, c));
    if (c == std::string_view::npos) break;
    p.remove_prefix(c + 1);
  }
  return out;
}

}  // namespace

// An empty result means the text is malformed. A well-formed answer that reports an error or lacks
// an admission still parses, so that check_cpu_axis can give each case its own reason.
std::optional<FootprintCausePayload> parse_footprint_payload(std::string_view text) {
  auto v = json_text::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Reader r{*v};
  FootprintCausePayload p;
  p.attribution_gap = r.text("attribution_gap");
  p.spare_pool_process_count = r.count("spare_pool_process_count");
  p.spare_pool_cpu_cores = r.number("spare_pool_cpu_cores");
  p.load_1m = r.opt_number("load_1m");
  p.cpu_capacity_cores = r.number("cpu_capacity_cores");
  p.error = r.text("error");
  // An absent or null admission is left empty, but one that is present and malformed rejects the
  // whole answer rather than passing as absent.
  if (auto it = v->find("admission"); it != v->end() && !it->is_null()) {
    p.admission = parse_admission(*it);
    if (!p.admission) return std::nullopt;
  }
  if (auto it = v->find("top"); it != v->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& t : *it) {
      if (!t.is_object()) return std::nullopt;
      // Each entry gets its own Reader, whose flag is separate from the outer one, so it has to be
      // tested inside the loop.
      Reader tr{t};
      TopConsumer c{tr.number("cpu_percent"), tr.text("command").value_or("")};
      if (!tr.ok) return std::nullopt;
      p.top.push_back(std::move(c));
    }
  }
  if (!r.ok) return std::nullopt;
  return p;
}

bool resolves_on_path(const std::string& program) {
  // The error_code overloads turn a filesystem error into a plain "not found" instead of an
  // exception.
  std::error_code ec;
  // A name with a slash is a path already and skips the PATH search, as a shell would do.
  if (program.find('/') != std::string::npos) return std::filesystem::exists(program, ec);
  if (!env::var("PATH")) return false;
  for (const auto& d : path_dirs())
    if (std::filesystem::is_regular_file(std::filesystem::path(d.empty() ? "." : d) / program, ec)) return true;
  return false;
}

std::optional<std::string> proc_footprint_answer() { return proc_footprint_answer(machine::read_cpu_stat()); }

// Failures travel inside the JSON as an "error" member, not as an empty optional; check_cpu_axis
// turns that member into a refusal. When both readings are missing, the message names stat.
std::optional<std::string> proc_footprint_answer(const std::optional<machine::CpuStat>& cpu) {
  auto load = machine::read_loadavg();
  Json out = Json::object();
  if (!cpu || !load) {
    out["error"] = fmt::format("{} unreadable under {}", !cpu ? "stat" : "loadavg", machine::proc_root().string());
    return json_text::compact_dumps(out);
  }
  // Without per-process attribution the whole machine's runnable load stands for
  // the fleet's: an upper bound, so the gate holds early rather than late.
  double cores = static_cast<double>(cpu->cores);
  // On 8 cores a load of 6.8 gives 0.85, which holds because the ceiling itself counts as over; a
  // load of 6.0 gives 0.75 and admits.
  double share = load->load_1m / cores;
  bool hold = share >= kShareCeiling;
  Json a = Json::object();
  a["verdict"] = hold ? "hold" : "admit";
  a["axis"] = "fleet_cpu_share";
  a["reason"] =
      hold ? fmt::format(
                 "spawn-gate: fleet CPU share {:.1f}% is at or over the {:.1f}% ceiling "
                 "(1-minute load {:.2f} on {} cores); holding the spawn",
                 share * 100, kShareCeiling * 100, load->load_1m, cpu->cores)
           : fmt::format("fleet CPU share {:.1f}% is under the {:.1f}% ceiling", share * 100, kShareCeiling * 100);
  // There is a single estimate, so both ends of the range are equal.
  a["share_low"] = share;
  a["share_high"] = share;
  a["bound"] = "machine_load";
  a["fleet_cores"] = load->load_1m;
  a["machine_cores"] = cores;
  a["capacity_cores"] = cores;
  a["ceiling"] = kShareCeiling;
  out["load_1m"] = load->load_1m;
  out["cpu_capacity_cores"] = cores;
  out["admission"] = std::move(a);
  // No process list is gathered on this path, so there are no top consumers to name.
  out["top"] = Json::array();
  return json_text::compact_dumps(out);
}

// Returns the answer first and the error second, with exactly one of them set. The sources are
// tried in order: the dedicated program on PATH, then /proc, then the command from jiv_py_cmd.
// Answers from all three are offered to the cache.
std::pair<std::optional<std::string>, std::optional<std::string>> footprint_cause_raw() {
  std::vector<std::string> command;
  if (resolves_on_path("jiv-footprint-cause")) {
    command = {"jiv-footprint-cause"};
  } else if (auto cpu = machine::read_cpu_stat()) {
    // The reading that shows /proc is there is the one the answer is built from.
    auto answer = proc_footprint_answer(cpu);
    if (answer) footprint_cache::persist_footprint_cache(*answer);
    return {answer, std::nullopt};
  } else {
    // This list must hold at least one word, since command[0] is taken as the program below.
    command = org_board::budget::jiv_py_cmd();
    for (const char* w : {"doctor", "footprint", "--json", "--cause-only"}) command.emplace_back(w);
  }
  const std::string program = command[0];
  bounded_cmd::Command cmd(program, std::vector<std::string>(command.begin() + 1, command.end()));
  // The deadline is on the steady clock, so a change to the wall clock cannot stretch or shorten
  // it.
  auto r = bounded_cmd::output_until(std::move(cmd), std::chrono::steady_clock::now() + kProbeDeadline);
  if (!r) return {std::nullopt, fmt::format("footprint probe {} could not run: {}", program, r.error().message())};
  // Death by SIGKILL is reported as the deadline running out. Other exit statuses are not
  // examined: whatever the probe printed goes on to the parser, which decides whether it is
  // usable.
  if (r->signal() == SIGKILL)
    return {std::nullopt, fmt::format("footprint probe {} did not answer inside 8s; that is the probe's clock, not a "
                                      "reading of fleet CPU",
                                      program)};
  if (!text::valid_utf8(r->out))
    return {std::nullopt, fmt::format("footprint probe {} wrote non-UTF-8 output", program)};
  // Text that is not JSON is not stored, so the previous cache survives it, but it is still
  // returned and check_cpu_axis then refuses it.
  footprint_cache::persist_footprint_cache(r->out);
  return {r->out, std::nullopt};
}

// Pairs the admission with a short refusal code. The tests run from no answer, through unparseable
// and reported error, to missing admission. The error comes before the admission because an error
// answer from /proc has no admission, and its own text says more.
CpuAxisReading check_cpu_axis(const std::optional<std::string>& answer, const std::optional<std::string>& error) {
  if (!answer)
    return {instrument_refusal(error.value_or("the footprint probe produced no payload")), "cpu_instrument_unreadable"};
  auto p = parse_footprint_payload(*answer);
  if (!p) return {instrument_refusal("the footprint probe wrote an unparseable payload"), "cpu_instrument_unreadable"};
  if (p->error) return {instrument_refusal(*p->error), "cpu_instrument_unreadable"};
  if (!p->admission) return {instrument_refusal("the payload carries no admission"), "cpu_instrument_unreadable"};
  // Any other verdict, "hold" included, leaves the code empty, so a held spawn shows only in the
  // payload's verdict.
  std::string rr = p->admission->verdict == "refuse"        ? "cpu_instrument_unreadable"
                   : p->admission->verdict == "undecidable" ? "cpu_share_undecidable"
                                                            : "";
  return {*p->admission, rr};
}

// Shares are stored as fractions and printed as percentages: 0.912 becomes 91.2%. The low end of
// the range is the one shown.
std::string held_progress_line(const AdmissionPayload& a, std::uint64_t waited_s) {
  return fmt::format("still held: fleet {:.1f}% over {:.1f}%, waited {}s{}", a.share_low * 100, a.ceiling * 100,
                     waited_s, a.top_holder ? "; top holder " + *a.top_holder : "");
}

MachineReadingNotes machine_reading_notes() {
  // The status view shows a probe answer up to ten minutes old rather than pay a run.
  auto [text, error] = footprint_cache::footprint_cause_cached(std::chrono::seconds(600));
  // Stays empty when the probe failed or its answer does not parse. That drops the spare-pool
  // figures and the keeper note, but not the machine line.
  std::optional<FootprintCausePayload> answer;
  if (text) answer = parse_footprint_payload(*text);
  MachineReadingNotes notes;
  auto home = paths::AgentsHome::from_env().path();
  if (auto row = machine_sample::newest(home / "events.jsonl")) {
    notes.machine_line = machine_sample::footer_line(*row, time_text::now());
    if (answer && answer->spare_pool_process_count != 0)
      notes.machine_line += fmt::format(" claude_spare_pool={}proc/{:.2f}cores", answer->spare_pool_process_count,
                                        answer->spare_pool_cpu_cores);
  } else {
    notes.machine_line = "no machine_sample row yet; the daemon's machine_watch arm writes one every 300s";
  }
  if (answer) {
    std::vector<std::string> commands;
    for (const auto& t : answer->top) commands.push_back(t.command);
    notes.keeper_note = drift::keeper_path_note(commands, drift::running_program());
  }
  return notes;
}

}  // namespace jiv::spawn_gate

namespace jiv::footprint_cache {

// Best effort: each failure returns quietly, because callers already hold the answer. The payload
// is wrapped with its write time, which footprint_cause_cached needs to judge its age.
void persist_footprint_cache(const std::string& answer) {
  auto v = json_text::parse(answer);
  if (!v) return;
  spawn_gate::Json doc = spawn_gate::Json::object();
  doc["written_at"] = time_text::rfc3339_seconds(time_text::now());
  doc["payload"] = std::move(*v);
  // A cache, not a record: written in place without a sync. A reader that meets a
  // torn file cannot parse it and runs the probe, whose answer rewrites the file.
  auto home = paths::AgentsHome::from_env().path();
  // A failure here is not tested; the open below then fails and ends the write.
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  const std::string text = json_text::compact_dumps(doc);
  // Overwritten, then cut to its length, rather than emptied first: emptying a
  // file the filesystem still writes back from the last gate waits for that
  // write, and makes the filesystem flush this one when it is closed.
  int fd = ::open((home / "footprint-cache.json").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  // Each write resumes at the offset reached so far, so a short write loses nothing. An
  // interrupted call is retried, and any other failure leaves done below the text size.
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Cutting matters when the new text is shorter: 900 bytes written over a 1200-byte file would
  // leave 300 old bytes behind the JSON. It is skipped when the sizes already match or the write
  // fell short.
  struct stat st {};
  if (done == text.size() && ::fstat(fd, &st) == 0 && st.st_size != static_cast<off_t>(done))
    (void)::ftruncate(fd, static_cast<off_t>(done));
  ::close(fd);
}

// Returns the same pair as footprint_cause_raw. Anything wrong with the cache file counts as a
// miss, and a miss can cost a full probe run.
std::pair<std::optional<std::string>, std::optional<std::string>> footprint_cause_cached(std::chrono::seconds max_age) {
  auto path = paths::AgentsHome::from_env().path() / "footprint-cache.json";
  auto text = safe_read::read_regular(path, 16u << 20);
  if (text) {
    auto doc = json_text::parse(*text);
    if (doc && doc->is_object() && doc->contains("written_at") && (*doc)["written_at"].is_string() &&
        doc->contains("payload")) {
      // A timestamp later than the current clock is a miss too; otherwise a clock set back would
      // keep an old answer alive. With a limit of 600 seconds, an answer exactly 600 seconds old
      // is still used.
      auto at = time_text::parse_rfc3339((*doc)["written_at"].get<std::string>());
      auto now = time_text::now();
      if (at && *at <= now && now - *at <= max_age) return {json_text::compact_dumps((*doc)["payload"]), std::nullopt};
    }
  }
  return spawn_gate::footprint_cause_raw();
}

}  // namespace jiv::footprint_cache
