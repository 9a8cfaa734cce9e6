/*
 * Carries out the transcript command in both directions. Sending finds the session's transcript,
 * reads it, adds its metadata and origin record, and delivers the resulting bundle either to a new
 * file or through a wormhole. Receiving gets bundle bytes from a file or a wormhole and hands them
 * to the same parsing and placement in both cases. Failures go to the error stream and decide the
 * exit code: 2 for words that make no valid command, 1 for work that failed. A wormhole transfer
 * is a chain of steps that each take over the previous one's handle, so their order is fixed.
 */
#include "history/transcript_transfer/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "base/std_streams/std_streams.h"
#include "base/text/text.h"
#include "history/transcript_transfer/bundle.h"
#include "history/transcript_transfer/settings.h"
#include "os/atomic_file/atomic_file.h"
#include "os/safe_read/safe_read.h"

namespace jiv::transcript_transfer {

namespace fs = std::filesystem;

namespace {

// A transcript or bundle is held whole in memory; one past the largest bundle a
// receive takes is no transcript worth carrying.
constexpr size_t kFileCap = static_cast<size_t>(kOfferCap);

void usage(std::ostream& err) {
  err << "usage: jiv agents transcript send <session-id> [--file <path>]\n"
      << "       jiv agents transcript receive <code|path>\n";
}

// A dangling link counts as absent, as does any path that stat cannot reach. The exclusive open in
// run_send is what refuses a link at that place.
bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A link to a regular file counts. A directory does not, so receive goes on to try its name as a
// code.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The words are joined with spaces, so an unquoted path such as my b.bundle still works. The
// result is 2 when the argument is missing or is neither a file nor a code, and 1 when reading,
// fetching, parsing or placing fails.
int receive(const std::vector<std::string>& words, wormhole::Runtime& rt, std::ostream& out, std::ostream& err) {
  const std::string arg = text::join(expand_eq(words), " ");
  if (arg.empty()) {
    err << "transcript receive: a wormhole code or a bundle path is required\n";
    return 2;
  }
  std::string bytes;
  // A path that names a file is read, never taken for a code, so a bundle on
  // disk is never fetched over the network.
  if (regular_file(arg)) {
    auto read = safe_read::read_regular(arg, kFileCap);
    if (!read) {
      err << "transcript receive: " << read.error().message() << "\n";
      return 1;
    }
    bytes = std::move(*read);
  } else {
    auto code = wormhole::parse_code(arg);
    if (!code) {
      err << "transcript receive: " << arg << " is neither a bundle file nor a wormhole code\n";
      return 2;
    }
    auto got = receive_over_wormhole(rt, std::move(*code));
    if (!got) {
      err << "transcript receive: " << got.error() << "\n";
      return 1;
    }
    bytes = std::move(*got);
  }
  // The parsed transcript is a view into bytes, so bytes must stay unchanged until place_bundle
  // has returned.
  auto parsed = parse_envelope(bytes);
  if (!parsed) {
    err << "transcript receive: " << parsed.error() << "\n";
    return 1;
  }
  return place_bundle(parsed->meta, parsed->transcript, std::move(parsed->origin), out, err) ? 0 : 1;
}

}  // namespace

Result<std::string, std::string> receive_over_wormhole(wormhole::Runtime& rt, wormhole::Code code) {
  auto mailbox = wormhole::open_with(rt, app_config(), code);
  if (!mailbox) return Err(mailbox.error().message());
  auto hole = wormhole::connect(std::move(*mailbox));
  if (!hole) return Err(hole.error().message());
  const auto relays = relay_hints();
  auto offer = wormhole::request_file(std::move(*hole), relays, transit_abilities());
  if (!offer) return Err(offer.error().message());
  // An offer can be absent without any error having occurred; this has to be tested before the
  // offer is used below.
  if (!*offer) return Err(std::string("the offer was cancelled"));
  // Whoever holds the code may announce any size: refuse a size no bundle has
  // before anything is allocated for it.
  if ((*offer)->size > kOfferCap) {
    const std::string why =
        "offer of " + std::to_string((*offer)->size) + " bytes is larger than the 1 GiB a transcript bundle may be";
    // Gives the sender the reason as well, so both sides report the same text. The limit itself is
    // still accepted: 1073741824 bytes pass, 1073741825 do not.
    wormhole::reject(std::move(**offer), why);
    return Err(why);
  }
  std::string buffer;
  auto done = wormhole::accept(std::move(**offer), buffer);
  if (!done) return Err(done.error().message());
  return buffer;
}

// Words are read from left to right and the first fault ends the command. The word after --file is
// taken as the path whatever it looks like, and a repeated --file replaces the earlier path. Any
// other first word becomes the session id, so "--json" fails at the lookup with 1 and not as usage
// with 2.
int run_send(const std::vector<std::string>& words, wormhole::Runtime& rt, std::ostream& out, std::ostream& err) {
  const auto args = expand_eq(words);
  std::string session_id;
  std::optional<std::string> file;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--file") {
      if (i + 1 == args.size()) {
        err << "transcript send: --file needs a path\n";
        return 2;
      }
      file = args[++i];
    } else if (!session_id.empty()) {
      err << "transcript send: unexpected argument " << args[i] << "\n";
      return 2;
    } else {
      session_id = args[i];
    }
  }
  if (session_id.empty()) {
    err << "transcript send: a session id is required\n";
    return 2;
  }
  // Lookup, reading and bundling all come before the first output, so a failure in them leaves no
  // file and shows no code.
  auto located = locate(session_id);
  if (!located) {
    err << "transcript send: " << located.error() << "\n";
    return 1;
  }
  auto transcript = safe_read::read_regular(located->path, kFileCap);
  if (!transcript) {
    err << "transcript send: " << transcript.error().message() << "\n";
    return 1;
  }
  auto origin = session_origin::read_beside(located->path, session_id);
  BundleMeta meta;
  meta.harness = located->store;
  meta.session_id = session_id;
  meta.branch = current_branch();
  // The bundle's meta is JSON text, so bytes of the path that are not valid UTF-8 are replaced.
  meta.rel = text::utf8_lossy(located->rel.generic_string());
  auto bundle = build_envelope(meta, *transcript, origin);
  if (!bundle) {
    err << "transcript send: bundle failed: " << bundle.error() << "\n";
    return 1;
  }
  transcript->clear();

  if (file) {
    if (exists_following_links(*file)) {
      err << "transcript send: " << *file << " exists\n";
      return 1;
    }
    // Created exclusively and never through a link: a bundle replaces nothing.
    const int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // e keeps the first error. The result of close counts too, because some file systems report a
    // failed write only then, but it must not hide an earlier cause.
    int e = fd < 0 ? errno : atomic_file::write_all(fd, *bundle);
    if (fd >= 0 && ::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
      err << "transcript send: " << *file << ": " << std::strerror(e) << "\n";
      return 1;
    }
    out << "bundle: " << *file << "\n"
        << "Move it any way you like, then: jiv agents transcript receive <path>\n";
    return 0;
  }

  // The 2 asks for two words after the nameplate, as in 4-purple-sausages.
  auto mailbox = wormhole::open_new(rt, app_config(), 2);
  if (!mailbox) {
    err << "transcript send: " << mailbox.error().message() << "\n";
    return 1;
  }
  const std::string code = mailbox->code();
  // Printed and flushed before connect, which waits for the other side. That side cannot start
  // without the code, so a line held back in a buffer would leave both waiting.
  out << "Wormhole code: " << code << "\n"
      << "On the other computer, run: jiv agents transcript receive '" << code << "'\n"
      << "Waiting for the receiver..." << std::endl;
  auto hole = wormhole::connect(std::move(*mailbox));
  if (!hole) {
    err << "transcript send: " << hole.error().message() << "\n";
    return 1;
  }
  const auto relays = relay_hints();
  const std::string& bytes = *bundle;
  size_t at = 0;
  // Hands out the next part of the bundle: for 10 bytes and a buffer of 4 it returns 4, 4, 2 and
  // then 0. It holds references to bytes and at, so both must outlive send_file.
  wormhole::Reader reader = [&bytes, &at](char* buf, size_t n) -> Result<size_t, std::string> {
    const size_t k = std::min(n, bytes.size() - at);
    std::memcpy(buf, bytes.data() + at, k);
    at += k;
    return k;
  };
  auto sent = wormhole::send_file(std::move(*hole), relays, reader, session_id + ".jiv-session", bytes.size(),
                                  transit_abilities());
  if (!sent) {
    err << "transcript send: " << sent.error().message() << "\n";
    return 1;
  }
  out << "Sent.\n";
  return 0;
}

// Only the exact words "send" and "receive" are taken; anything else, "--help" included, prints
// the usage and returns 2.
int run_transcript(const std::vector<std::string>& words, wormhole::Runtime& rt, std::ostream& out,
                   std::ostream& err) {
  if (!words.empty() && words[0] == "send")
    return run_send(std::vector<std::string>(words.begin() + 1, words.end()), rt, out, err);
  if (!words.empty() && words[0] == "receive")
    return receive(std::vector<std::string>(words.begin() + 1, words.end()), rt, out, err);
  usage(err);
  return 2;
}

int run(const std::vector<std::string>& words) {
  std::vector<std::string> texts;
  texts.reserve(words.size());
  // Repaired before anything else sees them, so messages and the bundle's JSON get valid UTF-8.
  for (const auto& w : words) texts.push_back(text::utf8_lossy(w));
  std::ostream& out = std_streams::out();
  std::ostream& err = std_streams::err();
  std::unique_ptr<wormhole::Runtime> rt;
  try {
    // Starting the runtime can throw, and the exception is turned into exit code 1 here.
    rt = std::make_unique<wormhole::Runtime>(2);
  } catch (const std::exception& e) {
    err << "jiv agents transcript: " << e.what() << "\n";
    return 1;
  }
  const int code = run_transcript(texts, *rt, out, err);
  out.flush();
  return code;
}

}  // namespace jiv::transcript_transfer
