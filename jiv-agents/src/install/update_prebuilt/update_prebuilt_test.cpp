/*
 * Runs the prebuilt-install functions end to end against a local file server and compares their
 * exact messages, their output and the files they leave on disk. A Release packs small archives,
 * writes digests and listings below the served directory, and keeps the release addresses and
 * environment variables pointed there while it lives, so it must exist before an address is built
 * or fetched. The download tests publish first and then call the function under test; the swap and
 * triad tests work on plain directories without a server. Fetches share one staging path per
 * process, so a test that fetched successfully has to remove that directory itself before the next
 * round.
 */
#include "install/update_prebuilt/update_prebuilt.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/digest/sha256.h"
#include "base/testkit/test_env.h"
#include "fakes/static_files.h"
#include "install/update_prebuilt/testing/release_bases.h"

namespace jiv::update_prebuilt {
namespace {

namespace fs = std::filesystem;
using jiv::testing::EnvScope;
namespace tk = jiv::testing;

// Forty hex digits, the form of a full revision. Progress lines shorten it to the first twelve,
// 0123456789ab, while addresses and proof errors carry it whole.
const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

// A program that answers `version --json` with a chosen record and exit code.
std::string version_script(const std::string& record, int code = 0) {
  // The record is an argument of printf, not its format, so percent signs in it print as they are.
  // It stands in single quotes, which keeps the JSON's double quotes intact; a record holding a
  // single quote would break the script.
  return "#!/bin/sh\nprintf '%s\\n' '" + record + "'\nexit " + std::to_string(code) + "\n";
}

// The record that passes the proof for `rev`: `dirty` must be the JSON boolean false, since the
// string "false" is reported as unknown.
std::string clean_record(const std::string& rev) { return R"({"crates_rev": ")" + rev + R"(", "dirty": false})"; }

// The release as CI publishes it, served from a loopback server: archives, their
// digests and the listing, under the repository "o/r".
struct Release {
  // The member order matters: the server needs the root and the bases need the server's address.
  // Destruction runs the other way, so the bases are restored before the server goes away.
  fs::path root = tk::tree() / "served";
  fakes::StaticFileServer server{root};
  // The second base ends in "/api" because listing() writes below root/"api"; downloads resolve
  // directly below the root.
  testing::ScopedReleaseBases bases{server.base_url(), server.base_url() + "/api"};
  // The state directory is the parent of staging_root(). deploy_prebuilt takes no staging path as
  // a parameter, so this setting ties it to the place where the tests look for leftovers.
  EnvScope env{{{"JIV_RELEASE_REPO", "o/r"}, {"JIV_STATE_DIR", (tk::tree() / "state").string()}}};

  // Must equal the path that asset_url puts after its base for the repository "o/r", or the server
  // would not find the archives.
  fs::path download_dir() const { return root / "o/r/releases/download/bin-cache"; }

  // Packs `programs` (name and body) as the archive of `rev`; its digest file
  // holds `digest` (the real one when nothing is given).
  void publish(const std::string& rev, const std::map<std::string, std::string>& programs,
               const std::optional<std::string>& digest = std::nullopt) const {
    // One directory per revision, emptied first because cases publish the same revision
    // repeatedly.
    const fs::path pack = tk::tree() / ("pack-" + rev);
    fs::remove_all(pack);
    fs::create_directories(pack);
    std::vector<std::string> names;
    for (const auto& [name, body] : programs) {
      tk::write_file(pack / name, body);
      fs::permissions(pack / name, fs::perms(0755));
      names.push_back(name);
    }
    fs::create_directories(download_dir());
    // The name has to agree with asset_url: revision "abcdef" gives
    // jiv-bin-abcdef-macos-x64.tar.gz.
    const fs::path archive = download_dir() / ("jiv-bin-" + rev + "-macos-x64.tar.gz");
    // With -C the members are stored by bare name, so they unpack directly into the program
    // directory with no "pack-" level above them. The paths are quoted for the shell but the names
    // appended below are not, so program names must be free of blanks and shell characters.
    std::string cmd = "tar -czf '" + archive.string() + "' -C '" + pack.string() + "'";
    for (const auto& n : names) cmd += " " + n;
    // A fatal assertion needs a function returning void, and it leaves just this helper: the
    // calling test goes on after a failed tar.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Taken after tar has finished, since the digest covers the compressed archive and not the
    // programs in it.
    const std::string real = digest::hex(digest::sha256(tk::read_file(archive)));
    tk::write_file(fs::path(archive.string() + ".sha256"),
                   digest.value_or(real + "  " + archive.filename().string() + "\n"));
  }

  // The three companion programs are plain text holding the revision, so a test can tell from a
  // file's content which build was installed. jiv-agents alone has to be runnable, because it is
  // the program the proof starts.
  void publish_build(const std::string& rev, const std::string& record, int code = 0) const {
    publish(rev, {{"jiv-agents", version_script(record, code)},
                  {"jiv-agents-daemon", "daemon " + rev},
                  {"jiv-agents-worker", "worker " + rev},
                  {"jiv", "jiv " + rev}});
  }

  // Call this after the publish it refers to: an archive records file times, so packing the same
  // programs again can give another digest.
  std::string real_digest(const std::string& rev) const {
    return digest::hex(digest::sha256(tk::read_file(download_dir() / ("jiv-bin-" + rev + "-macos-x64.tar.gz"))));
  }

  // The file has no extension because its path is the request path itself; "api" here pairs with
  // the suffix of the second release base.
  void listing(const std::string& body) const { tk::write_file(root / "api/repos/o/r/releases/tags/bin-cache", body); }
};

fs::path staging_root() { return tk::tree() / "state/install"; }
// The process id matches because fetch runs inside the test process. It also means that successive
// fetches use the same directory.
fs::path staging() { return staging_root() / ("prebuilt-" + std::to_string(::getpid())); }

TEST(ReleaseRepo, TheVariableAsGivenElseTheBuiltIn) {
  {
    // An empty variable counts as set, which leaves two slashes in a row where the repository
    // would stand. The inner block ends this setting before the next one is made.
    EnvScope env("JIV_RELEASE_REPO", "");
    EXPECT_EQ(release_repo(), "");
    EXPECT_EQ(asset_url("ab", "macos-x64"),
              "https://github.com//releases/download/bin-cache/jiv-bin-ab-macos-x64.tar.gz");
  }
  // Here the variable is absent rather than empty, so the built-in repository applies. The test
  // checks that it is not empty and that asset_url uses the same value, without spelling it out.
  EnvScope env("JIV_RELEASE_REPO", std::nullopt);
  EXPECT_FALSE(release_repo().empty());
  EXPECT_EQ(asset_url("ab", "linux"),
            "https://github.com/" + release_repo() + "/releases/download/bin-cache/jiv-bin-ab-linux.tar.gz");
}

TEST(Fetch, TheDigestFileIsReadByItsFirstWord) {
  struct Case {
    const char* name;
    // A function rather than a string, because the real digest is unknown until the archive has
    // been packed. It returns the whole content of the .sha256 file.
    std::function<std::string(const std::string& real)> digest;
    std::string error;  // empty: fetched
  };
  auto upper = [](std::string s) {
    // The cast is needed because std::toupper is undefined for a negative char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Two kinds of failure are kept apart. A first word that is not exactly 64 hex digits is no
  // digest at all: 63, 65, a leading "g" at the right length, or blanks alone. Sixty-four times
  // "a" is well formed and so fails later, in the comparison. The upper-case entry shows that
  // leading white space is skipped and that letter case does not matter.
  const Case cases[] = {
      {"with a file name", [](const std::string& d) { return d + "  jiv-bin.tar.gz\n"; }, ""},
      {"upper case", [&](const std::string& d) { return "\n " + upper(d); }, ""},
      {"63 digits", [](const std::string& d) { return d.substr(1); }, "the .sha256 file holds no digest"},
      {"65 digits", [](const std::string& d) { return d + "0"; }, "the .sha256 file holds no digest"},
      {"not hex", [](const std::string& d) { return "g" + d.substr(1); }, "the .sha256 file holds no digest"},
      {"empty", [](const std::string&) { return std::string(" \n"); }, "the .sha256 file holds no digest"},
      {"another digest", [](const std::string&) { return std::string(64, 'a'); }, "sha256 mismatch"},
  };
  Release r;
  for (const auto& c : cases) {
    r.publish_build(kRev, clean_record(kRev));
    const std::string real = r.real_digest(kRev);
    // Has to follow publish_build, which writes a correct digest file of its own that this one
    // replaces.
    tk::write_file(r.download_dir() / ("jiv-bin-" + kRev + "-macos-x64.tar.gz.sha256"), c.digest(real));
    auto got = fetch(kRev, staging_root());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, staging() / "bin") << c.name;
      EXPECT_EQ(tk::read_file(*got / "jiv"), "jiv " + kRev) << c.name;
      // On success the staging directory belongs to the caller. Left in place, it would make the
      // next failing case look as if fetch had not cleaned up.
      fs::remove_all(staging());
    } else {
      ASSERT_FALSE(got) << c.name;
      if (c.error == "sha256 mismatch")
        EXPECT_EQ(got.error(), "sha256 mismatch: want " + std::string(64, 'a') + ", got " + real) << c.name;
      else
        EXPECT_EQ(got.error(), c.error) << c.name;
      EXPECT_FALSE(fs::exists(staging())) << c.name;
    }
  }
}

TEST(Fetch, TheProofDecidesAndTheStagingGoesOnEveryFailure) {
  struct Case {
    const char* name;
    std::string record;
    int code;
    std::string error;  // empty: proven
  };
  const std::string other = "fedcba9876543210fedcba9876543210fedcba98";
  // The record decides, not the exit code: code 3 with the right record is accepted. A missing
  // `dirty` and a `dirty` that is a string both read as unknown, which is refused like true, and a
  // missing revision reads as "none".
  const Case cases[] = {
      {"clean", clean_record(kRev), 0, ""},
      {"non-zero exit, right record", clean_record(kRev), 3, ""},
      {"dirty", R"({"crates_rev": ")" + kRev + R"(", "dirty": true})", 0,
       "the downloaded jiv-agents reports crates_rev " + kRev + " dirty true, want " + kRev + " clean"},
      {"no dirty", R"({"crates_rev": ")" + kRev + R"("})", 0,
       "the downloaded jiv-agents reports crates_rev " + kRev + " dirty unknown, want " + kRev + " clean"},
      {"another revision", clean_record(other), 0,
       "the downloaded jiv-agents reports crates_rev " + other + " dirty false, want " + kRev + " clean"},
      {"no revision", R"({"dirty": "false"})", 0,
       "the downloaded jiv-agents reports crates_rev none dirty unknown, want " + kRev + " clean"},
  };
  Release r;
  for (const auto& c : cases) {
    r.publish_build(kRev, c.record, c.code);
    auto got = fetch(kRev, staging_root());
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
      fs::remove_all(staging());
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
    // Checked after both branches: a proven build was removed by the test just above, a refused
    // one must have been removed by fetch.
    EXPECT_FALSE(fs::exists(staging())) << c.name;
  }
  r.publish_build(kRev, "not json");
  auto garbled = fetch(kRev, staging_root());
  ASSERT_FALSE(garbled);
  // rfind with position 0 can match at the start alone, so this is a prefix test. The rest of the
  // message is left open because it carries the JSON parser's own text.
  EXPECT_EQ(garbled.error().rfind("the downloaded jiv-agents version --json is not JSON: ", 0), 0u) << garbled.error();
  // A missing archive: curl's own failure, named with the address.
  auto missing = fetch("abcdef", staging_root());
  ASSERT_FALSE(missing);
  // The address in the error ends in .sha256, so the digest file is requested before the archive.
  // Exit code 22 is what curl returns for an HTTP error status when told to fail on one.
  EXPECT_EQ(missing.error().rfind("curl exited 22 for " + asset_url("abcdef", "macos-x64") + ".sha256: ", 0), 0u)
      << missing.error();
  EXPECT_FALSE(fs::exists(staging()));
}

TEST(Proof, RunsInAScrubbedPlaceAndNamesAProgramThatCannotRun) {
  // A directory two levels deep, because the proof uses the parent of the program directory as its
  // working directory.
  const fs::path dir = tk::tree() / "stage/bin";
  fs::create_directories(dir);
  auto none = proves_rev(dir, kRev);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().rfind("the downloaded jiv-agents did not run: ", 0), 0u) << none.error();
  // The record carries what the program saw: its working directory and any JIV_ setting.
  tk::write_file(
      dir / "jiv-agents",
      "#!/bin/sh\nprintf '{\"crates_rev\": \"%s\", \"dirty\": false}' \"$(pwd)|${JIV_SECRET:-none}|${HOME:-none}\"\n");
  fs::permissions(dir / "jiv-agents", fs::perms(0755));
  // Set in the test process on purpose: "none" in the script's answer then shows that the variable
  // was withheld, not that it never existed.
  EnvScope env("JIV_SECRET", "token");
  auto seen = proves_rev(dir, kRev);
  ASSERT_FALSE(seen);
  // The script reports its surroundings as the revision, so the mismatch error carries them back:
  // working directory, JIV_SECRET and HOME, divided by bars. The path is made canonical because
  // the temporary tree may be reached through a link.
  EXPECT_EQ(seen.error(), "the downloaded jiv-agents reports crates_rev " + fs::canonical(dir.parent_path()).string() +
                              "|none|none dirty false, want " + kRev + " clean");
}

TEST(Swap, AnIncompleteArchiveLeavesTheBinDirectoryUntouched) {
  const fs::path unpacked = tk::tree() / "unpacked", bindir = tk::tree() / "cargo/bin";
  fs::create_directories(unpacked);
  fs::create_directories(bindir);
  tk::write_file(bindir / "jiv-agents", "old agents");
  for (const char* n : {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"})
    tk::write_file(unpacked / n, std::string("new ") + n);
  // With three of the four programs present the swap must stop before it touches `bindir`.
  auto lacks = swap_into(unpacked, bindir);
  ASSERT_FALSE(lacks);
  EXPECT_EQ(lacks.error(), "the tarball lacks jiv");
  fs::remove(unpacked / "jiv-agents-daemon");
  // The missing programs are listed in a fixed order, with jiv last, and not in the order in which
  // they went missing.
  EXPECT_EQ(swap_into(unpacked, bindir).error(), "the tarball lacks jiv-agents-daemon, jiv");
  EXPECT_EQ(tk::read_file(bindir / "jiv-agents"), "old agents");
  // One entry, the old jiv-agents: no staged copy was put beside it before the check failed.
  EXPECT_EQ(std::distance(fs::directory_iterator(bindir), fs::directory_iterator()), 1);

  tk::write_file(unpacked / "jiv-agents-daemon", "new jiv-agents-daemon");
  tk::write_file(unpacked / "jiv", "new jiv");
  // This `bindir` does not exist yet, so the swap has to create it; the next call covers replacing
  // an installed program.
  ASSERT_TRUE(swap_into(unpacked, tk::tree() / "fresh/bin"));
  ASSERT_TRUE(swap_into(unpacked, bindir));
  for (const char* n : {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker", "jiv"}) {
    EXPECT_EQ(tk::read_file(bindir / n), std::string("new ") + n);
    // The unpacked files were given no mode here, so the executable mode comes from the swap
    // itself.
    EXPECT_EQ(fs::status(bindir / n).permissions() & fs::perms::all, fs::perms(0755)) << n;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(bindir), fs::directory_iterator()), 4);  // no staged copy left
}

TEST(Swap, AFailedRenameNamesTheProgramAndDropsTheCopiesNotYetRenamed) {
  const fs::path unpacked = tk::tree() / "unpacked", bindir = tk::tree() / "bin";
  fs::create_directories(unpacked);
  for (const char* n : {"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker", "jiv"}) tk::write_file(unpacked / n, n);
  // A directory in the worker's place refuses the rename over it.
  fs::create_directories(bindir / "jiv-agents-worker/inside");
  auto got = swap_into(unpacked, bindir);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().rfind((bindir / "jiv-agents-worker").string() + ": ", 0), 0u) << got.error();
  // Renames that succeeded before the failure are not undone, so a failed swap can leave new and
  // old programs side by side.
  EXPECT_EQ(tk::read_file(bindir / "jiv-agents-daemon"), "jiv-agents-daemon");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(bindir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // The worker entry is the blocking directory, not a program. jiv comes after it in the swap
  // order, so it was never renamed, and its staged copy is gone. The list is sorted because
  // directory iteration has no fixed order.
  EXPECT_EQ(left, (std::vector<std::string>{"jiv-agents", "jiv-agents-daemon", "jiv-agents-worker"}));
}

TEST(NewestPublished, TheNewestQualifyingAssetOfThePlatform) {
  struct Case {
    const char* name;
    std::string listing;
    std::optional<std::string> rev;
    std::string error;
  };
  // The entries to be ignored mostly carry 2027 dates, so accepting one would change the answer:
  // an empty revision, a non-hex "12g4", another platform, a .sha256 file, a name that is a
  // number. The entry "eeee" is dropped because its date is not a string. ABCD and bbbb share the
  // newest date and the one listed first wins, with its upper case kept.
  const Case cases[] = {
      {"newest wins, odd assets ignored",
       R"({"assets": [
         {"name": "jiv-bin-aaaa-macos-x64.tar.gz", "created_at": "2026-01-01T00:00:00Z"},
         {"name": "jiv-bin-ABCD-macos-x64.tar.gz", "created_at": "2026-03-01T00:00:00Z"},
         {"name": "jiv-bin-bbbb-macos-x64.tar.gz", "created_at": "2026-03-01T00:00:00Z"},
         {"name": "jiv-bin--macos-x64.tar.gz", "created_at": "2027-01-01T00:00:00Z"},
         {"name": "jiv-bin-12g4-macos-x64.tar.gz", "created_at": "2027-01-01T00:00:00Z"},
         {"name": "jiv-bin-cccc-linux-x64.tar.gz", "created_at": "2027-01-01T00:00:00Z"},
         {"name": "jiv-bin-dddd-macos-x64.tar.gz.sha256", "created_at": "2027-01-01T00:00:00Z"},
         {"name": "jiv-bin-eeee-macos-x64.tar.gz", "created_at": 5},
         {"name": 7, "created_at": "2027-01-01T00:00:00Z"}
       ]})",
       "ABCD", ""},
      {"no assets", R"({"assets": []})", std::nullopt, ""},
      {"not JSON", "<html>", std::nullopt, "the bin-cache release listing is not JSON: "},
      {"no assets array", R"({"assets": {}})", std::nullopt, "the bin-cache release listing carries no assets array"},
      {"not an object", R"([])", std::nullopt, "the bin-cache release listing carries no assets array"},
  };
  Release r;
  for (const auto& c : cases) {
    r.listing(c.listing);
    auto got = newest_published("macos-x64");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.rev) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().rfind(c.error, 0), 0u) << c.name << ": " << got.error();
    }
  }
  // Five cases, five requests: each lookup asks for the listing once, with no second try after an
  // unusable answer.
  EXPECT_EQ(r.server.requests(), std::vector<std::string>(5, "/api/repos/o/r/releases/tags/bin-cache"));
  // The downloaded listing goes to the system's temporary directory, outside the test tree, so a
  // leftover would outlive the test. It must be gone after the failed cases as well as the good
  // ones.
  const fs::path listing_file =
      fs::temp_directory_path() / ("jiv-prebuilt-assets-" + std::to_string(::getpid()) + ".json");
  EXPECT_FALSE(fs::exists(listing_file));
}

TEST(Curl, ABaseThatIsNotHttpsIsRefusedBeforeAnyDownload) {
  for (const std::string url : {"http://example.com/o/r/x.tar.gz", "ftp://127.0.0.1/x",
                                "http://127.0.0.1.example.com/x", "file:///etc/passwd"}) {
    auto got = curl_to(url, tk::tree() / "dest");
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().rfind("the release address is not https: ", 0), 0u) << got.error();
    EXPECT_FALSE(fs::exists(tk::tree() / "dest"));
  }
  // The error stops after the host: the path /a/b is cut off.
  EXPECT_EQ(curl_to("http://example.com/a/b", tk::tree() / "dest").error(),
            "the release address is not https: http://example.com");
  testing::ScopedReleaseBases plain("http://example.com", "http://example.com/api");
  std::ostringstream out, err;
  // The refusal reaches the caller of deploy_prebuilt word for word, without a prefix.
  EXPECT_EQ(deploy_prebuilt(kRev, tk::tree() / "bin", false, doctor_update::Streams{out, err}).error(),
            "the release address is not https: http://example.com");
}

TEST(Deploy, TheDryRunOnlySaysWhatItWouldDownload) {
  Release r;
  r.publish_build(kRev, clean_record(kRev));
  std::ostringstream out, err;
  ASSERT_TRUE(deploy_prebuilt(kRev, tk::tree() / "bin", true, doctor_update::Streams{out, err}));
  EXPECT_EQ(out.str(), "Would download: " + asset_url(kRev, "macos-x64") + " (cargo install only when it is absent)\n");
  EXPECT_EQ(err.str(), "");
  // The build is published and could be fetched, so an empty request log shows that the dry run
  // itself stayed off the network.
  EXPECT_TRUE(r.server.requests().empty());
  EXPECT_FALSE(fs::exists(tk::tree() / "bin"));
}

TEST(Deploy, InstallsTheProvenBuildAndRemovesTheStaging) {
  Release r;
  r.publish_build(kRev, clean_record(kRev));
  const fs::path bindir = tk::tree() / "cargo/bin";
  std::ostringstream out, err;
  ASSERT_TRUE(deploy_prebuilt(kRev, bindir, false, doctor_update::Streams{out, err}));
  // The address holds the full revision, while the closing line holds its first twelve digits.
  EXPECT_EQ(out.str(), "jiv doctor update: downloading the CI build: " + asset_url(kRev, "macos-x64") +
                           "\njiv doctor update: installed the CI build for crates rev 0123456789ab into " +
                           bindir.string() + "\n");
  EXPECT_EQ(tk::read_file(bindir / "jiv-agents-worker"), "worker " + kRev);
  EXPECT_FALSE(fs::exists(staging()));
  // An archive that lacks a program: the reason, and the staging gone.
  r.publish(kRev, {{"jiv-agents", version_script(clean_record(kRev))}});
  // This archive passes both the digest check and the proof, since its jiv-agents is right; it
  // fails later, in the swap, so here the cleanup falls to deploy_prebuilt and not to fetch.
  auto lacking = deploy_prebuilt(kRev, bindir, false, doctor_update::Streams{out, err});
  ASSERT_FALSE(lacking);
  EXPECT_EQ(lacking.error(), "the tarball lacks jiv-agents-daemon, jiv-agents-worker, jiv");
  EXPECT_FALSE(fs::exists(staging()));
  // The program from the first install is still there, because completeness is checked before the
  // first rename.
  EXPECT_EQ(tk::read_file(bindir / "jiv"), "jiv " + kRev);
}

// A machine for the newest-published route: no uv and no jiv-agents on PATH, so the sync has no location.
struct ArmRun {
  std::string status, out, err;
  std::vector<std::string> failed;
};

// `observed` is the revision already installed, empty when none is known. The wanted source
// revision is kRev throughout, and the programs land in "bin" below the cargo home given here.
ArmRun arm(const std::string& observed) {
  // Restored when the function returns, so the narrowed PATH covers this one call.
  EnvScope path("PATH", "/usr/bin:/bin");
  ArmRun a;
  std::ostringstream out, err;
  a.status = install_newest_published_arm(kRev, tk::tree() / "cargo", observed, a.failed, {out, err});
  a.out = out.str();
  a.err = err.str();
  return a;
}

TEST(NewestPublishedArm, EveryRoute) {
  Release r;
  // The ending shared by the routes that install nothing; it follows the reason directly.
  const std::string tail = "; the bins stay as installed; the next update retries; NOT compiling\n";
  r.listing(R"({"assets": []})");
  auto none = arm("");
  EXPECT_EQ(none.status, "waiting-ci");
  EXPECT_EQ(none.err, "jiv doctor update: no published build for macos-x64 at all" + tail);
  EXPECT_EQ(none.out, "");

  r.listing("oops");
  EXPECT_EQ(arm("").err.rfind("jiv doctor update: cannot list the published builds (the bin-cache release listing is "
                              "not JSON: ",
                              0),
            0u);

  // Differs from kRev, so the newest published build is never the wanted one here. Its short form
  // is ffffeeeedddd.
  const std::string n = "ffffeeeeddddccccbbbbaaaa9999888877776666";
  r.listing(R"({"assets": [{"name": "jiv-bin-)" + n + R"(-macos-x64.tar.gz", "created_at": "2026-01-01"}]})");
  auto same = arm(n);
  EXPECT_EQ(same.status, "waiting-ci");
  EXPECT_EQ(same.err,
            "jiv doctor update: the newest published build (ffffeeeedddd) is already installed; waiting for "
            "CI to publish 0123456789ab" +
                tail);
  // Three runs so far with one listing request each: when the newest build is already installed,
  // the route ends before a download.
  EXPECT_TRUE(r.server.requests().size() == 3u);  // the listings only

  r.publish_build(n, clean_record(kRev));  // the build lies about its revision
  // The build is downloaded and then refused by the proof. That still counts as waiting for CI,
  // and the reason from fetch is quoted in brackets.
  auto refused = arm("");
  EXPECT_EQ(refused.status, "waiting-ci");
  EXPECT_EQ(refused.err,
            "jiv doctor update: the newest published build failed to deploy (the downloaded jiv-agents "
            "reports crates_rev " +
                kRev + " dirty false, want " + n + " clean)" + tail);
  EXPECT_FALSE(fs::exists(tk::tree() / "cargo/bin/jiv"));

  r.publish_build(n, clean_record(n));
  auto installed = arm("");
  EXPECT_EQ(installed.status, "installed-newest-published");
  // Neither progress line of deploy_prebuilt appears here: this route words its own, naming both
  // the wanted revision and the one installed in its place.
  EXPECT_EQ(installed.out,
            "jiv doctor update: the source rev 0123456789ab has no published tarball yet; installing the newest "
            "published build ffffeeeedddd; never compiles\n"
            "jiv doctor update: installed the newest published build (rev ffffeeeedddd); the source rev 0123456789ab "
            "is not published yet; the next update retries once CI publishes; NOT compiling\n");
  EXPECT_EQ(installed.err, "");
  EXPECT_TRUE(installed.failed.empty());
  EXPECT_EQ(tk::read_file(tk::tree() / "cargo/bin/jiv"), "jiv " + n);
  EXPECT_FALSE(fs::exists(staging()));
}

// The triad locations: the source directory, and the uv tool directory and
// PATH's jiv-agents directory each holding what the case puts there.
void triad_in(const fs::path& dir, const std::map<std::string, std::string>& programs) {
  // Files already in the directory and not named in `programs` stay, so this adds to a location
  // and does not reset it.
  fs::create_directories(dir);
  for (const auto& [name, body] : programs) {
    tk::write_file(dir / name, body);
    fs::permissions(dir / name, fs::perms(0755));
  }
}

const std::map<std::string, std::string> kNewTriad = {
    {"jiv-agents", "new agents"}, {"jiv-agents-daemon", "new daemon"}, {"jiv-agents-worker", "new worker"}};

struct Sync {
  std::optional<std::string> error;
  std::string out;
};

Sync sync(const fs::path& source, const fs::path& uv_dir, const fs::path& path_dir, bool dry = false) {
  // The order on PATH decides which program is found: the fake uv comes before one installed on
  // the machine, and the jiv-agents of `path_dir` before one in the system directories.
  EnvScope env({{"PATH", tk::fake_bin("uv-bin/uv").parent_path().string() + ":" + path_dir.string() + ":/usr/bin:/bin"},
                {"FAKE_UV_TOOL_DIR", uv_dir.string()},
                {"JIV_FAKE_DIR", (tk::tree() / "fake").string()}});
  std::ostringstream out, err;
  Sync s;
  s.error = sync_triad(source, dry, {out, err});
  s.out = out.str();
  return s;
}

TEST(TriadSync, LeavesAloneWhatNeedsNothingAndFillsAPartialLocation) {
  const fs::path source = tk::tree() / "cargo/bin", uv = tk::tree() / "uv-tools", on_path = tk::tree() / "path-bin";
  triad_in(source, kNewTriad);
  triad_in(uv, kNewTriad);                            // byte-identical
  triad_in(on_path, {{"jiv-agents", "old agents"}});  // one program of three
  triad_in(tk::tree() / "empty", {});
  // A dry run only names the location it would sync.
  auto dry = sync(source, uv, on_path, true);
  EXPECT_EQ(dry.error, std::nullopt);
  // Locations are reported by their canonical path. The uv directory is not named, because its
  // programs are already identical to the source.
  EXPECT_EQ(dry.out, "Would sync leg -> " + fs::canonical(on_path).string() + "\n");
  EXPECT_EQ(tk::read_file(on_path / "jiv-agents"), "old agents");

  // The empty directory is not reported as synced: a location without a triad program is left
  // alone, whereas one of three is enough for a location to be completed.
  auto done = sync(source, tk::tree() / "empty", on_path);
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.out, "jiv doctor update: synced jiv-agents triad -> " + fs::canonical(on_path).string() + "\n");
  for (const auto& [name, body] : kNewTriad) {
    EXPECT_EQ(tk::read_file(on_path / name), body);
    EXPECT_EQ(fs::status(on_path / name).permissions() & fs::perms::all, fs::perms(0755));
  }
  // Three programs and nothing else, so the temporary copies were renamed or removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(on_path), fs::directory_iterator()), 3);
  EXPECT_EQ(sync(source, uv, on_path).out, "");  // now all identical
  // PATH's jiv-agents is the source's own (through a link): skipped.
  fs::create_directory_symlink(source, tk::tree() / "linked");
  // Also makes the source differ from the other two locations. Without this, the last check would
  // stay silent simply because the files were identical, and would prove nothing about an
  // incomplete source.
  tk::write_file(source / "jiv-agents", "newer agents");
  EXPECT_EQ(sync(source, tk::tree() / "empty", tk::tree() / "linked").out, "");
  // A source missing a program syncs nothing.
  fs::remove(source / "jiv-agents-worker");
  EXPECT_EQ(sync(source, uv, on_path).out, "");
  EXPECT_EQ(tk::read_file(uv / "jiv-agents"), "new agents");
}

TEST(TriadSync, ACopyFailureNamesWhatWasAlreadyCopied) {
  const fs::path source = tk::tree() / "src", loc = tk::tree() / "loc";
  triad_in(source, kNewTriad);
  triad_in(loc, {{"jiv-agents", "old"}});
  // A directory where the daemon's temporary copy goes: its copy fails after the front program's.
  fs::create_directories(loc / (".jiv-agents-daemon." + std::to_string(::getpid()) + ".tmp"));
  // The uv directory does not exist, which must not count as an error; the failure has to come
  // from `loc`.
  auto s = sync(source, tk::tree() / "none", loc);
  ASSERT_TRUE(s.error);
  const std::string at = fs::canonical(loc).string();
  EXPECT_EQ(s.error->rfind("jiv doctor update: ERROR: triad sync FAILED at " + at + " (", 0), 0u) << *s.error;
  // The sync finishes one program before it starts the next, so jiv-agents is already replaced
  // when the daemon's copy fails. The message lists what was copied, since that tells which
  // programs no longer match the rest.
  EXPECT_NE(s.error->find("). Copied jiv-agents before the failure; this location may now hold a MIXED-VERSION "
                          "jiv-agents triad. Fix the location and re-run `jiv doctor update` (or set "
                          "JIV_AGENTS_DAEMON_BIN to a coherent triad dir)."),
            std::string::npos)
      << *s.error;
  EXPECT_EQ(tk::read_file(loc / "jiv-agents"), "new agents");
  // What remains is jiv-agents: the directory that stood at the temporary name was cleared away
  // too.
  EXPECT_EQ(std::distance(fs::directory_iterator(loc), fs::directory_iterator()), 1);  // no temporary left
}

}  // namespace
}  // namespace jiv::update_prebuilt
