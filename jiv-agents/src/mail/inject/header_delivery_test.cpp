#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "base/testkit/test_env.h"
#include "drivers/claude/testing/fake_supervisor.h"
#include "home/paths/paths.h"
#include "journal/event_store/journal_text.h"
#include "mail/chats/chats.h"
#include "mail/header/mail_header.h"
#include "mail/inject/mail_inject_verb.h"

namespace jiv::mail_inject {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;

// Header mail the bus carried is typed, proven and not journaled as a raw send;
// the same header under another sender is refused before anything is typed.
TEST(HeaderDelivery, BusConfirmedHeaderMailLandsWithoutARawAudit) {
  t::EnvScope env({{"JIV_CLAUDE_PROJECTS_DIR", (t::tree() / "projects").string()},
                   {"JIV_CLAUDE_DAEMON_DIR", (t::tree() / "d").string()}});
  {
    auto conn = chats::open_index(chats::index_path());
    ASSERT_TRUE(conn) << conn.error();
    ASSERT_TRUE(chats::set_meta_value(*conn, "migrated_at", "test"));
  }
  ASSERT_TRUE(chats::append_chat_line(chats::chats_dir() / "chat-00000000000000dd",
                                      {{"type", "message"}, {"id", "jvmail-0000000000a1"}, {"from", "ada"}}));
  ASSERT_EQ(chats::message_sender("jvmail-0000000000a1"), "ada");
  claude_testing::FakeSupervisor sup(t::tree() / "d");
  ASSERT_TRUE(sup.up());
  auto short_id = sup.launch("h", "start");
  ASSERT_TRUE(short_id);
  auto run = [&](const std::string& body) {
    VerbServices s;
    s.read_stdin = [body]() -> Result<std::string, std::string> { return body; };
    std::ostringstream out, err;
    auto* old_out = std::cout.rdbuf(out.rdbuf());
    auto* old_err = std::cerr.rdbuf(err.rdbuf());
    std::vector<std::string> args{"--session", *short_id, "--enter-delay-ms", "0", "--interval-ms", "20"};
    const int code = run_mail_inject_with(args, s);
    std::cout.rdbuf(old_out);
    std::cerr.rdbuf(old_err);
    return std::tuple{code, out.str(), err.str()};
  };
  const std::string mail = mail_header::render_header(false, "ada", "jvmail-0000000000a1", std::nullopt) + "\nhello";
  auto [code, out, err] = run(mail);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "{\"delivered\":true,\"reason\":\"delivered\"}\n");
  auto [forged_code, forged_out, forged_err] =
      run(mail_header::render_header(false, "jiv/scheduler", "jvmail-0000000000a1", std::nullopt) + "\nhello");
  EXPECT_EQ(forged_code, 1);
  EXPECT_EQ(forged_out, "");
  EXPECT_TRUE(forged_err.starts_with("mail-inject: a header-framed payload names a sender")) << forged_err;
  EXPECT_EQ(event_store::journal_text(paths::AgentsHome::from_env().events_jsonl(), {"agent_raw_inject"}), "");
}

}  // namespace
}  // namespace jiv::mail_inject
