// Cross-host mail as the built programs run it: `jiv-agents mail-remote` (and
// `jiv agents mail send name@host`, which the front door hands to it) on its
// three roads. The local road reaches the `jiv` stand-in; the ssh road reaches the
// `ssh` stand-in, which checks its argument vector and plays the remote machine by
// running the words with a shell here, so the remote `jiv` (the stand-in again,
// put on the login shell's PATH by the remote home's .profile) records exactly what
// arrived; the store road reaches the stand-in shared store, real SQLite behind it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/testkit/test_env.h"
#include "fakes/hrana_server.h"

namespace jiv::testing {
namespace {

namespace fs = std::filesystem;
using fakes::HranaServer;
using nlohmann::json;
using Words = std::vector<std::string>;

constexpr const char* kTargetHelp =
    ": the form is <name>@<host>, one @, both sides nonempty; a host alias in ssh_config covers user@host spellings\n";

std::string this_host() {
  char buf[257] = {};
  ::gethostname(buf, 256);
  return buf;
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct MailRemote : ::testing::Test {
  fs::path home = tree() / "home";
  fs::path fake = tree() / "fake";
  fs::path outbox = home / ".jiv" / "agents" / "mail_outbox.jsonl";

  void SetUp() override {
    fs::create_directories(fake);
    // The "remote" machine's login shell finds its jiv through its own profile,
    // as a real one would; the sending side's PATH has ssh and nothing else of ours.
    write_file(home / ".profile", "PATH=" + fake_bin("").string() + ":$PATH; export PATH\n");
  }

  RunOptions opts(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env["JIV_BIN"] = fake_bin("jiv").string();
    o.env["JIV_FAKE_DIR"] = fake.string();
    o.env["PATH"] = fake_bin("remote-shell").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
    o.env["USER"] = "opal";
    o.env["JIV_AGENT_SELF"] = std::nullopt;
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  ProcResult agents(Words args, const RunOptions& o) const {
    args.insert(args.begin(), {bin("jiv-agents").string(), "mail-remote"});
    return run(args, o);
  }
  ProcResult agents(Words args) const { return agents(std::move(args), opts()); }

  void store(const std::string& url, const std::string& token = "") const {
    std::string toml = "[store]\nremote_url = \"" + url + "\"\n";
    if (!token.empty()) toml += "remote_token = \"" + token + "\"\n";
    write_file(home / ".jiv" / "config.toml", toml);
  }

  // (program, argv) of every stand-in call, in order.
  std::vector<std::pair<std::string, Words>> calls() const {
    std::vector<std::pair<std::string, Words>> out;
    std::ifstream in(fake / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      out.emplace_back(j["program"].get<std::string>(), j["argv"].get<Words>());
    }
    return out;
  }

  std::vector<json> outbox_lines() const {
    std::vector<json> out;
    std::ifstream in(outbox);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
};

// Rows of the shared store's file, one text per row ("|" between columns).
std::vector<std::string> rows(const HranaServer& server, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  sqlite3_open_v2(server.db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += "|";
        const auto* t = sqlite3_column_text(st, i);
        row += t ? reinterpret_cast<const char*>(t) : "<null>";
      }
      out.push_back(row);
    }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST_F(MailRemote, UsageAndMalformedTargetsAreRefusedWithNothingRun) {
  const std::string usage = "usage: jiv-agents mail-remote <send|peek|status> <name>@<host> [args...]\n";
  struct Case {
    Words args;
    std::string err;
  } cases[] = {
      {{}, usage},
      {{"post", "bob@far"}, usage},
      {{"--help"}, usage},
      {{"send"}, "usage: jiv agents mail send <name>@<host> [args...] <message>\n"},
      {{"peek"}, "usage: jiv agents peek <handle>@<host> [flags]\n"},
      {{"send", "ann@bob@far", "hi"}, std::string("cross-host target \"ann@bob@far\"") + kTargetHelp},
      {{"send", "@far", "hi"}, std::string("cross-host target \"@far\"") + kTargetHelp},
      {{"peek", "bob@"}, std::string("cross-host target \"bob@\"") + kTargetHelp},
      {{"send", "bob", "hi"}, std::string("cross-host target \"bob\"") + kTargetHelp},
      // ssh would take this destination for an option that runs a command here.
      {{"send", "bob@-oProxyCommand=touch pwned", "hi"},
       std::string("cross-host target \"bob@-oProxyCommand=touch pwned\"") + kTargetHelp},
      {{"peek", "bob@-oProxyCommand=touch pwned"},
       std::string("cross-host target \"bob@-oProxyCommand=touch pwned\"") + kTargetHelp},
      {{"send", "bob@far", "hi", "--from-name"}, "--from-name needs a value\n"},
      {{"send", "bob@far", "--from-self", "hi"},
       "--from-self over the ssh fallback would stamp the remote machine's identity; pass --from-name instead\n"},
      {{"send", "bob@far", "--from-self", "--from-name", "ann", "hi"},
       "--from-self over the ssh fallback would stamp the remote machine's identity; pass --from-name instead\n"},
      {{"status"},
       "jiv agents mail status: no shared store configured; sends a cross-host target answered over the ssh fallback "
       "leave no bus rows\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = agents(c.args, opts({{"JIV_AGENT_SELF", "lead-a"}}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fs::exists(tree() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(MailRemote, ThisMachineByCapitalsOrLocalTakesTheLocalVerbWithEveryWord) {
  const std::string host = upper(this_host()) + ".LOCAL";
  store("http://127.0.0.1:1");  // configured or not, this machine's mail never reaches the store
  auto sent = agents({"send", "bob@" + host, "--from-name", "ann", "--raw", "-", "hi there", "--from-self"});
  EXPECT_EQ(sent.exit_code, 0) << sent.err;
  auto peeked = agents({"peek", "bob@" + lower(this_host()), "-n", "3"});
  EXPECT_EQ(peeked.exit_code, 0) << peeked.err;
  EXPECT_EQ(peeked.out, "{\"text\":\"RESULT: stand-in report\"}\n");  // the local verb's answer, passed through
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0], (std::pair<std::string, Words>{
                      "jiv", {"agents", "mail", "send", "bob", "--from-name", "ann", "--raw", "-", "hi there",
                              "--from-self"}}));
  EXPECT_EQ(c[1], (std::pair<std::string, Words>{"jiv", {"agents", "peek", "bob", "-n", "3"}}));
  EXPECT_FALSE(fs::exists(outbox));

  // The local program's status is the verb's; one that cannot start is a forward failure.
  auto failed = agents({"send", "bob@" + host, "hi"}, opts({{"FAKE_JIV_EXIT", "5"}}));
  EXPECT_EQ(failed.exit_code, 5);
  auto missing = agents({"send", "bob@" + host, "hi"}, opts({{"JIV_BIN", (tree() / "no-jiv").string()}}));
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "jiv agents mail: local forward failed: No such file or directory\n");
}

TEST_F(MailRemote, TheSshRoadDeliversEveryWordUnchangedToTheRemoteJiv) {
  const std::string message = "it's \"quoted\" $HOME `id` \\ ; exit 3";
  auto r = agents({"send", "bob@Far.example", "-", "--raw", message, "--from-name", "ann", "--urgent=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto p = agents({"peek", "bob@far", "-n", "3", "it's"});
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out, "{\"text\":\"RESULT: stand-in report\"}\n");
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  // ssh's own arguments: the host as written, the login shell, each word quoted.
  EXPECT_EQ(c[0].first, "ssh");
  EXPECT_EQ(c[0].second, (Words{"Far.example", "--", "sh", "-lc", "'exec jiv \"$@\"'", "sh", "'agents'", "'mail'",
                                "'send'", "'bob'", "'--from-name'", "'ann'", "'-'", "'it'\\''s \"quoted\" $HOME `id` \\ "
                                                                                    "; exit 3'",
                                "'--urgent=1'"}));
  // What the remote jiv received: --from-name and its value before the message
  // words, --raw left out, a "-" word and the quote kept.
  EXPECT_EQ(c[1], (std::pair<std::string, Words>{
                      "jiv", {"agents", "mail", "send", "bob", "--from-name", "ann", "-", message, "--urgent=1"}}));
  EXPECT_EQ(c[3], (std::pair<std::string, Words>{"jiv", {"agents", "peek", "bob", "-n", "3", "it's"}}));

  // ssh's status is the verb's; an ssh that cannot start is the relay's failure.
  auto unreachable = agents({"send", "bob@far", "hi"}, opts({{"FAKE_SSH_EXIT", "255"}}));
  EXPECT_EQ(unreachable.exit_code, 255);
  auto no_ssh = agents({"send", "bob@far", "hi"}, opts({{"PATH", (tree() / "empty").string()}}));
  EXPECT_EQ(no_ssh.exit_code, 1);
  EXPECT_EQ(no_ssh.err, "jiv agents mail: ssh to far failed: No such file or directory\n");
}

TEST_F(MailRemote, TheFrontDoorHandsTheHostFormsToTheVerb) {
  RunOptions o = opts();
  o.env["JIV_AGENTS_BIN"] = bin("jiv-agents").string();
  auto r = run({bin("jiv").string(), "agents", "mail", "send", "bob@far", "--from-name", "ann", "hi"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto p = run({bin("jiv").string(), "agents", "peek", "bob@far", "-n", "2"}, o);
  EXPECT_EQ(p.exit_code, 0) << p.err;
  auto c = calls();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1].second, (Words{"agents", "mail", "send", "bob", "--from-name", "ann", "hi"}));
  EXPECT_EQ(c[3].second, (Words{"agents", "peek", "bob", "-n", "2"}));
}

TEST_F(MailRemote, TheSshStandInRefusesAnArgumentVectorOfAnotherShape) {
  for (const Words& args : {Words{"far", "jiv", "agents"}, Words{"far", "--", "sh", "-lc", "'exec jiv \"$@\"'", "sh",
                                                                 "unquoted"},
                            Words{"-oProxyCommand=x", "--", "sh", "-lc", "'exec jiv \"$@\"'", "sh"}}) {
    Words argv = args;
    argv.insert(argv.begin(), fake_bin("remote-shell/ssh").string());
    auto r = run(argv, opts());
    EXPECT_EQ(r.exit_code, 64) << args[0];
  }
  auto c = calls();
  EXPECT_EQ(c.size(), 3u);  // logged, and nothing ran
}

TEST_F(MailRemote, TheStoreRoadQueuesRowsAndStatusListsThisMachinesOwn) {
  HranaServer server(tree() / "shared.db");
  store(server.url(), "sekrit-token");
  auto plain = agents({"send", "bob@Far.LOCAL", "hello"});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  ASSERT_EQ(plain.out.size(), 19 + std::string(" queued (store seq=1, host Far.LOCAL)\n").size()) << plain.out;
  EXPECT_TRUE(plain.out.ends_with(" queued (store seq=1, host Far.LOCAL)\n")) << plain.out;
  const std::string first = plain.out.substr(0, 19);

  // The ambient identity wins over --from-name; --raw travels in the row.
  auto self = agents({"send", "bob@far", "--from-name", "ann", "--raw", "--from-self", "it's 'quoted'"},
                     opts({{"JIV_AGENT_SELF", "  lead-a "}}));
  EXPECT_EQ(self.exit_code, 0) << self.err;
  EXPECT_TRUE(self.out.ends_with(" queued (store seq=2, host far)\n")) << self.out;
  const std::string second = self.out.substr(0, 19);

  auto named = agents({"send", "carol@far", "--from-name", "ann", "hi"}, opts({{"USER", std::nullopt}, {"LOGNAME", "lg"}}));
  EXPECT_EQ(named.exit_code, 0) << named.err;

  const std::string me = lower(this_host());
  EXPECT_EQ(rows(server, "SELECT msg_id, from_id, from_host, to_name, to_host, payload, raw, subject, status FROM "
                         "jiv_mail_bus ORDER BY seq"),
            (std::vector<std::string>{
                first + "|opal@" + me + "/opal|" + me + "|bob|far|hello|0||pending",
                second + "|opal@" + me + "/lead-a|" + me + "|bob|far|it's 'quoted'|1||pending",
                named.out.substr(0, 19) + "|lg@" + me + "/ann|" + me + "|carol|far|hi|0||pending",
            }));

  // Another host's row is not this machine's; a target word after status names nothing.
  server.exec(
      "INSERT INTO jiv_mail_bus (msg_id, from_id, from_host, to_name, to_host, payload, created_at, expire_at, status) "
      "VALUES ('jvmail-00000000000f', 'x@elsewhere/x', 'elsewhere', 'y', '" + me + "', 'p', 0, 0, 'delivered');"
      "UPDATE jiv_mail_bus SET status = 'refused' WHERE seq = 2;");
  auto status = agents({"status", "someone@elsewhere"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out, first + " pending\n" + second + " refused\n" + named.out.substr(0, 19) + " pending\n");
  for (const auto& r : {plain, self, named, status}) EXPECT_EQ((r.out + r.err).find("sekrit"), std::string::npos);
  EXPECT_FALSE(fs::exists(outbox));
  EXPECT_TRUE(calls().empty());
}

TEST_F(MailRemote, TheStoreRoadCarriesOneMessageWordAndFlagsOnly) {
  HranaServer server(tree() / "shared.db");
  store(server.url());
  const std::string none =
      "jiv agents mail send: a cross-host store send carries the message directly after the target; none was found\n";
  struct Case {
    Words args;
    std::string err;
  } cases[] = {
      {{"send", "bob@far"}, none},
      {{"send", "bob@far", "--raw"}, none},
      {{"send", "bob@far", ""}, none},
      {{"send", "bob@far", "-"}, none},  // a "-" word is a flag this road does not carry, never a message
      {{"send", "bob@far", "--urgent", "hi"}, none},
      {{"send", "bob@far", "hi", "b", "c\"d"},
       "jiv agents mail send: a cross-host store send carries only --from-name/--from-self/--raw and the message; "
       "found extra words after it: [\"b\", \"c\\\"d\"]\n"},
      {{"send", "bob@far", "--from-self", "hi"},
       "--from-self: no ambient jiv session identity in this shell (exit 2, the same floor the local verb applies)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = agents(c.args, opts({{"JIV_AGENT_SELF", " "}}));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(calls().empty());
}

TEST_F(MailRemote, AnUnreachableStoreQueuesTheMessageInTheOutbox) {
  HranaServer server(tree() / "shared.db");
  store(server.url(), "sekrit-token");
  // Unreachable at the table statement: no store id is minted, nothing runs after it.
  server.answer_status(503, "down");
  auto r = agents({"send", "bob@Far.LOCAL", "--raw", "--from-name", "ann", "caf\u00e9 \"1\""});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with(" queued (local, store unreachable)\n")) << r.out;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ((r.out + r.err).find("sekrit"), std::string::npos);

  // Reachable for the table statement, unreachable for the insert: the outbox
  // line carries a second, new id, never the one of the failed insert.
  server.serve();
  // The mode a request is answered in is read before the hook runs: the switch
  // made at the table statement holds from the insert on.
  server.on_request([&](const fakes::HranaRequest& req) {
    if (req.body.find("CREATE TABLE") != std::string::npos) server.answer_status(503, "down");
  });
  auto second = agents({"send", "bob@far", "two"});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(second.out.ends_with(" queued (local, store unreachable)\n")) << second.out;
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const auto at = reqs[2].body.find("jvmail-");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(reqs[2].body.substr(at, 19), second.out.substr(0, 19));

  const std::string me = lower(this_host());
  auto lines = outbox_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].dump(), json({{"from_host", me}, {"from_id", "opal@" + me + "/ann"}, {"msg_id", r.out.substr(0, 19)},
                                  {"payload", "caf\u00e9 \"1\""}, {"raw", true}, {"to_host", "Far.LOCAL"},
                                  {"to_name", "bob"}})
                                .dump());
  EXPECT_EQ(lines[1]["msg_id"], second.out.substr(0, 19));
  EXPECT_EQ(lines[1]["payload"], "two");
  EXPECT_EQ(read_file(outbox).substr(0, 11), "{\"msg_id\":\"");  // the daemon's key order
  EXPECT_EQ(mode_of(outbox), 0600u);
  EXPECT_TRUE(rows(server, "SELECT msg_id FROM jiv_mail_bus").empty());
}

TEST_F(MailRemote, FailuresOfAReachableStoreOrOfTheOutboxExitOne) {
  HranaServer server(tree() / "shared.db");
  store(server.url());
  server.answer_status(400, "{\"error\":\"read-only\"}");
  auto schema = agents({"send", "bob@far", "hi"});
  EXPECT_EQ(schema.exit_code, 1);
  EXPECT_TRUE(schema.err.starts_with("jiv agents mail send: bus schema: remote store ")) << schema.err;
  auto status = agents({"status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_TRUE(status.err.starts_with("jiv agents mail status: remote store ")) << status.err;

  server.serve();
  server.on_request([&](const fakes::HranaRequest& req) {
    if (req.body.find("CREATE TABLE") != std::string::npos) server.answer_status(400, "{\"error\":\"read-only\"}");
  });
  auto insert = agents({"send", "bob@far", "hi"});
  EXPECT_EQ(insert.exit_code, 1);
  EXPECT_TRUE(insert.err.starts_with("jiv agents mail send: remote store ")) << insert.err;
  EXPECT_EQ(insert.err.find("bus schema"), std::string::npos);
  EXPECT_FALSE(fs::exists(outbox));

  // Unreachable, and the outbox cannot be written: the agents home is a file.
  server.on_request(nullptr);
  server.answer_status(503, "down");
  fs::remove_all(home / ".jiv" / "agents");
  write_file(home / ".jiv" / "agents", "not a directory");
  auto queued = agents({"send", "bob@far", "hi"});
  EXPECT_EQ(queued.exit_code, 1);
  EXPECT_TRUE(queued.err.starts_with("jiv agents mail send: remote store ")) << queued.err;
  EXPECT_NE(queued.err.find("is unreachable"), std::string::npos);
  EXPECT_NE(queued.err.find("; and the local queue write failed: "), std::string::npos) << queued.err;
  EXPECT_EQ(queued.out, "");

  // A store configuration in error refuses both forms before anything runs.
  store("ftp://db.lan");
  auto bad_send = agents({"send", "bob@far", "hi"});
  EXPECT_EQ(bad_send.exit_code, 2);
  EXPECT_TRUE(bad_send.err.starts_with("jiv agents mail send: store.remote_url = \"ftp://db.lan\"")) << bad_send.err;
  auto bad_status = agents({"status"});
  EXPECT_EQ(bad_status.exit_code, 2);
  EXPECT_TRUE(bad_status.err.starts_with("jiv agents mail status: store.remote_url")) << bad_status.err;
}

TEST_F(MailRemote, EightSendersAtOnceWithTheStoreUnreachableLeaveEightWholeLines) {
  std::uint16_t port;
  {
    HranaServer gone(tree() / "gone.db");
    port = gone.port();
  }
  store("http://127.0.0.1:" + std::to_string(port));
  // Lines far longer than a pipe's atomic size, so writes in pieces would interleave.
  std::vector<ProcResult> results(8);
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i)
    senders.emplace_back([&, i] {
      results[i] = agents({"send", "bob@far", std::string(100000, static_cast<char>('a' + i))});
    });
  for (auto& t : senders) t.join();
  std::set<std::string> printed;
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 0) << r.err;
    printed.insert(r.out.substr(0, 19));
  }
  auto lines = outbox_lines();
  ASSERT_EQ(lines.size(), 8u);
  std::set<std::string> ids, payloads;
  for (const auto& l : lines) {
    ids.insert(l["msg_id"].get<std::string>());
    payloads.insert(l["payload"].get<std::string>());
  }
  EXPECT_EQ(ids, printed);
  EXPECT_EQ(payloads.size(), 8u);
  for (const auto& p : payloads) EXPECT_EQ(p, std::string(100000, p[0]));
}

}  // namespace
}  // namespace jiv::testing
