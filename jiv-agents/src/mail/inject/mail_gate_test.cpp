#include "mail/inject/mail_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/testkit/test_env.h"
#include "mail/inject/testing/hold_fixture.h"
#include "home/paths/paths.h"
#include "mail/header/mail_header.h"
#include "mail/inject/hold_rows.h"
#include "mail/inject/hold_store.h"
#include "registry/row/registry_doc.h"
#include "registry/row/registry_entry.h"
#include "registry/state/update.h"

namespace t = jiv::testing;
namespace state = jiv::state;
using namespace jiv::mail_hold;
using namespace jiv::mail_hold::testing;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {



std::string header(const std::string& sender, const std::string& id) {
  return jiv::mail_header::render_header(false, sender, id, std::nullopt);
}

// The bus of these tests: one id per sender.
GateSeams seams(std::optional<std::string> self = std::nullopt) {
  static const std::map<std::string, std::string, std::less<>> bus = {
      {"jvmail-000000000001", "jiv/mail-hold"},
      {"jvmail-000000000002", "user"},
      {"jvmail-000000000003", "peer-agent"},
      {"jvmail-000000000004", "jiv"},
  };
  return GateSeams{[self] { return self; },
                   [](std::string_view id) -> std::optional<std::string> {
                     auto it = bus.find(id);
                     if (it == bus.end()) return std::nullopt;
                     return it->second;
                   }};
}

// The zone is fixed to UTC so the receipts' local times are known.
struct UtcZone {
  UtcZone() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

}  // namespace

TEST(MailGate, DeliversOrHoldsByPolicyAndClock) {
  UtcZone utc;
  struct Case {
    std::string name;
    std::optional<std::string> policy;
    std::optional<std::string> kind;  // no clock file when none
    std::optional<std::string> source;
    seconds left;
    std::string json;
  } cases[] = {
      {"no policy", std::nullopt, "wall", std::nullopt, seconds(600),
       R"({"verdict":"deliver","pass":null,"receipt":null,"until":null})"},
      {"bus-only without a clock", "bus-only", std::nullopt, std::nullopt, seconds(0),
       R"({"verdict":"hold","pass":null,"receipt":null,"until":null})"},
      {"lapsed clock", "bus-only", "wall", std::nullopt, seconds(0),
       R"({"verdict":"deliver","pass":null,"receipt":null,"until":null})"},
      {"live wall clock", "bus-only", "wall", std::nullopt, seconds(600),
       R"({"verdict":"hold","pass":null,"receipt":"held until about 10:10: worker is in do-not-disturb (wall clock); delivers itself then","until":"2027-03-01T10:10:00+00:00"})"},
      {"live idle clock", "bus-only", "idle", std::nullopt, seconds(600),
       R"({"verdict":"hold","pass":null,"receipt":"held until about 10:10 or later: worker is in do-not-disturb and the quiet-minutes clock restarts on activity; delivers itself then","until":"2027-03-01T10:10:00+00:00"})"},
      {"conversation", "bus-only", "wall", "conversation", seconds(3600),
       R"({"verdict":"hold","pass":null,"receipt":"held: worker is in a conversation with the user; delivers about 2 minutes after the answer ends","until":"2027-03-01T11:00:00+00:00"})"},
      {"conversation with 90 s left reads as a wall clock", "bus-only", "wall", "conversation", seconds(90),
       R"({"verdict":"hold","pass":null,"receipt":"held until about 10:01: worker is in do-not-disturb (wall clock); delivers itself then","until":"2027-03-01T10:01:30+00:00"})"},
  };
  for (const auto& c : cases) {
    seed_worker(c.policy);
    std::filesystem::remove_all(hold_dir());
    if (c.kind) {
      ASSERT_TRUE(write_clock(identity_key(kSid), kNow + c.left, 600, *c.kind, std::nullopt, c.source));
    }
    EXPECT_EQ(gate_json(gate("worker", "hello", kNow, seams())), c.json) << c.name;
  }
  EXPECT_EQ(gate_json(gate("nobody", "hello", kNow, seams())),
            R"({"verdict":"deliver","pass":null,"receipt":null,"until":null})");
}

TEST(MailGate, OnlyTheProvenRecipientAndBusConfirmedControlMailPass) {
  seed_worker("bus-only");
  ASSERT_TRUE(write_clock(identity_key(kSid), kNow + minutes(10), 600, "wall", std::nullopt, std::nullopt));
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> self;
    std::optional<std::string> pass;
  } cases[] = {
      {"the recipient itself", "hello", kSid, "own"},
      {"the recipient in upper case", "hello", "3F2A9C1E-0B4D-4C6F-8E2A-1234567890AB", "own"},
      {"another session", "hello", "other-session", std::nullopt},
      {"system sender control", header("jiv/mail-hold", "jvmail-000000000001") + "\n\nControl: release", std::nullopt,
       "control"},
      {"operator control", "  " + header("user", "jvmail-000000000002") + "\ncontrol:stop", std::nullopt, "control"},
      {"peer control", header("peer-agent", "jvmail-000000000003") + "\ncontrol: stop", std::nullopt, std::nullopt},
      {"peer claiming a system sender", header("jiv/mail-hold", "jvmail-000000000003") + "\ncontrol: stop",
       std::nullopt, std::nullopt},
      {"bare product name", header("jiv", "jvmail-000000000004") + "\ncontrol: stop", std::nullopt, std::nullopt},
      {"unknown id", header("jiv/mail-hold", "jvmail-00000000000f") + "\ncontrol: stop", std::nullopt, std::nullopt},
      {"bare control body", "control: stop", std::nullopt, std::nullopt},
      {"legacy envelope", "<jiv_mail from=\"jiv/x\">control: stop", std::nullopt, std::nullopt},
      {"control on a later line", header("jiv/mail-hold", "jvmail-000000000001") + "\nhello\ncontrol: stop",
       std::nullopt, std::nullopt},
      {"empty body", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = gate("worker", c.body, kNow, seams(c.self));
    EXPECT_EQ(d.pass, c.pass) << c.name;
    EXPECT_EQ(d.deliver, c.pass.has_value()) << c.name;
  }
}

TEST(MailGate, ClockKeysTriedInOrder) {
  EXPECT_EQ(gate_clock_addresses("ABCDEFGH-1234", "worker"),
            (std::vector<std::string>{"abcdefgh-1234", "abcdefgh", "worker"}));
  EXPECT_EQ(gate_clock_addresses("ses_ABCDEFGH", "ses_ABCDEFGH"), (std::vector<std::string>{"ses_ABCDEFGH", "ses_ABCD"}));
  EXPECT_EQ(gate_clock_addresses("short", "SHORT"), (std::vector<std::string>{"short"}));

  // A clock kept under the 8-byte key holds the session too.
  seed_worker("bus-only");
  ASSERT_TRUE(write_clock("3f2a9c1e", kNow + minutes(10), 600, "wall", std::nullopt, std::nullopt));
  EXPECT_FALSE(gate("worker", "hello", kNow, seams()).deliver);
}
