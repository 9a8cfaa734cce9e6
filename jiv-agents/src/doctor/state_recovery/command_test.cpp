/*
 * Runs the recover command inside the test process against state roots built under a temporary
 * tree, and compares exit status, stdout and stderr with exact expectations. The apply tests share
 * an order of steps: build a root, read its packet digest from a dry run, then hand that digest
 * back with the same inputs. The approval test adds a packet file and a shell script that plays
 * the running program, and moves from packet refusals through the script's answers and the fence
 * to one apply that succeeds.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "doctor/state_recovery/command.h"
#include "doctor/state_recovery/testing/state_root.h"

namespace jiv::event_cli::recovery {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
using jiv::testing::tree;
using jiv::testing::write_file;

// The code starts at -1, which is outside the command's 0, 1 and 2, so a result that was never
// filled in cannot pass for a real exit status.
struct RecoverRan {
  int code = -1;
  std::string out, err;
};

// The operator root is a path other than the roots most tests build, so those count as copies. The
// fence stays empty, which the command has to accept as no refusal.
RunInputs test_inputs() {
  RunInputs in;
  in.operator_root = tree() / "operator" / ".jiv";
  in.executable = testing::stand_in_executable();
  in.temp_dir = tree();
  return in;
}

// Both captures must start before the run and be collected after it, or output would leak into the
// test log or the next capture. The default inputs are built anew at each call that leaves them
// out.
RecoverRan recover(const std::vector<std::string>& args, const RunInputs& in = test_inputs()) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  RecoverRan r;
  r.code = run(args, in);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

// Status 2 marks words the scan rejects and status 1 a refusal after a good scan. Words are taken
// left to right and the first decisive one wins: `--help --bogus` prints the usage with 0, while
// `--bogus --help` fails with 2.
TEST(RecoverCommand, UsageAndArgumentErrors) {
  const std::string usage =
      "jiv doctor event recover --root PATH [--dry-run]\n"
      "Copy proof: --apply --copy-proof --packet-digest SHA256 [--sidecar PATH]...\n"
      "Approved apply: --apply --packet-digest SHA256 --packet FILE --approval d-ID\n"
      "Approval must be a live operator law naming the root, audit digest and packet file hash. Packet must carry "
      "verified consumer proof and sidecars. Backups are never pruned.\n";
  // Each case needs at least one word, because the loop labels its failures with `args[0]`.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--help", "--bogus"}, 0, usage, ""},
      {{"-h"}, 2, "", "unknown recovery argument -h\n"},
      {{"--root=/x"}, 2, "", "unknown recovery argument --root=/x\n"},
      {{"--copy-store"}, 2, "", "unknown recovery argument --copy-store\n"},
      {{"\xff"}, 2, "", "unknown recovery argument \n"},
      {{"--sidecar"}, 2, "", "--sidecar requires a path\n"},
      {{"--sidecar", "a", "--sidecar"}, 2, "", "--sidecar requires a path\n"},
      {{"--bogus", "--help"}, 2, "", "unknown recovery argument --bogus\n"},
      {{"--apply", "--dry-run"}, 1, "", "recovery refused: --packet-digest is required for apply\n"},
      {{"--apply", "--packet-digest", "\xff"}, 1, "", "recovery refused: --packet-digest is required for apply\n"},
  };
  for (const auto& c : cases) {
    const RecoverRan r = recover(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Without `--apply` the run stays a dry run, even when `--copy-proof`, `--packet` and `--sidecar`
// are given; their values here name nothing real and still do no harm to the audit.
TEST(RecoverCommand, TheDryRunPrintsTheAuditOfTheRootItIsGiven) {
  const fs::path root = testing::state_root(tree() / "given");
  RecoverRan r = recover({"--root", root.string(), "--copy-proof", "--packet", "p", "--sidecar", "s"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["root"], fs::canonical(root).string());
  EXPECT_EQ(j["zero_missing"], true);
  // Pretty, two spaces, keys in the record's order.
  EXPECT_TRUE(r.out.starts_with("{\n  \"root\": ")) << r.out;
  // The comparison is byte for byte, so it depends on `ordered_json` above keeping the printed key
  // order; plain `nlohmann::json` would sort the keys and dump a different text.
  EXPECT_EQ(r.out, j.dump(2) + "\n");

  // Errors in the audit: printed, and the exit status says so.
  write_file(root / "backups" / "state-root-migration" / "stray", "");
  r = recover({"--root", root.string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_FALSE(nlohmann::json::parse(r.out)["errors"].empty());

  // A failed audit is a refusal.
  r = recover({"--root", (tree() / "absent").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "recovery refused: No such file or directory\n");
}

// A `--root` without a value falls back to the default like no option at all. An agents home of
// `/` or the empty string gives no usable parent, so those cases land on the root under HOME.
TEST(RecoverCommand, TheDefaultRoot) {
  const fs::path agents_parent = testing::state_root(tree() / "agents-parent");
  const fs::path home_root = testing::state_root(tree() / "home" / ".jiv");
  struct Case {
    std::optional<std::string> agents_home, home;
    std::vector<std::string> args;
    fs::path want;
  } cases[] = {
      {(agents_parent / "agents").string(), (tree() / "home").string(), {}, agents_parent},
      {(agents_parent / "agents").string(), (tree() / "home").string(), {"--root"}, agents_parent},
      {"/", (tree() / "home").string(), {}, home_root},
      {"", (tree() / "home").string(), {}, home_root},
      {std::nullopt, (tree() / "home").string(), {"--dry-run"}, home_root},
  };
  for (const auto& c : cases) {
    // The scope lives for one iteration, so the variables of one case are restored before the next
    // sets its own. An empty optional leaves the variable unset, which differs from setting it to
    // an empty string.
    EnvScope env({{"JIV_AGENTS_HOME", c.agents_home}, {"HOME", c.home}});
    const RecoverRan r = recover(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(nlohmann::json::parse(r.out)["root"], fs::canonical(c.want).string()) << c.agents_home.value_or("-");
  }
  EnvScope none({{"JIV_AGENTS_HOME", std::nullopt}, {"HOME", std::nullopt}});
  // Asked directly rather than through a run, since the relative `.jiv` would resolve against
  // whatever directory the tests were started in.
  EXPECT_EQ(default_root(), fs::path(".jiv"));
}

// The id goes into the JSON text as it is, so it must hold no characters that need escaping.
std::string ev_line(const std::string& id) {
  return R"({"ts":"2026-01-01T00:00:00Z","type":"t","source":"test","data":{"id":")" + id + "\"}}";
}

// A copy of a root under the test's temporary tree that lost one event a stamp holds.
fs::path lossy_copy(const fs::path& at) {
  const fs::path root = testing::state_root(at);
  // The row goes into the stamp's store and not into `db/events.db`, so an apply has exactly one
  // event to put back.
  testing::event_db(testing::stamp_dir(root, "s") / "events.db", {{"evt:lost", ev_line("lost")}});
  return root;
}

// Callers must pass the inputs of the apply that follows, because the audit behind the digest also
// hashes the executable. A refused dry run prints nothing to stdout, so the parse throws and the
// test fails here instead of later with an empty digest.
std::string packet_digest_of(const fs::path& root, const RunInputs& in) {
  const RecoverRan r = recover({"--root", root.string()}, in);
  return nlohmann::json::parse(r.out)["packet_digest"].get<std::string>();
}

// Three situations share one digest: a true copy, the operator's own root, and a directory at
// another path whose store files are the operator's.
TEST(RecoverCommand, CopyProofAppliesOnACopyAndRefusesLiveInodes) {
  const fs::path root = lossy_copy(tree() / "copy");
  const RunInputs in = test_inputs();
  const std::string d = packet_digest_of(root, in);
  RecoverRan r = recover({"--apply", "--copy-proof", "--packet-digest", d, "--root", root.string()}, in);
  EXPECT_EQ(r.code, 0) << r.err;
  const auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["inserted"]["events"], 1);
  EXPECT_EQ(result["remaining"]["zero_missing"], true);

  // The operator's own root: the copy proof falls through to the held live apply.
  RunInputs on_live = in;
  // The first apply has already restored the event, so `d` describes an earlier state of this
  // root. The expected refusal is still the held live apply, which shows that the missing packet
  // and approval are reported ahead of a stale digest.
  on_live.operator_root = root;
  r = recover({"--apply", "--copy-proof", "--packet-digest", d, "--root", root.string()}, on_live);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "recovery refused: live apply is held. Obtain an exact user-approved packet and verified deployed consumer "
            "coverage\n");

  // A copy whose stores are the operator's files.
  const fs::path op = testing::state_root(tree() / "operator" / ".jiv");
  const fs::path linked = tree() / "linked";
  fs::create_directories(linked / "db");
  // Hard links give the same inodes under different paths, so comparing paths would take this root
  // for a copy. Both directories lie under one tree because hard links cannot cross file systems.
  for (const char* f : {"questions", "decisions", "events", "approvals", "graph-archive"})
    fs::create_hard_link(op / "db" / (std::string(f) + ".db"), linked / "db" / (std::string(f) + ".db"));
  // The digest belongs to another root, yet the refusal names the inode, so that check comes
  // first. `questions` is named because it heads the family order.
  r = recover({"--apply", "--copy-proof", "--packet-digest", d, "--root", linked.string()}, in);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "recovery refused: questions is a live inode, not a copy\n");
  // This removes one name of the file; the operator's own link stays. With the first store gone,
  // the check fails on the missing file rather than passing over it.
  fs::remove(linked / "db" / "questions.db");
  r = recover({"--apply", "--copy-proof", "--packet-digest", d, "--root", linked.string()}, in);
  EXPECT_EQ(r.err, "recovery refused: No such file or directory\n");
}

// The stamp holds `kept` and `lost`, the live store only `kept`. Inserting `lost` fires the
// trigger, which deletes `kept`, so the result reports one inserted event and the audit afterwards
// finds `evt:kept` missing. Status 1 therefore comes from what remains, not from a failed insert.
TEST(RecoverCommand, AnApplyThatLeavesRowsMissingExitsOne) {
  const fs::path root = testing::state_root(tree() / "copy");
  testing::event_db(root / "db" / "events.db", {{"evt:kept", ev_line("kept")}});
  testing::event_db(testing::stamp_dir(root, "s") / "events.db",
                    {{"evt:kept", ev_line("kept")}, {"evt:lost", ev_line("lost")}});
  // Another writer drops a row as apply puts the lost one back.
  testing::sql_file(root / "db" / "events.db",
                    "CREATE TRIGGER drop_kept AFTER INSERT ON events WHEN NEW.event_id='evt:lost' BEGIN "
                    "DELETE FROM events WHERE event_id='evt:kept'; END;");
  const RunInputs in = test_inputs();
  const RecoverRan r =
      recover({"--apply", "--copy-proof", "--packet-digest", packet_digest_of(root, in), "--root", root.string()}, in);
  EXPECT_EQ(r.code, 1) << r.err;
  const auto result = nlohmann::json::parse(r.out);
  EXPECT_EQ(result["inserted"]["events"], 1);
  EXPECT_EQ(result["remaining"]["errors"], nlohmann::json::array());
  EXPECT_EQ(result["remaining"]["zero_missing"], false);
  EXPECT_EQ(result["remaining"]["missing_identities"][0]["event_id"], "evt:kept");
}

// The running program as the approval gate runs it: `inbox decisions ID --json`
// answered from files the test writes, every call logged.
fs::path decisions_stand_in(const std::string& answer, int code = 0) {
  // Calling this again replaces the answer and the exit code but leaves `calls` and `hang` alone,
  // so the log grows across runs. The script exits with 9 unless it gets exactly four words of the
  // expected form. `exec` makes the sleep take over the shell's process, so killing that process
  // ends the wait as well.
  const fs::path dir = tree() / "gate";
  write_file(dir / "answer.json", answer);
  write_file(dir / "code", std::to_string(code));
  write_file(dir / "jiv",
             "#!/bin/sh\n"
             "d=$(dirname \"$0\")\n"
             "echo \"$*\" >> \"$d/calls\"\n"
             "[ \"$1 $2 $4 $#\" = \"inbox decisions --json 4\" ] || exit 9\n"
             "[ -f \"$d/hang\" ] && exec sleep 30\n"
             "cat \"$d/answer.json\"\n"
             "exit $(cat \"$d/code\")\n");
  fs::permissions(dir / "jiv", fs::perms::owner_all);
  return dir / "jiv";
}

// One root serves the whole test: the refused runs must leave it unchanged so that the approved
// digest still fits the last run, which applies.
TEST(RecoverCommand, TheApprovalGate) {
  const fs::path root = lossy_copy(tree() / "live");
  const std::string canon = fs::canonical(root).string();
  RunInputs in = test_inputs();
  in.operator_root = root;  // the root is the operator's
  in.executable = decisions_stand_in("{}");
  // Far below the script's 30 second sleep, so the hanging case ends by the bound; the value also
  // shows up in the expected message as `2s`.
  in.decisions_bound = std::chrono::milliseconds(2000);
  const std::string d = packet_digest_of(root, in);
  write_file(tree() / "proof" / "artifact.db", "proof store");
  const std::string artifact = (tree() / "proof" / "artifact.db").string();
  write_file(tree() / "proof" / "sidecar.json", "{\"seen\":1}");
  const std::string sidecar = (tree() / "proof" / "sidecar.json").string();
  const std::string all_consumers = R"(["subscribe","status_fanout","lead_answer_wake","attention_reply",)"
                                    R"("question_lifecycle","question_sweep","other_action_readers","extra"])";
  // The arguments are raw JSON fragments, not strings to be quoted, so a case can put a value of
  // the wrong type in a field. Empty `sidecars` leaves the key out altogether.
  auto packet_with = [&](const std::string& root_v, const std::string& effects, const std::string& once,
                         const std::string& consumers, const std::string& sidecars) {
    std::string p = R"({"root":)" + root_v + R"(,"audit_digest":")" + d + R"(","historical_effects":)" + effects +
                    R"(,"controls_once":)" + once + R"(,"consumer_inventory":)" + consumers +
                    R"(,"artifacts":[{"path":")" + artifact + R"(","sha256":")" +
                    digest::hex(digest::sha256("proof store")) + R"("}])";
    if (!sidecars.empty()) p += R"(,"sidecars":)" + sidecars;
    return p + "}";
  };
  const std::string good_sidecars =
      R"([{"path":")" + sidecar + R"(","sha256":")" + digest::hex(digest::sha256("{\"seen\":1}")) + "\"}]";
  const std::string root_json = nlohmann::json(canon).dump();
  const fs::path packet = tree() / "packet.json";
  // The inputs are captured by reference, so a fence set later in the test takes effect in the
  // next call.
  auto gate = [&](const std::string& packet_text) {
    write_file(packet, packet_text);
    return recover({"--apply", "--packet-digest", d, "--packet", packet.string(), "--approval", "d-7", "--root",
                    root.string()},
                   in);
  };
  // Leaves out `question_lifecycle` alone. The full list above carries `extra`, which shows that
  // names beyond the required ones are accepted.
  const std::string six = R"(["subscribe","status_fanout","lead_answer_wake","attention_reply","question_sweep",)"
                          R"("other_action_readers"])";
  // The proof fields are matched strictly: `0.0` does not pass for `0`, nor the string `"true"`
  // for the boolean. The root is compared as text, so a trailing slash on the same directory is
  // refused.
  struct Case {
    std::string packet, err;
  } cases[] = {
      {packet_with(root_json, "0.0", "true", all_consumers, good_sidecars), "packet root, audit or replay proof is invalid"},
      {packet_with(root_json, "0", "\"true\"", all_consumers, good_sidecars), "packet root, audit or replay proof is invalid"},
      {packet_with(nlohmann::json(root.string() + "/").dump(), "0", "true", all_consumers, good_sidecars),
       "packet root, audit or replay proof is invalid"},
      {packet_with(root_json, "0", "true", "{}", good_sidecars), "missing consumer inventory"},
      {packet_with(root_json, "0", "true", six, good_sidecars), "consumer proof missing: question_lifecycle"},
      {packet_with(root_json, "0", "true", all_consumers, ""), "missing sidecar inventory"},
      {packet_with(root_json, "0", "true", all_consumers, R"([{"sha256":"x"}])"), "sidecar path missing"},
      {packet_with(root_json, "0", "true", all_consumers, R"([{"path":")" + sidecar + R"(","sha256":"0"}])"),
       "consumer sidecar changed: " + sidecar},
      {"[1", "[json.exception.parse_error.101] parse error at line 1, column 3"},
  };
  for (const auto& c : cases) {
    const RecoverRan r = gate(c.packet);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_TRUE(r.err.starts_with("recovery refused: " + c.err)) << r.err;
  }
  // The log does not exist yet, so each packet above was refused before the program was asked for
  // a decision.
  EXPECT_FALSE(fs::exists(tree() / "gate" / "calls"));

  // The artifact store gained write-ahead content after the packet was written.
  const std::string good = packet_with(root_json, "0", "true", all_consumers, good_sidecars);
  // The bytes of `artifact.db` still match their recorded hash; the pending log beside it is
  // enough to make the artifact count as changed.
  write_file(tree() / "proof" / "artifact.db-wal", "pending");
  EXPECT_EQ(gate(good).err, "recovery refused: proof artifact changed: " + artifact + "\n");
  fs::remove(tree() / "proof" / "artifact.db-wal");

  write_file(packet, good);
  const std::string packet_hash = digest::hex(digest::sha256(good));
  const std::string statement = "approve state recovery " + canon + " " + d + " " + packet_hash;
  // The defaults describe an approval that the gate accepts, so a case changes one property at a
  // time.
  auto law = [&](const std::string& text, const std::string& lifecycle = "live",
                 const std::string& source = "operator") {
    return R"({"damaged":0,"truncated":false,"decisions":[{"decision_id":"d-7","lifecycle":")" + lifecycle +
           R"(","lane":"law","authority_source":")" + source + R"(","decision":)" + nlohmann::json(text).dump() + "}]}";
  };
  const std::string must = "recovery refused: operator approval must state exactly: " + statement + "\n";
  // The first answer is a valid approval with exit code 3: a failed child is refused whatever it
  // printed. An answer without the `damaged` count is treated like a truncated one. The last
  // statement names the same directory by another spelling and fails, since the text must match
  // exactly.
  struct Answer {
    std::string answer;
    int code;
    std::string err;
  } answers[] = {
      {law(statement), 3, "recovery refused: operator approval read failed\n"},
      {"not json", 0, "recovery refused: approval unreadable: "},
      {R"({"truncated":false,"decisions":[]})", 0, "recovery refused: operator approval index is incomplete\n"},
      {R"({"damaged":0,"truncated":true,"decisions":[]})", 0, "recovery refused: operator approval index is incomplete\n"},
      // One character off; the hash is random per run, so the last one is turned into another.
      {law(statement.substr(0, statement.size() - 1) + (statement.back() == '0' ? "1" : "0")), 0, must},
      {law(statement, "retired"), 0, must},
      {law(statement, "live", "agent"), 0, must},
      {law("approve state recovery " + root.string() + "/. " + d + " " + packet_hash), 0, must},
  };
  for (const auto& a : answers) {
    decisions_stand_in(a.answer, a.code);
    const RecoverRan r = gate(good);
    EXPECT_EQ(r.code, 1) << a.answer;
    EXPECT_TRUE(r.err.starts_with(a.err)) << r.err;
  }
  // The backup directory is still absent, so none of the refusals came after the apply had begun
  // writing there.
  EXPECT_FALSE(fs::exists(fs::canonical(root) / "backups" / "state-recovery"));
  // The log holds one line per run, and the prefix is the 26 characters of the first call.
  EXPECT_EQ(jiv::testing::read_file(tree() / "gate" / "calls").substr(0, 26), "inbox decisions d-7 --json");

  // An answer that never comes is killed at the bound.
  write_file(tree() / "gate" / "hang", "");
  EXPECT_EQ(gate(good).err,
            "recovery refused: operator approval read failed: the decisions verb did not answer within 2s\n");
  fs::remove(tree() / "gate" / "hang");

  // The fence has the last word before apply.
  decisions_stand_in(law(statement, "live", "chat_attested"));
  // Refuses a single store and lets the others pass, which shows that the fence is asked about the
  // stores one by one, with canonical paths. The approval in place now has source `chat_attested`,
  // which the final run accepts as it stands.
  in.fence = [](const fs::path& store) -> std::optional<std::string> {
    if (store.filename() == "events.db") return "fenced: " + store.string();
    return std::nullopt;
  };
  EXPECT_EQ(gate(good).err, "recovery refused: fenced: " + canon + "/db/events.db\n");
  in.fence = nullptr;
  // Only the stand-in's answer changed, not the program the audit hashes: the approved digest stands.
  ASSERT_EQ(packet_digest_of(root, in), d);
  const RecoverRan ok = gate(good);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(nlohmann::json::parse(ok.out)["inserted"]["events"], 1);
}

}  // namespace
}  // namespace jiv::event_cli::recovery
