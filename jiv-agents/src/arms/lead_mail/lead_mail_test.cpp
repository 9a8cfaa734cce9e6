/*
 * These tests pin who counts as the holder of a scope and what one mail to that holder leaves on
 * the bus. The holder rule is checked first on rows parsed in memory. The send path then runs
 * against a registry file, a bus file and a chats directory under the test tree. A case writes the
 * registry, sends, and reads the bus back as parsed lines, so a refusal is judged both by its
 * error text and by the bus staying as it was.
 */
#include "arms/lead_mail/lead_mail.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "registry/state/update.h"

namespace jiv::lead_mail {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;
using Names = std::vector<std::string>;

TEST(LeadMail, WhoHoldsAScope) {
  // Rows are parsed from text so that a missing key, a null and a value of the wrong type stay
  // three different inputs.
  auto rows = [](std::initializer_list<const char*> texts) {
    std::vector<Json> out;
    for (const char* s : texts) out.push_back(Json::parse(s));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Json> rows;
    Names want;
  };
  const Case cases[] = {
      {"one live lead",
       rows({R"({"name":"lead-a","role_level":1,"role_scope":"proj","status":"idle"})"}),
       {"lead-a"}},
      {"two rows of one name count once",
       rows({R"({"name":"lead-a","role_level":1,"role_scope":"proj","status":"idle"})",
             R"({"name":"lead-a","role_level":1,"role_scope":"proj","status":"running"})"}),
       {"lead-a"}},
      {"two names, in byte order",
       rows({R"({"name":"lead-b","role_level":1,"role_scope":"proj","status":"idle"})",
             R"({"name":"lead-a","role_level":2,"role_scope":"proj","status":"idle"})"}),
       {"lead-a", "lead-b"}},
      {"a finished row holds nothing",
       rows({R"({"name":"lead-a","role_level":1,"role_scope":"proj","status":"exited"})"}),
       {}},
      {"a null role level holds nothing",
       rows({R"({"name":"lead-a","role_level":null,"role_scope":"proj","status":"idle"})",
             R"({"name":"lead-b","role_scope":"proj","status":"idle"})"}),
       {}},
      {"no role scope, another scope, no name",
       rows({R"({"name":"lead-a","role_level":1,"status":"idle"})",
             R"({"name":"lead-b","role_level":1,"role_scope":"other","status":"idle"})",
             R"({"name":7,"role_level":1,"role_scope":"proj","status":"idle"})"}),
       {}},
  };
  // Holders come back as distinct names in sorted order, so two rows of lead-a give one name,
  // while lead-b before lead-a comes back reversed. Levels 1 and 2 both hold a scope.
  for (const auto& c : cases) EXPECT_EQ(lead_holders(c.rows, "proj", std::nullopt), c.want) << c.name;
}

struct Registry {
  fs::path home = t::tree() / "state" / "agents";
  fs::path bus = t::tree() / "state" / "bus" / "messages.jsonl";
  fs::path chats = t::tree() / "state" / "chats";

  // The ASSERT below returns from this helper alone, so a caller has to test HasFatalFailure()
  // before it goes on.
  void leads(const std::vector<std::pair<std::string, std::string>>& rows) {
    auto w = state::update_registry(home / "registry.json", [&](state::Registry& reg) {
      // Clearing first makes a call replace the registry instead of adding to it.
      reg.agents.clear();
      for (const auto& [name, scope] : rows) {
        state::RegistryEntry r;
        r.name = name;
        r.cwd = t::tree().string();
        r.role_scope = scope;
        r.role_level = 1;
        r.harness = "claude";
        r.harness_session_id = "sess-" + name;
        r.status = state::AgentStatus::Idle;
        reg.agents.push_back(r);
      }
    });
    ASSERT_TRUE(w) << w.error().message();
  }
  Result<Names, std::string> send(const std::string& from, const std::string& scope, const std::string& body) {
    return send_at(home / "registry.json", bus, chats, from, scope, body);
  }
  // A bus file that does not exist reads as no lines, so a test that must tell "never created"
  // from "empty" checks the path itself.
  std::vector<Json> lines() const {
    std::vector<Json> out;
    if (!fs::exists(bus)) return out;
    std::istringstream in(t::read_file(bus));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }
};

// The one live lead gets one bus line, keys in their order; the refusals send
// nothing.
TEST(LeadMail, TheBusLineAndTheRefusals) {
  Registry r;
  r.leads({{"lead-a", "proj"}, {"lead-x", "split"}, {"lead-y", "split"}});
  if (HasFatalFailure()) return;
  // The doubled space and the line break show that the body travels unchanged, while the word
  // count splits on runs of white space: PR, #12, settled and ready make 4.
  auto sent = r.send("jiv/lead-settle", "proj", "PR  #12 settled\n  ready");
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(*sent, Names{"lead-a"});
  auto lines = r.lines();
  ASSERT_EQ(lines.size(), 1u);
  const Json& line = lines[0];
  std::vector<std::string> keys;
  for (auto it = line.begin(); it != line.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this holds only while the JSON type keeps keys as
  // they were written.
  EXPECT_EQ(keys, (Names{"v", "id", "ts", "thread", "from", "to", "kind", "to_kind", "word_count", "body"}));
  EXPECT_EQ(line["v"], 1);
  EXPECT_EQ(line["thread"], line["id"]);
  // rfind with position 0 is a prefix test. The prefix has 7 characters and the whole id 19, which
  // leaves 12 for the part that varies.
  EXPECT_EQ(line["id"].get<std::string>().rfind("jvmail-", 0), 0u);
  EXPECT_EQ(line["id"].get<std::string>().size(), 19u);
  // Twenty characters is the length of a UTC stamp in whole seconds, such as 2025-01-01T00:00:00Z.
  EXPECT_EQ(line["ts"].get<std::string>().size(), 20u) << line["ts"];
  EXPECT_EQ(line["from"], "jiv/lead-settle");
  EXPECT_EQ(line["to"], "lead-a");
  EXPECT_EQ(line["kind"], "send");
  EXPECT_EQ(line["to_kind"], "name");
  EXPECT_EQ(line["word_count"], 4);
  EXPECT_EQ(line["body"], "PR  #12 settled\n  ready");

  struct Refusal {
    std::string from, scope, error;
  };
  // In order: a sender with nothing after "jiv", a scope that two live names hold, and a scope
  // nobody holds. The last carries a quote and a line break to show that the error prints them
  // escaped.
  const Refusal refusals[] = {
      {"jiv", "proj",
       "mail sender 'jiv' is not a name: pass --from-name jiv/<arm> (the daemon arm or verb that sends), or send "
       "from a session"},
      {"jiv/lead-settle", "split",
       "lead mail: \"split\" is a split team: 2 live rows hold it; no single owner to address"},
      {"jiv/lead-settle", "no\"body\n", "lead mail: no live team answers \"no\\\"body\\n\""},
  };
  for (const auto& c : refusals) {
    auto out = r.send(c.from, c.scope, "three little words");
    ASSERT_FALSE(out) << c.scope;
    EXPECT_EQ(out.error(), c.error);
  }
  // The one line is the mail sent before the refusals.
  EXPECT_EQ(r.lines().size(), 1u) << "no refusal sent anything";
}

TEST(LeadMail, AnUnreadableRegistrySendsNothing) {
  Registry r;
  // The file exists but does not parse, which must end in an error and not read as a registry
  // without leads.
  t::write_file(r.home / "registry.json", "{not json");
  auto out = r.send("jiv/lead-settle", "proj", "x");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().rfind("lead mail: ", 0), 0u) << out.error();
  EXPECT_FALSE(fs::exists(r.bus));
}

}  // namespace
}  // namespace jiv::lead_mail
