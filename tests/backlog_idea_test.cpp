// `backlog idea` end to end through the built program: the fold offer printed
// without a terminal and asked on one, plain filing, wave filing and the
// refusals with their exit codes, each checked against the graph store of the
// test tree.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon_support.h"
#include "graph/model/settings.h"
#include "graph/store/graph_store.h"
#include "os/pty_child/pty_child.h"

namespace jiv::testing {
namespace {

using namespace daemon_support;
using graph_store::Json;
using graph_store::Rows;

// The first title is the very text the fold tests file, so all four of its words match. The second
// shares no word with it and serves as the target for waves that name their node.
constexpr const char* kSeed = R"([
  {"id":"ab-00000001","title":"gate lane throttle quota","type":"feature"},
  {"id":"ab-00000002","title":"unrelated work entirely","type":"feature"}
])";

struct BacklogIdea : ::testing::Test {
  fs::path work = tree() / "work";
  fs::path fake = tree() / "fake";

  // The directory has to exist before a run, since it is the program's working directory.
  void SetUp() override { fs::create_directories(work); }

  // Shared by idea() and on_terminal(), so piped and terminal runs start from the same
  // environment.
  std::map<std::string, std::optional<std::string>> env() const {
    std::map<std::string, std::optional<std::string>> e;
    e["JIV_PY"] = fake_bin("jiv-py").string();
    e["JIV_FAKE_DIR"] = fake.string();
    // These are entered without a value rather than left out, so that a session or harness around
    // the test run does not leak into the program and change its answers.
    for (const char* v : {"JIV_TRACKER_BACKEND", "CODEX_THREAD_ID", "CLAUDE_CODE_SESSION_ID", "CODEX_SESSION_ID",
                          "GEMINI_SESSION_ID", "OPENCODE_SESSION_ID", "CLAUDE_SESSION_ID", "JIV_NODE",
                          "JIV_HARNESS_NAME", "JIV_HARNESS_SESSION_ID", "JIV_AGENT_SELF", "CLAUDECODE",
                          "JIV_AGENT_HARNESS", "JIV_AGENT_SESSION", "JIV_THINK_SPAWN"})
      e[v] = std::nullopt;
    return e;
  }

  ProcResult idea(std::vector<std::string> words, std::string input = "",
                  std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env = env();
    // Applied after the base environment, so a case can override it: the tracker refusal puts
    // "linear" over the empty JIV_TRACKER_BACKEND entry.
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = work;
    o.input = std::move(input);
    std::vector<std::string> argv{bin("jiv-agents").string(), "backlog", "idea"};
    argv.insert(argv.end(), words.begin(), words.end());
    return run(argv, o);
  }

  // The program on a pseudo-terminal: each answer is typed once the text before
  // it has appeared; everything the terminal showed and the exit code.
  std::pair<int, std::string> on_terminal(std::vector<std::string> words,
                                          std::vector<std::pair<std::string, std::string>> answers) const {
    auto pair = pty_child::open_pair(24, 200);
    // EXPECT is used throughout this helper because gtest's ASSERT macros need a function
    // returning void.
    EXPECT_TRUE(pair);
    pty_child::Command cmd;
    cmd.program = bin("jiv-agents").string();
    cmd.args = {"backlog", "idea"};
    cmd.args.insert(cmd.args.end(), words.begin(), words.end());
    for (auto& [k, v] : env()) cmd.set_env(k, v);
    cmd.cwd = work;
    pid_t pid = -1;
    {
      // The lock is held just for the spawn. The pid is copied out because `started` ends with
      // this block.
      std::lock_guard<std::mutex> lock(pty_child::fork_lock());
      auto started = pty_child::spawn(cmd, pair->slave);
      EXPECT_TRUE(started) << started.error().text;
      pid = *started;
    }
    ::close(pair->slave);
    std::string shown;
    // `next` is the answer waiting to be typed and `seen_upto` the end of the last matched prompt.
    // Searching from there keeps one prompt from taking two answers: the 30-character difficulty
    // prompt found at 0 moves the search to 30, so the second answer waits until the question is
    // asked again.
    std::size_t next = 0, seen_upto = 0;
    int status = 0;
    for (;;) {
      pollfd p{pair->master, POLLIN, 0};
      // The 100 ms limit lets the loop reach the exit check below even when the program prints
      // nothing.
      if (::poll(&p, 1, 100) > 0) {
        char buf[4096];
        const ssize_t n = ::read(pair->master, buf, sizeof buf);
        // The parent closed its own slave end, so once the program's side is closed too, the read
        // ends or fails (EIO on Linux) instead of blocking.
        if (n <= 0) break;
        shown.append(buf, static_cast<std::size_t>(n));
      }
      if (next < answers.size()) {
        // Searches the collected text, not the latest read, so a prompt split over two reads is
        // still found.
        const std::size_t at = shown.find(answers[next].first, seen_upto);
        if (at != std::string::npos) {
          seen_upto = at + answers[next].first.size();
          const std::string& typed = answers[next].second;
          EXPECT_EQ(::write(pair->master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
          ++next;
        }
      }
      // Checked without blocking, so output and prompts go on being served while the program runs.
      // Clearing the pid keeps the wait after the loop from trying to reap it a second time.
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        // What is still buffered on the terminal.
        pollfd q{pair->master, POLLIN, 0};
        char buf[4096];
        // Output written just before the exit may not have been read yet. The drain stops after 50
        // ms of silence or when the terminal is closed.
        while (::poll(&q, 1, 50) > 0) {
          const ssize_t n = ::read(pair->master, buf, sizeof buf);
          if (n <= 0) break;
          shown.append(buf, static_cast<std::size_t>(n));
        }
        break;
      }
    }
    // Still positive only if the terminal closed before the exit was noticed. This wait blocks,
    // because the status is needed for the result.
    if (pid > 0) ::waitpid(pid, &status, 0);
    ::close(pair->master);
    // Fails when a prompt never appeared, which the exit code alone might not reveal.
    EXPECT_EQ(next, answers.size()) << shown;
    // A program ended by a signal gives -1, which no normal exit code can equal.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, shown};
  }

  // Appends to the store rather than replacing it. The defaults are filled in first, so that short
  // seed rows gain the fields they omit. The text must be valid JSON, as the parse result is
  // dereferenced unchecked.
  static void seed(const char* array_text) {
    Rows fresh;
    const Json all = *json_text::parse(array_text);
    for (const auto& r : all) fresh.push_back(r);
    graph_store::apply_defaults(fresh, false);
    // The step changes the rows in place, and its `write` answer asks for them to be saved.
    graph_store::MutationStep step = [&](Rows& rows) -> Result<graph_store::StepAnswer, graph_store::StoreError> {
      for (auto& r : fresh) rows.push_back(r);
      return graph_store::StepAnswer::write;
    };
    auto out =
        graph_store::mutate_rows(backlog::settings::graph_path(), std::chrono::seconds(10), std::nullopt, nullptr, step);
    // A failed assertion returns from this helper only; the calling test carries on and fails at
    // its own checks.
    ASSERT_TRUE(out) << out.error().message();
  }

  // Reads the store afresh on each call, so a test sees what the program has just written. An
  // unreadable store counts as no rows.
  static Rows stored() {
    auto rows = graph_store::read_rows(backlog::settings::graph_path());
    return rows ? *rows : Rows{};
  }

  // Returns JSON null when no row has the id.
  static Json row(const std::string& id) {
    for (auto& r : stored())
      if (r.value("id", "") == id) return r;
    return nullptr;
  }

  // Returns the new node's id, or an empty string when the output is no receipt. A fold offer
  // gives the empty string in both forms: the plain one is not JSON, and the -J one has
  // `minted_id` but no `id`.
  static std::string minted(const std::string& out) {
    auto receipt = json_text::parse(out);
    if (!receipt || !receipt->is_object() || !(*receipt)["id"].is_string()) return "";
    // Printing the parsed receipt again and comparing pins the indentation and the final newline,
    // which parsing would let through.
    EXPECT_EQ(out, json_text::indented_dumps(*receipt) + "\n");
    return (*receipt)["id"].get<std::string>();
  }
};

TEST_F(BacklogIdea, FoldOfferWithoutATerminalPrintsTheChoiceAndWritesNothing) {
  seed(kSeed);
  const std::size_t before = stored().size();
  // The padded, capitalised " High " comes back as "high" in both suggested commands, so either
  // can be pasted as printed.
  auto text = idea({"gate lane throttle quota", "--difficulty", " High "});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out,
            "fold offered: gate lane throttle quota status=ready holder=none evidence=4 shared terms (gate, lane, "
            "quota); shared domain 'code'\n"
            "wave: jiv backlog idea 'gate lane throttle quota' --wave-of ab-00000001 --difficulty high\n"
            "separate: jiv backlog idea 'gate lane throttle quota' --separate --difficulty high\n");

  auto json = idea({"it's gate lane throttle quota", "-J", "--difficulty", "low"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  Json choice = *json_text::parse(json.out);
  EXPECT_EQ(json.out, json_text::indented_dumps(choice) + "\n");
  std::vector<std::string> keys;
  // Collected in printed order, so the comparison checks the order of the keys as well as their
  // names. It also proves `minted_id` is present before its null is checked.
  for (auto it = choice.begin(); it != choice.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "marker", "candidate_source", "candidates", "wave_command",
                                            "separate_command", "minted_id"}));
  EXPECT_EQ(choice["outcome"], "choice_required");
  EXPECT_EQ(choice["minted_id"], nullptr);
  EXPECT_EQ(choice["candidate_source"], "fallback:all-live");
  EXPECT_EQ(choice["candidates"][0]["id"], "ab-00000001");
  // The apostrophe is quoted for the shell: the quote is closed, an escaped apostrophe added and
  // the quote opened again, giving 'it'\''s gate lane throttle quota'.
  EXPECT_EQ(choice["wave_command"],
            "jiv backlog idea 'it'\\''s gate lane throttle quota' --wave-of ab-00000001 --difficulty low");
  EXPECT_EQ(choice["separate_command"], "jiv backlog idea 'it'\\''s gate lane throttle quota' --separate --difficulty low");
  // A fold offered cannot also carry a creation vote.
  auto vote = idea({"gate lane throttle quota", "--difficulty", "low", "-e", "seen it"});
  EXPECT_EQ(vote.exit_code, 2);
  EXPECT_EQ(vote.err,
            "Error: --evidence cannot be used when an idea fold is offered; rerun with --separate to mint a node and "
            "record the creation vote.\n");
  // Covers all three runs above, the two offers and the refused vote: none of them stores a row.
  EXPECT_EQ(stored().size(), before);
  EXPECT_FALSE(fs::exists(fake / "calls.jsonl"));
}

TEST_F(BacklogIdea, TopCandidateWithoutATitle) {
  // With a null title the match has to come from the details, which hold all the words of the
  // idea.
  seed(R"([{"id":"ab-00000003","title":null,"details":"gate lane throttle quota","type":"feature"}])");
  auto r = idea({"gate lane throttle quota", "--difficulty", "low"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The two spaces after the colon are the point: a null title prints as empty text, not as
  // "null".
  EXPECT_EQ(r.out.rfind("fold offered:  status=", 0), 0u) << r.out;
}

TEST_F(BacklogIdea, PlainFilingRoads) {
  seed(kSeed);
  // Separate mints even with a candidate in view; the details file becomes the details.
  testing::write_file(work / "details.md", "from the file\n");
  // The file name is relative and resolves against `work`, the program's directory.
  auto sep = idea({"gate lane throttle quota", "--separate", "--difficulty", "low", "--details-file", "details.md"});
  ASSERT_EQ(sep.exit_code, 0) << sep.err;
  const std::string id = minted(sep.out);
  // Stops here when no receipt came back, since the lookup below needs a real id.
  ASSERT_FALSE(id.empty()) << sep.out;
  EXPECT_EQ(row(id)["details"], "from the file\n");
  // Standard input as the details file.
  auto piped = idea({"nothing like it", "--difficulty", "medium", "--details-file", "-"}, "piped details");
  // No --separate is needed: the title shares no word with a stored one, so the idea is filed
  // without an offer.
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(row(minted(piped.out))["details"], "piped details");
  // "med" is no difficulty the offer knows, so node filing refuses it.
  const std::size_t before = stored().size();
  auto med = idea({"gate lane throttle quota", "--difficulty", "med"});
  EXPECT_EQ(med.exit_code, 2);
  EXPECT_EQ(med.out, "");
  EXPECT_EQ(med.err.rfind("Error: ", 0), 0u) << med.err;
  EXPECT_NE(med.err.find("med"), std::string::npos) << med.err;
  // A details file and a description: node filing refuses the pair.
  auto pair = idea({"nothing like it", "--separate", "--difficulty", "low", "--details-file", "details.md",
                    "--description", "d"});
  // This conflict exits with 1, while the bad difficulty value above exits with 2.
  EXPECT_EQ(pair.exit_code, 1);
  EXPECT_EQ(pair.err, "Error: pass --details or --description, not both\n");
  // The count was taken after two filings, so it stands at four: two seeded and two minted.
  // Neither refusal adds a fifth.
  EXPECT_EQ(stored().size(), before);
}

TEST_F(BacklogIdea, Refusals) {
  seed(kSeed);
  // 1048577 bytes, one more than the 1048576 allowed.
  testing::write_file(work / "big.md", std::string((1u << 20) + 1, 'x'));
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test.
  // The refusal has to come from the file's kind.
  ASSERT_EQ(::mkfifo((work / "fifo").c_str(), 0600), 0);
  // `env` is laid over the base environment, and `err` is compared whole, not searched for.
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::optional<std::string>> env;
    int code;
    std::string err;
  };
  // Several cases hold more than one fault and so fix which check speaks first: the creation vote
  // is refused before --parent, and the node-only flags before the missing difficulty. Those flags
  // are named in a fixed order, not as typed. "-p p2" and "-t feature" go unlisted while "-p p1"
  // and "-t bug" are named, so a flag that repeats the default does not count as used.
  const std::vector<Case> cases = {
      {{"T", "--wave-of"}, {}, 2, "Error: Option '--wave-of' requires an argument\n"},
      {{"T", "--wave-of", "ab-00000001", "--difficulty", "low"},
       {{"JIV_TRACKER_BACKEND", "linear"}},
       1,
       "jiv backlog idea: this verb owns graph state; under the linear tracker backend it is refused. Track the item "
       "in the tracker by its id.\n"},
      // Refused before standard input is read: the input would otherwise be taken.
      {{"T", "--details-file", "-", "-d", "x"}, {}, 1, "error: provide the details once - inline or as a file, not both\n"},
      {{"T", "--details-file", "big.md"}, {}, 1, "error: cannot read big.md: is larger than the 1048576 bytes allowed\n"},
      {{"T", "--details-file", "fifo"}, {}, 1, "error: cannot read fifo: is not a regular file\n"},
      {{"T", "--wave-of", "ab-00000001", "-e", "x", "--parent", "p"}, {}, 2, "Error: --wave-of cannot record a creation vote\n"},
      {{"T", "--wave-of", "ab-00000001", "--separate"}, {}, 2, "Error: --wave-of and --separate are mutually exclusive\n"},
      {{"T", "--wave-of", "ab-00000001", "-p", "p2", "-t", "bug", "--parent", "ab-00000002", "--related", "x",
        "-c", "/tmp", "--blocked-by", "ab-1"},
       {},
       2,
       "Error: wave filing cannot use node-only topology flags: --blocked-by, --parent, --cwd, --related, --type\n"},
      {{"T", "--wave-of", "ab-00000001", "-t", "feature", "-p", "p1"},
       {},
       2,
       "Error: wave filing cannot use node-only topology flags: --priority\n"},
      {{"T", "--wave-of", "ab-00000001", "--difficulty", " Med "},
       {},
       2,
       "Error: invalid difficulty ' Med '; must be one of: low, medium, high\n"},
      {{"T", "--wave-of", "ab-00000001"}, {}, 2, "Error: non-interactive wave filing requires --difficulty (low, medium, high)\n"},
      {{"T", "--wave-of", "ab-fffffff0", "--difficulty", "low"}, {}, 1, "Error: --wave-of 'ab-fffffff0' does not resolve to a node\n"},
  };
  for (const auto& c : cases) {
    // Every case is given input text, so a command that took it as details instead of refusing
    // would show up in the checks below.
    auto r = idea(c.words, "standard input", c.env);
    EXPECT_EQ(r.exit_code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.words);
  }
  // Most wave cases aim at this node, so an empty list shows they were refused before any note was
  // written.
  EXPECT_TRUE(row("ab-00000001")["progress_notes"].empty());
  EXPECT_EQ(stored().size(), 2u);
}

TEST_F(BacklogIdea, WaveOfAReference) {
  seed(kSeed);
  // The reference is the bare hex part and the difficulty is in capitals; the note is stored under
  // the full id with "low". "-t feature" is accepted because it only repeats the default type.
  auto r = idea({"a finding", "--wave-of", "00000002", "--difficulty", "LOW", "-d", "d\xc3\xa9tails", "-t", "feature"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The length counts characters, not bytes: the accented letter takes two bytes, so the 8-byte
  // text is reported as 7.
  EXPECT_EQ(r.out,
            "wave note appended to ab-00000002 progress_notes (7 chars); no node minted. Read it: jiv backlog get "
            "ab-00000002\n");
  Json notes = row("ab-00000002")["progress_notes"];
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["difficulty"], "low");
  EXPECT_EQ(notes[0]["text"], "d\xc3\xa9tails");
  // A wave adds a note to an existing row, so the two seeded rows remain the only ones.
  EXPECT_EQ(stored().size(), 2u);
}

// The four runs share one store, so the order matters: the row count goes from 2 to 3 at the
// second run, and each note count builds on the run before.
TEST_F(BacklogIdea, OnATerminal) {
  seed(kSeed);
  // Yes folds the idea into the top candidate as a wave.
  auto [yes, shown] = on_terminal({"gate lane throttle quota", "--difficulty", "High"},
                                  {{"Fold into ab-00000001? [y/N] ", "Y\n"}});
  EXPECT_EQ(yes, 0) << shown;
  // The offer is printed before the question, so the person answering sees what they would fold
  // into.
  EXPECT_NE(shown.find("fold offered: gate lane throttle quota status=ready holder=none"), std::string::npos) << shown;
  EXPECT_NE(shown.find("wave note appended to ab-00000001"), std::string::npos) << shown;
  Json notes = row("ab-00000001")["progress_notes"];
  // Asserted before indexing, since the first element of an empty list cannot be read.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["difficulty"], "high");
  EXPECT_EQ(stored().size(), 2u);

  // An empty answer files a new node instead.
  auto [no, shown_no] = on_terminal({"gate lane throttle quota", "--difficulty", "High"},
                                    {{"Fold into ab-00000001? [y/N] ", "\n"}});
  EXPECT_EQ(no, 0) << shown_no;
  // The capital N in the prompt marks the default, so a bare Enter declines the fold and mints a
  // third row.
  EXPECT_EQ(stored().size(), 3u);
  // Still the one note from the first run; declining adds none.
  EXPECT_EQ(row("ab-00000001")["progress_notes"].size(), 1u);

  // The wave's difficulty is asked until it is one; the end of input ends the asking.
  auto [asked, shown_asked] = on_terminal({"finding", "--wave-of", "ab-00000002"},
                                          {{"Difficulty (low|medium|high): ", "hard\n"},
                                           {"Difficulty (low|medium|high): ", " Medium \n"}});
  EXPECT_EQ(asked, 0) << shown_asked;
  // "hard" is turned down and asked again, then " Medium " is trimmed and lowercased. Only the
  // accepted answer leaves a note.
  ASSERT_EQ(row("ab-00000002")["progress_notes"].size(), 1u);
  EXPECT_EQ(row("ab-00000002")["progress_notes"][0]["difficulty"], "medium");
  auto [ended, shown_ended] =
      on_terminal({"finding", "--wave-of", "ab-00000002"}, {{"Difficulty (low|medium|high): ", "\x04"}});
  // \x04 is Ctrl-D, which on an empty terminal line reads as end of input. The result is the same
  // message and exit code as a run without a terminal.
  EXPECT_EQ(ended, 2) << shown_ended;
  EXPECT_NE(shown_ended.find("Error: non-interactive wave filing requires --difficulty (low, medium, high)"),
            std::string::npos)
      << shown_ended;
  // The single note is the one from the previous run, so the abandoned question wrote nothing.
  EXPECT_EQ(row("ab-00000002")["progress_notes"].size(), 1u);
}

}  // namespace
}  // namespace jiv::testing
