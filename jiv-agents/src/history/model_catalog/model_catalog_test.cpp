/*
 * Runs the catalog code on literals, in a scratch tree and, for the refresh tests, with curl
 * against addresses the tests configure themselves. `Served` sets the environment and writes the
 * `config.toml` from which `catalog_url` takes its address, so a test builds it first, points it
 * at a server and only then downloads. Results are judged by the returned error text and by what
 * is left on disk.
 */
#include "history/model_catalog/model_catalog.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/testkit/test_env.h"
#include "fakes/vendor_oauth.h"

namespace jiv::model_catalog {
namespace {

namespace fs = std::filesystem;
namespace t = jiv::testing;
using namespace std::chrono_literals;

// One full provider and one that has only an unknown member. Model `k` has an empty id, which
// makes `model_ids` fall back to the key.
constexpr const char* kCatalog =
    R"({"zai":{"name":"Z","env":["ZAI_API_KEY"],"api":"https://api.z.ai/v1","npm":"@ai-sdk/openai-compatible",)"
    R"("models":{"glm":{"id":"glm-4.6","name":"GLM"},"k":{"id":""}}},)"
    R"("plain":{"extra":[1,2]}})";

TEST(ModelCatalog, StateDirFollowsTheVariableThenHome) {
  // An unset optional stands for an absent variable, "" for one that is set but empty; for
  // JIV_STATE_DIR both must lead on to HOME.
  struct Case {
    std::optional<std::string> state, home;
    fs::path want;
  } cases[] = {
      {"/s", "/h", "/s"},
      {"", "/h", "/h/.jiv"},
      {std::nullopt, "/h", "/h/.jiv"},
      {"", std::nullopt, ".jiv"},
      {std::nullopt, std::nullopt, ".jiv"},
  };
  for (const auto& c : cases) {
    t::EnvScope env({{"JIV_STATE_DIR", c.state}, {"HOME", c.home}});
    EXPECT_EQ(state_dir(), c.want) << c.state.value_or("-") << " " << c.home.value_or("-");
  }
}

TEST(ModelCatalog, CopyIsStaleOnlyPastADayOrWhenMissing) {
  const fs::path dir = t::tree() / "state";
  const fs::path cache = cache_file(dir);
  EXPECT_EQ(cache, dir / "cache" / "models-dev.json");
  const auto now = std::chrono::system_clock::now();
  // Asked before the file exists, so this covers the failing stat.
  EXPECT_TRUE(is_stale(cache, now));
  fs::create_directories(cache.parent_path());
  std::ofstream(cache) << "{}";
  struct stat st {};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // Read back from the file instead of using `now`, so the limit can be tested exactly: one day is
  // fresh, one day and a nanosecond is stale.
  const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  EXPECT_FALSE(is_stale(cache, mtime + 86400s));
  EXPECT_TRUE(is_stale(cache, mtime + 86400s + 1ns));
  EXPECT_FALSE(is_stale(cache, mtime - 1h));  // a copy from the future is fresh
  // The file was written a moment ago, so the age check ends the call and no download starts.
  EXPECT_FALSE(refresh_if_stale(dir));
}

TEST(ModelCatalog, ParseReadsTheNamedMembersAndRefusesAWrongType) {
  auto c = parse(kCatalog);
  ASSERT_TRUE(c) << c.error();
  const auto& zai = c->at("zai");
  EXPECT_EQ(zai.name, "Z");
  EXPECT_EQ(zai.env, std::vector<std::string>{"ZAI_API_KEY"});
  EXPECT_EQ(zai.api, "https://api.z.ai/v1");
  auto ids = zai.model_ids();
  // Sorted so that the check does not depend on the order of the map's keys.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"glm-4.6", "k"})) << "an empty id gives the key";
  EXPECT_TRUE(c->at("plain").models.empty());
  EXPECT_FALSE(c->at("plain").api);
  // The HTML text and the trailing word already fail in the JSON parser; the others are valid JSON
  // and fail on a member's type. Both kinds must carry the same prefix.
  for (const char* bad : {R"({"p":{"name":null}})", R"({"p":{"env":null}})", R"({"p":{"env":[1]}})",
                          R"({"p":{"api":3}})", R"({"p":{"models":{"m":{"name":7}}}})", "<html>ok</html>",
                          R"({"p":{}} trailing)"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().rfind("catalog unparseable: ", 0), 0u) << r.error();
  }
  // Null is accepted for these four members, and blanks after the document are no error, unlike
  // the trailing word above.
  EXPECT_TRUE(parse(R"({"p":{"api":null,"npm":null,"models":{"m":{"id":null,"name":null}}}}  )"));
}

TEST(ModelCatalog, HostOfAnAddress) {
  // The user part and the port stay in the result. The last case shows that a `?` ends the host
  // even without a slash before it.
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"HTTPS://API.Example.COM:8443/v1/x?q=1#f", "api.example.com:8443"},
      {"Example.com", "example.com"},
      {"u@Host/p", "u@host"},
      {"", ""},
      {"http://h?x", "h"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.in), c.want) << c.in;
}

TEST(ModelCatalog, LoadSaysWhenNothingWasFetchedOrTheCopyIsBad) {
  const fs::path dir = t::tree() / "state";
  auto none = load(dir);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "model catalog not fetched yet; reopen to retry (" + cache_file(dir).string() + ")");
  // Written straight to the cache path, because `install_from` would refuse this document.
  t::write_file(cache_file(dir), R"({"p":{"name":null}})");
  auto bad = load(dir);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("catalog unparseable: ")) << bad.error();
  EXPECT_TRUE(bad.error().ends_with(" (" + cache_file(dir).string() + ")")) << bad.error();
  t::write_file(cache_file(dir), kCatalog);
  ASSERT_TRUE(load(dir));
}

// The catalog address of the test's global configuration.
struct Served {
  // Declared before `env`, whose initializer uses it; members are built in the order of
  // declaration.
  fs::path home = t::tree() / "home";
  t::EnvScope env{{{"HOME", home.string()},
                   {"JIV_STATE_DIR", (t::tree() / "state").string()},
                   {"JIV_GLOBAL_SETTINGS_PATH", (home / ".jiv" / "settings.json").string()}}};
  // Call it before the download, since the address is looked up when the fetch is planned. The
  // whole file is rewritten, so a later call replaces the earlier address.
  void point_at(const std::string& url) { t::write_file(home / ".jiv" / "config.toml", "[model_catalog]\nurl = \"" + url + "\"\n"); }
};

TEST(ModelCatalogRefresh, AValidDownloadReplacesTheCacheAndABadOneLeavesIt) {
  Served s;
  const fs::path dir = t::tree() / "state";
  fakes::VendorOAuthServer server("unused");
  s.point_at(server.base_url() + "/api.json");
  EXPECT_EQ(catalog_url(), server.base_url() + "/api.json");

  server.set_fixed_reply(200, kCatalog);
  auto ok = refresh(dir);
  ASSERT_TRUE(ok) << ok.error();
  // The bytes must be identical, because the download itself is moved into place and nothing is
  // written back from the parsed form.
  EXPECT_EQ(t::read_file(cache_file(dir)), kCatalog);
  EXPECT_EQ(server.requests().back().path, "/api.json");

  // The first two bodies arrive with status 200, so curl accepts them and `parse` has to refuse
  // them. The 503 never gets that far: `-f` makes curl exit with 22.
  struct Case {
    std::uint16_t status;
    std::string body, error_start;
  } cases[] = {
      {200, "<html>an error page</html>", "catalog unparseable: "},
      {200, R"({"p":{"name":null}})", "catalog unparseable: "},
      {503, "down", "curl exited 22 fetching the model catalog"},
  };
  for (const auto& c : cases) {
    server.set_fixed_reply(c.status, c.body);
    auto r = refresh(dir);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
    EXPECT_EQ(t::read_file(cache_file(dir)), kCatalog) << "the old copy stays";
    // A leftover temporary file would show up here by its `.tmp.` suffix and process id.
    for (const auto& e : fs::directory_iterator(dir / "cache"))
      EXPECT_EQ(e.path().filename(), "models-dev.json") << "no download left behind";
  }
}

TEST(ModelCatalogRefresh, AServerThatNeverAnswersIsCutAtTheBound) {
  Served s;
  // This socket listens but nothing ever accepts or answers. The system still completes the
  // connection, so curl waits for a reply until its one-second bound ends it with exit 28.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The address was bound with port 0, so the port the system chose has to be asked for before the
  // URL can be written.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  s.point_at("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api.json");
  const fs::path tmp = t::tree() / "dl.tmp";
  auto r = fetch_to(tmp, 1);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "curl exited 28 fetching the model catalog");
}

TEST(ModelCatalogRefresh, AnAddressIsNeverReadAsAnOption) {
  Served s;
  const fs::path evil = t::tree() / "evil";
  // Without the `--` in the command, curl would take this text as its `-o` option and a file name.
  // Behind it, the text is just an address that cannot be fetched, so neither file may appear.
  s.point_at("-o" + evil.string());
  auto r = fetch_to(t::tree() / "dl.tmp", 5);
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(evil));
  EXPECT_FALSE(fs::exists(t::tree() / "dl.tmp"));
}

TEST(ModelCatalogRefresh, ADueCheckStartsOneRefreshInTheBackground) {
  Served s;
  const fs::path dir = t::tree() / "state";
  fakes::VendorOAuthServer server("unused");
  server.set_fixed_reply(200, kCatalog);
  s.point_at(server.base_url() + "/api.json");
  ASSERT_TRUE(refresh_if_stale(dir));
  // The thread is detached and reports nothing, so the test polls the cache until a valid document
  // can be loaded.
  ASSERT_TRUE(t::eventually([&] { return load(dir).has_value(); }));
  // The age check alone gives this answer, so it does not matter whether the thread has cleared
  // its flag yet.
  EXPECT_FALSE(refresh_if_stale(dir)) << "the fresh copy is not due";
}

}  // namespace
}  // namespace jiv::model_catalog
