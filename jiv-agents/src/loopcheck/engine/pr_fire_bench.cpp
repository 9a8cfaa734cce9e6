// The cost of one green-PR stop fire against the stand-in gh: with a review
// journal of 50,000 attestations over 200 other heads beside the same fire with
// an empty journal (the attestation scan must not cost in proportion to the
// journal), and beside a script that runs the same gh and git commands in turn
// plus the floor of the fire's durable writes.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testkit/bench_util.h"
#include "base/time_text/time_text.h"
#include "home/paths/paths.h"
#include "journal/event_store/append.h"
#include "loopcheck/coverage/pr_facts.h"
#include "store/store_conn/testing/durable_floor.h"

namespace {

using jiv::store_conn::testing::durable_inserts;

namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string hex40(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", i + 1);
  return buf;
}

// `n` passing attestations spread over `heads` heads of other branches.
void fill_attestations(const fs::path& journal, int n, int heads) {
  std::vector<std::string> lines;
  const std::string ts = jiv::time_text::now_rfc3339_ms();
  for (int i = 0; i < n; ++i) {
    const int h = i % heads;
    lines.push_back("{\"ts\":\"" + ts + "\",\"type\":\"review_attestation\",\"source\":\"hook\",\"data\":{\"reviewer\":"
                    "\"code-review\",\"head_sha\":\"" + hex40(h) + "\",\"branch\":\"other-" + std::to_string(h) +
                    "\",\"verdict\":\"pass\",\"session_id\":\"s" + std::to_string(i) + "\",\"attester_session_id\":\"s" + std::to_string(i) + "\"}}");
    if (lines.size() == 5000 || i + 1 == n) {
      if (!jiv::event_store::append_envelopes(journal, lines))
        std::fprintf(stderr, "pr fire bench: could not fill %s\n", journal.c_str());
      lines.clear();
    }
  }
}

struct Checkout {
  fs::path work, fake;
  std::string head;
};

// A checkout on branch "feature" with one commit, hosted CI declared, and the
// stand-in gh's answers for its open, green PR #7.
Checkout checkout(const fs::path& root, const std::string& name) {
  Checkout c{root / name, root / (name + "-gh"), ""};
  write(c.work / ".jiv" / "target-state.md", "---\njiv_id: 20260105T093000Z-wx12-0a1b2c\n---\n");
  write(c.work / ".github" / "workflows" / "ci.yml", "on: push\n");
  const std::string init = "cd " + sh_quote(c.work.string()) +
                           " && git init -q -b feature . && git -c user.name=b -c user.email=b@b commit -q "
                           "--allow-empty -m b";
  if (std::system(init.c_str()) != 0) std::fprintf(stderr, "pr fire bench: git init failed in %s\n", c.work.c_str());
  std::ifstream head(c.work / ".git" / "refs" / "heads" / "feature");
  std::getline(head, c.head);
  const fs::path gh = c.fake / "gh";
  write(gh / "pr view --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author.out",
        "{\"state\":\"OPEN\",\"number\":7,\"headRefName\":\"feature\",\"headRefOid\":\"" + c.head +
            "\",\"mergeable\":\"MERGEABLE\",\"baseRefName\":\"main\"}");
  write(gh / "pr checks 7 --json name,state,bucket,startedAt,workflow.out",
        "[{\"name\":\"lint\",\"bucket\":\"pass\",\"startedAt\":\"2026-01-01T00:00:00Z\",\"workflow\":\"ci\"}]");
  write(gh / "pr view 7 --json reviews.out", "{\"reviews\":[]}");
  return c;
}

// The first line a shell command prints, its standard error left alone.
std::string first_line_of(const std::string& command) {
  std::string line;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    if (std::fgets(buf, sizeof buf, p)) line = buf;
    while (std::fgets(buf, sizeof buf, p)) {
    }
    ::pclose(p);
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace jiv::bench;
  if (argc >= 3 && std::string(argv[1]) == "--durable-inserts") return durable_inserts(argc - 2, argv + 2);
  // Absolute: the fire's children and the script's commands run in the checkout,
  // where a path relative to this process's directory names nothing.
  const std::string bins = fs::absolute(bin_dir()).lexically_normal().string();
  const std::string gh = (fs::path(bins) / ".." / "fakes" / "bin" / "gh").lexically_normal().string();
  if (!fs::exists(gh)) {
    std::fprintf(stderr, "pr fire bench: the stand-in gh is not built (%s)\n", gh.c_str());
    return 1;
  }
  fs::path root = fs::path(scratch_dir()) / ("jiv-pr-fire-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "home");
  point_home_at((root / "home").string());
  setenv("JIV_LOOPCHECK_GH_BIN", gh.c_str(), 1);
  setenv("JIV_LOOPCHECK_NO_NOTIFY", "1", 1);
  setenv("JIV_LOOPCHECK_MIN_FIRE_GAP_SECS", "0", 1);
  unsetenv("GLOBAL_EVENTS_PATH");
  const std::string jiv = bins + "/jiv-agents";
  const fs::path transcript = root / "transcript.jsonl";
  write(transcript, "");
  write(root / "payload.json", "{\"last_assistant_message\":\"done <promise>\"}");

  // Each fire runs through sh only to feed the payload on stdin; the baseline
  // script pays the same sh.
  auto fire = [&](const Checkout& c) {
    const std::string cmd = "JIV_FAKE_DIR=" + sh_quote(c.fake.string()) + " exec " + sh_quote(jiv) +
                            " loop-check --state " + sh_quote((c.work / ".jiv" / "target-state.md").string()) +
                            " --transcript " + sh_quote(transcript.string()) + " --cwd " + sh_quote(c.work.string()) +
                            " --global-events " + sh_quote((c.work.parent_path() / (c.work.filename().string() + "-global.jsonl")).string()) +
                            " --author-harness none --hook-input-stdin < " + sh_quote((root / "payload.json").string());
    return std::vector<std::string>{"/bin/sh", "-c", cmd};
  };
  const Checkout big = checkout(root, "long"), empty = checkout(root, "empty"), script = checkout(root, "script");
  fill_attestations(jiv::paths::events_path(big.work), 50000, 200);

  // The same outside commands a fire runs, one after another, then one durable
  // commit in each of two stores.
  const std::string q = sh_quote(gh);
  const std::string floor_a = (root / "floor-a.db").string(), floor_b = (root / "floor-b.db").string();
  const std::string seq =
      "export JIV_FAKE_DIR=" + sh_quote(script.fake.string()) + "; cd " + sh_quote(script.work.string()) + " && " + q +
      " --version >/dev/null && git config --get remote.origin.url >/dev/null; " + q +
      " pr view --json state,number,headRefName,headRefOid,mergeable,mergeStateStatus,baseRefName,author >/dev/null && "
      "git merge-base " + script.head + " main >/dev/null 2>&1; " + q +
      " pr checks 7 --json name,state,bucket,startedAt,workflow >/dev/null && " + q +
      " pr view 7 --json reviews >/dev/null && " + sh_quote(self_exe()) + " --durable-inserts " + sh_quote(floor_a) +
      " " + sh_quote(floor_b);
  const std::vector<std::string> sequence = {"/bin/sh", "-c", seq};

  // Each side is checked to do its whole work once before it is timed: a fire
  // that stops short of the green answer, or a script whose command fails,
  // would time less than the comparison claims.
  for (const Checkout* c : {&big, &empty}) {
    const std::string answer = first_line_of(fire(*c)[2] + " 2>/dev/null");
    if (answer.find("\"DonePRGreen\"") == std::string::npos) {
      std::fprintf(stderr, "pr fire bench: the fire in %s did not answer green: %s\n", c->work.c_str(), answer.c_str());
      return 1;
    }
  }
  if (std::system(seq.c_str()) != 0) {
    std::fprintf(stderr, "pr fire bench: the command script failed\n");
    return 1;
  }

  const int runs = 30;
  auto t = time_commands({fire(big), fire(empty), sequence}, runs);
  report("green-PR fire, 50000 attestations over 200 heads vs the same fire, empty journal (goal <= 1.5x)", t[0], t[1]);
  report("green-PR fire vs the same gh and git commands in turn plus one durable commit in each of two stores "
         "(goal <= 1.3x)",
         t[1], t[2]);
  // Where the first ratio's gap lies: the fire's own read of the review journal
  // text (the rows that can matter to its head and branch), timed alone, and
  // the whole text (every stored review row) beside it.
  const fs::path big_journal = jiv::paths::events_path(big.work);
  std::size_t text_bytes = 0;
  const Stats text = time_calls([&] { text_bytes = jiv::loopcheck::coverage::review_journal_text(big_journal, big_journal, "", big.head, "feature").size(); }, 10);
  report_one("  of the 50000-attestation fire: its review journal text read alone (" + std::to_string(text_bytes) + " bytes)", text);
  const Stats whole = time_calls([&] { text_bytes = jiv::loopcheck::coverage::review_journal_text(big_journal, big_journal, "").size(); }, 10);
  report_one("  the whole review journal text beside it (" + std::to_string(text_bytes) + " bytes)", whole);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
