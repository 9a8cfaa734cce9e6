// Which lead covers a node, and the launch notice mailed to it through a stand-in
// `jiv` program.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testkit/test_env.h"
#include "graph/store/testing/graph_test_util.h"
#include "home/paths/paths.h"
#include "mail/dispatch_credit/dispatch_credit.h"
#include "registry/state/update.h"

namespace jiv::dispatch_credit {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using json_text::Json;

// Builds one registry row in JSON form. The status defaults to "idle", so a case about ended rows
// has to pass its status, as the "gone" row does with "exited".
Json lead_row(const char* name, const char* scope, const char* session, const char* status = "idle") {
  return Json{{"name", name},
              {"harness", "claude"},
              {"role_scope", scope},
              {"harness_session_id", session},
              {"status", status}};
}

// Expected "owner" value of an answer. A node row with no project is expected to give an empty
// string there, not null, which is why one case passes "".
Json owner(const char* project, const char* scope) {
  return Json{{"kind", "role"}, {"project", project}, {"scope", scope}};
}

Json lead(const char* session, const char* name) {
  return Json{{"session", session}, {"name", name}, {"harness", "claude"}};
}

// Drives the pure decision with rows and projects given in memory, so no registry or backlog is
// needed. Both "alpha" and "al" map to "alpha", which is what lets a lead whose scope is "al"
// cover a node of project "alpha".
TEST(CoveringRoleIn, Table) {
  const std::map<std::string, std::string> projects = {{"alpha", "alpha"}, {"al", "alpha"}};
  // The parent is padded on purpose: the cases expect scope "ep-1", so blanks around it must not
  // stop a match.
  const Json child = {{"id", "n-1"}, {"parent", " ep-1 "}, {"project", "beta"}};
  struct Case {
    const char* what;
    std::optional<Json> row;
    std::vector<Json> rows;
    Json owner, lead;
  };
  // Territory is counted in non-blank scope entries: "ep-1, ep-2" holds two and loses to "ep-1"
  // with one, while " ep-1 " and "ep-1,," both hold one and tie. Owner and lead are separate
  // answers, so a row with a blank session still yields an owner beside a null lead.
  const Case cases[] = {
      {"no backlog row", std::nullopt, {lead_row("a", "ep-1", "s-a")}, nullptr, nullptr},
      {"the narrower territory wins",
       child,
       {lead_row("wide", "ep-1, ep-2", "s-w"), lead_row("narrow", "ep-1", "s-n")},
       owner("beta", "ep-1"),
       lead("s-n", "narrow")},
      {"a tie keeps the earlier row",
       child,
       {lead_row("first", " ep-1 ", "s-1"), lead_row("second", "ep-1,,", "s-2")},
       owner("beta", "ep-1"),
       lead("s-1", "first")},
      {"ended and scopeless rows never cover",
       child,
       {lead_row("gone", "ep-1", "s-g", "exited"), Json{{"name", "plain"}, {"harness_session_id", "s-p"}},
        lead_row("blank", "  ", "s-b")},
       nullptr,
       nullptr},
      {"a node without a parent is covered by its own id",
       Json{{"id", "n-1"}, {"parent", "  "}},
       {lead_row("other", "ep-1", "s-o"), lead_row("self", "n-1", "s-s")},
       owner("", "n-1"),
       lead("s-s", "self")},
      {"a project member covers the project's nodes",
       Json{{"id", "n-2"}, {"parent", "ep-9"}, {"project", "alpha"}},
       {lead_row("proj", "al", "s-p")},
       owner("alpha", "al"),
       lead("s-p", "proj")},
      {"a lead without a session still owns the node",
       child,
       {lead_row("quiet", "ep-1", " ")},
       owner("beta", "ep-1"),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The node argument stays "n-1" even for the case whose row has id "n-2", so the "node" in the
    // answer is the argument passed in and not the id in the row.
    EXPECT_EQ(covering_role_in("n-1", c.row, c.rows, projects),
              (Json{{"node", "n-1"}, {"owner", c.owner}, {"lead", c.lead}}));
  }
}

// The node is inserted as given, hence the double space before "n-1", while worker strings are
// trimmed. A model that is not a string becomes empty text, and a missing effort reads "default".
TEST(LaunchMailText, FillsTheTemplateFromTheWorker) {
  EXPECT_EQ(launch_mail_text(" n-1", Json{{"name", " w "}, {"harness", "codex"}, {"model", 5}}),
            "Launch notice: w started on  n-1 (codex, model , effort default). Your role scope covers the node, so the "
            "worker counts in your share; the worker reports through its own loop and this is the one launch notice.");
  // Missing name, harness and model leave their places empty without failing. The cut at 50
  // characters falls inside "high", after its leading blank has been trimmed away.
  EXPECT_EQ(launch_mail_text("n", Json{{"effort", " high "}}).substr(0, 50),
            "Launch notice:  started on n (, model , effort hig");
}

// Sets up a backlog node, a lead that covers it and a private program directory, so that
// launch_credit_mail can run its whole path against a scripted `jiv`.
class LaunchMail : public ::testing::Test {
 protected:
  void SetUp() override {
    // The node's parent "ep-1" equals the role_scope of the row added next. That match is what
    // makes lead-a the covering lead, so the two values must change together.
    graph_test::seed({Json{{"id", "n-1"}, {"title", "t"}, {"parent", "ep-1"}, {"project", "p"}}});
    auto added = state::update_registry_void(paths::AgentsHome::from_env().registry_json(), [](state::Registry& reg) {
      state::RegistryEntry row;
      row.name = "lead-a";
      row.harness = "claude";
      row.harness_session_id = "sess-lead";
      row.role_scope = "ep-1";
      reg.agents.push_back(row);
    });
    ASSERT_TRUE(added) << added.error().message();
    bin_ = t::tree() / "fakebin";
    fs::create_directories(bin_);
    // The private directory goes first so that its `jiv` is found before an installed one; the old
    // path stays behind it for other programs.
    path_.emplace(std::map<std::string, std::optional<std::string>>{
        {"PATH", bin_.string() + ":" + env::var("PATH").value_or("/usr/bin:/bin")}});
  }
  void fake_jiv(const std::string& body) {
    t::write_file(bin_ / "jiv",
                  "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + log().string() + "\"\n" + body + "\n");
    fs::permissions(bin_ / "jiv", fs::perms::owner_all);
  }
  fs::path log() const { return t::tree() / "jiv.log"; }

  fs::path bin_;
  std::optional<t::EnvScope> path_;
};

// An exit code of 0 is not enough for "mailed": a queued receipt and an empty output both give
// false. A failing program gives a "reason" built from the exit code and its trimmed error output,
// and what it printed to standard output is left out.
TEST_F(LaunchMail, TheReceiptLineDecidesWhetherItWasMailed) {
  struct Case {
    const char* body;
    Json want;
  };
  // In the first case the output ends in blank lines, and the receipt is still "delivered (hosted)
  // to lead-a": the last line with text counts, trimmed, and the earlier "resolving" is passed
  // over.
  const Case cases[] = {
      {"echo resolving; printf ' delivered (hosted) to lead-a \\n\\n  \\n'",
       Json{{"node", "n-1"}, {"mailed", true}, {"receipt", "delivered (hosted) to lead-a"}}},
      {"echo 'queued (durable) for sess-lead'",
       Json{{"node", "n-1"}, {"mailed", false}, {"receipt", "queued (durable) for sess-lead"}}},
      {"true", Json{{"node", "n-1"}, {"mailed", false}, {"receipt", ""}}},
      {"echo out; echo '  no such session ' >&2; exit 3",
       Json{{"node", "n-1"}, {"mailed", false}, {"reason", "exit 3: no such session"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_jiv(c.body);
    EXPECT_EQ(launch_credit_mail(Json{{"node", " n-1 "}, {"worker", {{"name", "w-1"}, {"harness", "codex"}}}}), c.want);
  }
  // The log comes from the last case, since each run overwrites it. The mail is addressed to the
  // session "sess-lead", not to the name "lead-a", and the padded " n-1 " of the request appears
  // trimmed in the notice.
  EXPECT_EQ(t::read_file(log()),
            "agents\nmail\nsend\n--from-name\njiv/dispatch-credit\n--origin\nscheduler\nsess-lead\n" +
                launch_mail_text("n-1", Json{{"name", "w-1"}, {"harness", "codex"}}) + "\n");
}

TEST_F(LaunchMail, NoLeadSessionIsKinglessAndSendsNothing) {
  fake_jiv("echo 'delivered (hosted)'");
  for (const Json& req : {Json{{"node", "n-404"}}, Json{{"node", 7}}, Json(nullptr)}) {
    Json answer = launch_credit_mail(req);
    EXPECT_EQ(answer["mailed"], false) << req;
    EXPECT_EQ(answer["reason"], "kingless") << req;
  }
  EXPECT_FALSE(fs::exists(log()));
}

}  // namespace
}  // namespace jiv::dispatch_credit
