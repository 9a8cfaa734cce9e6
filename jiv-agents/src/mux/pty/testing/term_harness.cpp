/*
 * Runs a program on a pseudo-terminal and mirrors its output into a libvterm screen that tests can
 * query. start spawns the program and a reader thread; read_loop then appends each read to bytes_
 * and feeds it to the engine, both under mu_. Queries take the same lock, and the wait functions
 * poll them until a deadline. keys and resize act on the terminal from the caller's thread, and
 * the destructor ends the program before it stops the reader.
 */
#include "mux/pty/testing/term_harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <vterm.h>

#include "base/text/text.h"
#include "os/pty_child/pty_child.h"

namespace jiv::mux_pty::testing {

std::unique_ptr<TermHarness> TermHarness::start(uint16_t rows, uint16_t cols, const std::vector<std::string>& argv,
                                                const Env& env, const std::optional<std::filesystem::path>& cwd) {
  if (argv.empty()) return nullptr;
  auto pair = pty_child::open_pair(rows, cols);
  if (!pair) return nullptr;
  pty_child::Command cmd;
  cmd.program = argv[0];
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.cwd = cwd;
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  // Holds a placeholder error so that the result outlives the lock's scope below.
  Result<pid_t, pty_child::OsError> started = Err(pty_child::OsError{});
  {
    std::lock_guard lock(pty_child::fork_lock());
    started = pty_child::spawn(cmd, pair->slave);
  }
  ::close(pair->slave);
  if (!started) {
    ::close(pair->master);
    return nullptr;
  }
  std::unique_ptr<TermHarness> h(new TermHarness());
  h->master_ = pair->master;
  h->pid_ = *started;
  h->vt_ = vterm_new(rows, cols);
  vterm_set_utf8(h->vt_, 1);
  VTermScreen* screen = vterm_obtain_screen(h->vt_);
  vterm_screen_reset(screen, 1);
  // The reader starts last, since it uses master_ and vt_ at once.
  h->reader_ = std::thread(&TermHarness::read_loop, h.get());
  return h;
}

TermHarness::~TermHarness() {
  // After wait_exit has reaped the program its pid may belong to another process, so it must not
  // be signalled.
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(master_);  // ends the reader, also when a grandchild still holds the terminal
  // The reader writes into vt_, so it has to be joined before the engine is freed.
  if (reader_.joinable()) reader_.join();
  if (vt_) vterm_free(vt_);
}

void TermHarness::read_loop() {
  // Sets the flag on every way out of the loop; wait_exit watches it to learn that the output is
  // complete.
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = true; }
  } done{reader_done_};
  char buf[8192];
  for (;;) {
    struct pollfd p {master_, POLLIN, 0};
    // The 50 ms limit brings the loop back to poll regularly, where a closed master shows up as
    // POLLNVAL.
    int r = ::poll(&p, 1, 50);
    if (r < 0 && errno == EINTR) continue;
    // A hangup alone does not end the loop: output may still be buffered, so reading goes on until
    // read itself reports the end.
    if (r < 0 || (p.revents & POLLNVAL)) return;
    if (r == 0) continue;
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // Taken after the read, so a query waits just for the append and the feed.
    std::lock_guard lock(mu_);
    bytes_.append(buf, static_cast<std::size_t>(n));
    // This libvterm drops a UTF-8 character a write cuts short, and a read can
    // end anywhere: the engine sees whole characters only, as a pane's does.
    const std::string_view whole(bytes_.data() + fed_, bytes_.size() - fed_);
    // If a read ends after two bytes of a three-byte character, ready leaves those two out and
    // fed_ stops before them, so the next pass feeds the character whole. bytes_ has them already.
    const std::size_t ready = whole.size() - text::utf8_incomplete_tail(whole);
    vterm_input_write(vt_, whole.data(), ready);
    fed_ += ready;
  }
}

void TermHarness::keys(std::string_view bytes) {
  // A write may take just part of the bytes, so the rest is sent again; an error drops what is
  // left.
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TermHarness::resize(uint16_t rows, uint16_t cols) {
  {
    // The reader may be feeding the engine at this moment. The engine is resized before the
    // terminal, so what the program draws in answer meets a screen of the new size.
    std::lock_guard lock(mu_);
    vterm_set_size(vt_, rows, cols);
  }
  (void)pty_child::resize(master_, rows, cols);
}

namespace {

template <class F>
bool poll_until(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so even a zero limit gets one check.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool TermHarness::wait_for_screen(std::string_view text, std::chrono::milliseconds limit) {
  // The search runs over screen's text, where rows are joined by newlines and lose their trailing
  // blanks, so text that wraps onto a second row does not match as one piece.
  return poll_until([&] { return screen().find(text) != std::string::npos; }, limit);
}

bool TermHarness::wait_for_bytes(std::string_view b, std::chrono::milliseconds limit) {
  // Searches all output since the start, so something printed before the call matches at once.
  return poll_until([&] { return bytes().find(b) != std::string::npos; }, limit);
}

std::optional<int> TermHarness::wait_exit(std::chrono::milliseconds limit) {
  // A reaped pid cannot be waited for twice, so later calls return the saved status. It is the raw
  // waitpid value, to be read with WEXITSTATUS and the like.
  if (exited_) return status_;
  bool done = poll_until(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        status_ = st;
        return true;
      },
      limit);
  // On a timeout the program is left running and unreaped, so the caller can wait again.
  if (!done) return std::nullopt;
  // What the program wrote before it ended is still in the terminal's buffer:
  // once every writer is gone the reader takes it all and then ends. A process
  // the program left holding the terminal keeps the reader going, so the wait
  // for it is bounded.
  (void)poll_until([&] { return reader_done_.load(); }, std::chrono::seconds(5));
  exited_ = true;
  return status_;
}

std::string TermHarness::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

bool TermHarness::saw(std::string_view sequence) const { return bytes().find(sequence) != std::string::npos; }

namespace {

// One screen row as text; `cells`, when given, gets the cell each byte was drawn in.
std::string row_text(VTerm* vt, int r, std::vector<int>* cells = nullptr) {
  // The caller must hold mu_, as this reads the engine directly.
  int rows = 0, cols = 0;
  vterm_get_size(vt, &rows, &cols);
  if (r < 0 || r >= rows) return {};
  VTermScreen* screen = vterm_obtain_screen(vt);
  std::string out;
  for (int c = 0; c < cols; ++c) {
    VTermScreenCell cell;
    if (!vterm_screen_get_cell(screen, VTermPos{r, c}, &cell)) continue;
    // The cell a wide character spills into reads as no character at all.
    if (cell.chars[0] == 0 || cell.chars[0] == static_cast<uint32_t>(-1)) {
      // A blank cell becomes a space to keep columns aligned, while a wide character's second cell
      // adds nothing.
      if (cell.chars[0] == 0 && cell.width == 1) out.push_back(' ');
    } else {
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i) text::append_utf8(out, cell.chars[i]);
    }
    // Gives the bytes just added the column c. Two three-byte wide letters, two spaces and "here"
    // yield 0 0 0 2 2 2 4 5 6 7 8 9, so byte 8, the h, maps to cell 6.
    if (cells) cells->resize(out.size(), c);
  }
  return out;
}

}  // namespace

std::string TermHarness::row(int r) const {
  std::lock_guard lock(mu_);
  std::string out = row_text(vt_, r);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<std::pair<int, int>> TermHarness::find(std::string_view text) const {
  if (text.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  int rows = 0, cols = 0;
  vterm_get_size(vt_, &rows, &cols);
  for (int r = 0; r < rows; ++r) {
    std::vector<int> cells;
    const std::string line = row_text(vt_, r, &cells);
    // Rows are searched from the top, each on its own and with trailing blanks kept, unlike in
    // row. The byte offset of the match is turned into a cell.
    if (const size_t at = line.find(text); at != std::string::npos) return std::pair{r, cells[at]};
  }
  return std::nullopt;
}

std::string TermHarness::screen() const {
  int rows = 0, cols = 0;
  {
    // The lock covers just the size, because row takes mu_ itself for each line.
    std::lock_guard lock(mu_);
    vterm_get_size(vt_, &rows, &cols);
  }
  std::vector<std::string> lines;
  for (int r = 0; r < rows; ++r) lines.push_back(row(r));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::string out;
  // Blank rows between others stay as empty lines; those at the bottom are already gone.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::pair<int, int> TermHarness::cursor() const {
  std::lock_guard lock(mu_);
  VTermPos pos;
  // Row and column both count from zero.
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
  return {pos.row, pos.col};
}

}  // namespace jiv::mux_pty::testing
