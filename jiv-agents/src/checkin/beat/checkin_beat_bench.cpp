// One check-in beat of a lead over a lived-in project: a 100,000-row events
// journal (the beat's journal and the project's), a 100 MB Claude transcript of
// the lead's own session, and the `jiv` stand-in answering every view at once.
// Beside it, in the same run and taking turns with it, the baseline any beat
// must pay: a script that reads the same journal and transcript once each and
// runs the stand-in as many times as the beat does. Its figure is the ratio.
// A floor line beside it: the same script with the transcript read into one
// checked text in memory, as the lead's own-transcript reader must before any
// meter reads it (a 100 MB allocation filled and scanned once). A second floor
// line: the same script with the transcript mapped read-only and checked, as the
// reader now takes it (no buffer to allocate or fill). A third: the mapped floor
// with the child every beat must start and wait for, the title rename's
// `mail-inject`. A fourth: that floor with the two stored files every beat
// rewrites whole and syncs (the team binding and the refusal trend), as a
// beat of a team named once does. A fifth: that floor with every line of the
// transcript read once as a JSON document by the one-pass reader, as the
// meters must read the rows they count (the lead's turns, its tool calls and
// their results: three lines in four here).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/json_text/shared_line.h"
#include "base/json_text/top_fields.h"
#include "base/testkit/bench_util.h"
#include "base/text/text.h"
#include "home/paths/paths.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"
#include "registry/state/update.h"

namespace {

namespace fs = std::filesystem;
using namespace jiv;

constexpr int kRuns = 7;
constexpr int kJournalRows = 100'000;
constexpr std::size_t kTranscriptBytes = 100u << 20;
constexpr const char* kSession = "0b5e7a52-1f7c-4d3a-9a41-2f8e6c0d9b17";

void die(const std::string& what) {
  std::fprintf(stderr, "checkin_beat bench: %s\n", what.c_str());
  std::exit(1);
}

void setenv_or_die(const char* name, const std::string& value) {
  if (::setenv(name, value.c_str(), 1) != 0) die(std::string("setenv ") + name);
}

// Envelopes of the kinds a project journal fills with, about 200 bytes each;
// one in a thousand a routing decision of the lead.
void write_journal(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  const char* types[] = {"tool_used", "stop_decision_seen", "mail_sent", "node_touched"};
  for (int i = 0; i < kJournalRows; ++i) {
    const std::string ts = fmt::format("2026-01-01T{:02}:{:02}:{:02}.{:03}Z", (i / 3600000) % 24, (i / 60000) % 60,
                                       (i / 1000) % 60, i % 1000);
    if (i % 1000 == 0)
      out << fmt::format(
          R"({{"ts":"{}","type":"decision_span","source":"hook","data":{{"span_kind":"route","route":"self","trace":{{"trace_id":"t-{}","span_id":"s-{}","actor_session":"{}","actor_kind":"lead","comms":"mail"}}}}}})",
          ts, i, i, kSession);
    else
      out << fmt::format(
          R"({{"ts":"{}","type":"{}","source":"bench","data":{{"session_id":"s-{}","node_id":"n-{}","i":{},"note":"{}"}}}})",
          ts, types[i % 4], i % 37, i % 500, i, std::string(60, 'x'));
    out << "\n";
  }
}

// The lead's conversation: tool calls and their results, its own turns and
// the operator's, about 1 KB a line.
void write_transcript(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::trunc);
  const std::string pad(900, 'p');
  std::size_t written = 0;
  for (int i = 0; written < kTranscriptBytes; ++i) {
    const std::string ts = fmt::format("2026-01-01T{:02}:{:02}:{:02}.000Z", (i / 3600) % 24, (i / 60) % 60, i % 60);
    std::string line;
    switch (i % 4) {
      case 0:
        line = fmt::format(
            R"({{"type":"assistant","sessionId":"{}","timestamp":"{}","uuid":"a-{}","message":{{"role":"assistant","content":[{{"type":"tool_use","id":"tu-{}","name":"Bash","input":{{"command":"jiv backlog show x-{:04x} {}"}}}}]}}}})",
            kSession, ts, i, i, i % 65536, pad);
        break;
      case 1:
        line = fmt::format(
            R"({{"type":"user","sessionId":"{}","timestamp":"{}","uuid":"u-{}","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"tu-{}","content":"{}"}}]}}}})",
            kSession, ts, i, i - 1, pad);
        break;
      case 2:
        line = fmt::format(
            R"({{"type":"assistant","sessionId":"{}","timestamp":"{}","uuid":"a-{}","message":{{"role":"assistant","content":[{{"type":"text","text":"Please review the queue and tell me which node to take next. {}"}}]}}}})",
            kSession, ts, i, pad);
        break;
      default:
        line = fmt::format(
            R"({{"type":"user","sessionId":"{}","timestamp":"{}","uuid":"u-{}","message":{{"role":"user","content":"go on with the next node {}"}}}})",
            kSession, ts, i, pad);
    }
    out << line << "\n";
    written += line.size() + 1;
  }
}

std::size_t count_lines(const fs::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

}  // namespace

// The floor's own step: the transcript read whole into memory and checked as UTF-8.
int read_into_memory(const char* path) {
  auto text = safe_read::read_regular(path, safe_read::kStoreDocCap);
  if (!text) die(text.error().reason);
  return text::valid_utf8(*text) ? 0 : 1;
}

// The mapped floor's own step: the transcript mapped and checked as UTF-8.
int map_and_check(const char* path) {
  auto text = safe_read::map_regular(path, safe_read::kStoreDocCap);
  if (!text) die(text.error().reason);
  return text::valid_utf8(text->view()) ? 0 : 1;
}

// The stored-files floor's own step: the mapped floor's, then the team binding
// and the refusal trend rewritten whole and synced, each of its size.
int map_check_and_store(const char* path, const char* dir, bool read_rows) {
  auto text = safe_read::map_regular(path, safe_read::kStoreDocCap);
  if (!text) die(text.error().reason);
  if (!text::valid_utf8(text->view())) return 1;
  if (read_rows) {
    json_text::PlainDoc doc;
    std::size_t read = 0;
    json_text::each_line(text->view(), [&](std::string_view line) { read += doc.read(line, true) ? 1 : 0; });
    if (read == 0) die("no transcript row read");
  }
  const fs::path to(dir);
  for (const auto& [name, bytes] : {std::pair{"team_names.json", std::size_t{253}}, {"refusal-trend/a.json", 181}})
    if (auto w = atomic_file::write_file_atomic(to / name, std::string(bytes, 'x')); !w) die(w.error().text);
  return 0;
}

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc == 3 && std::string(argv[1]) == "--read-into-memory") return read_into_memory(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--map-and-check") return map_and_check(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--map-check-and-store") return map_check_and_store(argv[2], argv[3], false);
  if (argc == 4 && std::string(argv[1]) == "--map-check-store-and-read")
    return map_check_and_store(argv[2], argv[3], true);
  const std::string bins = fs::absolute(bin_dir()).lexically_normal().string();
  const std::string agents = bins + "/jiv-agents";
  const std::string fake_jiv = fs::path(bins + "/../fakes/bin/jiv").lexically_normal().string();
  const fs::path scratch = fs::absolute(scratch_dir()) / "checkin_beat_bench";
  std::system(("rm -rf '" + scratch.string() + "' && mkdir -p '" + scratch.string() + "'").c_str());
  point_home_at((scratch / "home").string());

  const fs::path repo = scratch / "repo";
  const fs::path journal = repo / ".jiv" / "events.jsonl";
  const fs::path projects = scratch / "projects";
  const fs::path transcript = projects / "-w" / (std::string(kSession) + ".jsonl");
  const fs::path fake_dir = scratch / "fake";
  const fs::path handoffs = scratch / "handoffs";
  fs::create_directories(repo / ".git");
  fs::create_directories(handoffs);
  fs::create_directories(fake_dir);
  write_journal(journal);
  write_transcript(transcript);

  state::RegistryEntry lead;
  lead.name = "w0";
  lead.short_id = "id-w0";
  lead.cwd = "/w";
  lead.harness = "claude";
  lead.harness_session_id = kSession;
  lead.status = state::AgentStatus::Live;
  lead.role_scope = "a";
  lead.role_level = 1;
  if (auto done = state::update_registry(paths::AgentsHome::from_env().registry_json(),
                                         [&](state::Registry& reg) { reg.agents = {lead}; });
      !done)
    die(done.error().message());

  // The lead's own session, its harness, the project and the stand-in, for the beat and the baseline alike.
  setenv_or_die("JIV_HARNESS_NAME", "claude");
  setenv_or_die("JIV_HARNESS_SESSION_ID", kSession);
  setenv_or_die("JIV_CLAUDE_PROJECTS_DIR", projects.string());
  setenv_or_die("JIV_REPO_ROOT", repo.string());
  setenv_or_die("JIV_BIN", fake_jiv);
  setenv_or_die("JIV_FAKE_DIR", fake_dir.string());
  for (const char* v : {"CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CLAUDE_SESSION_ID", "CODEX_THREAD_ID",
                        "CODEX_SESSION_ID", "OPENCODE_SESSION_ID", "GEMINI_SESSION_ID", "JIV_AGENT_HARNESS",
                        "JIV_AGENT_SESSION", "JIV_EVENTS_PATH"})
    ::unsetenv(v);

  const std::vector<std::string> beat = {agents,          "lead-checkin", "--scope",          "a",
                                         "--events-path", journal.string(), "--graph",        (scratch / "graph.db").string(),
                                         "--handoffs-dir", handoffs.string(), "--cwd",         repo.string(),
                                         "--no-emit"};
  // One beat first: it imports the journal into its store and names the team,
  // as the first beat of a project does once (the beats timed after it are
  // those of a named team); the stand-in's log says how many views one beat runs.
  std::string first;
  for (const auto& arg : beat) first += "'" + arg + "' ";  // the scratch paths hold no quote
  if (std::system((first + "--name alpha >/dev/null 2>&1").c_str()) != 0) die("the first beat failed");
  fs::remove(fake_dir / "calls.jsonl");
  time_command(beat, 1);
  const std::size_t views = count_lines(fake_dir / "calls.jsonl");

  std::string views_loop = "i=0; while [ $i -lt " + std::to_string(views) + " ]; do '" + fake_jiv +
                           "' agents org --json >/dev/null; i=$((i+1)); done";
  const std::string script =
      "cat '" + journal.string() + "' >/dev/null; cat '" + transcript.string() + "' >/dev/null; " + views_loop;
  const std::string floor = "cat '" + journal.string() + "' >/dev/null; '" + self_exe() +
                            "' --read-into-memory '" + transcript.string() + "'; " + views_loop;
  const std::string mapped = "cat '" + journal.string() + "' >/dev/null; '" + self_exe() + "' --map-and-check '" +
                             transcript.string() + "'; " + views_loop;
  // The title rename every beat makes: the program itself started as `mail-inject`
  // and waited for (here it finds no way into the session, as the beat's does).
  const std::string renamed = mapped + "; printf '/rename w0' | '" + agents + "' mail-inject --session " + kSession +
                              " --harness claude --self-send >/dev/null 2>&1";
  const fs::path stored = scratch / "stored";
  auto stored_floor = [&](const char* step) {
    return "cat '" + journal.string() + "' >/dev/null; '" + self_exe() + "' " + step + " '" + transcript.string() +
           "' '" + stored.string() + "'; " + views_loop + renamed.substr(mapped.size());
  };
  const std::string stores = stored_floor("--map-check-and-store");
  const std::string rows = stored_floor("--map-check-store-and-read");
  auto stats = time_commands({beat,
                              {"/bin/sh", "-c", script},
                              {"/bin/sh", "-c", floor},
                              {"/bin/sh", "-c", mapped},
                              {"/bin/sh", "-c", renamed},
                              {"/bin/sh", "-c", stores},
                              {"/bin/sh", "-c", rows}},
                             kRuns);
  report("check-in beat (100,000-row journal, 100 MB lead transcript, " + std::to_string(views) +
             " jiv views answering at once) vs reading the journal and transcript once and running the stand-in " +
             std::to_string(views) + " times",
         stats[0], stats[1]);
  report("floor: the same with the transcript read into one checked text in memory", stats[2], stats[1]);
  report("check-in beat vs that floor", stats[0], stats[2]);
  report("floor: the same with the transcript mapped read-only and checked as UTF-8", stats[3], stats[1]);
  report("check-in beat vs the mapped floor", stats[0], stats[3]);
  report("floor: the mapped floor with the title rename's mail-inject child started and waited for", stats[4],
         stats[1]);
  report("check-in beat vs that floor", stats[0], stats[4]);
  report("floor: that floor with the two stored files every beat rewrites and syncs", stats[5], stats[1]);
  report("check-in beat vs that floor", stats[0], stats[5]);
  report("floor: that floor with every transcript line read once as a JSON document", stats[6], stats[1]);
  report("check-in beat vs that floor", stats[0], stats[6]);
  return 0;
}
