// `codex` with no arguments: a stand-in of Codex's terminal interface, enough
// for a retask to drive. It reads its keys raw, shows the idle prompt Codex's
// readiness rule matches, answers "/clear" with Codex's receipt line (and moves
// on to its next session), "/status" with the model and reasoning effort, and
// "/model" with the model menu and then the effort menu, whose "›" cursor the
// arrow keys move and Enter picks; any other line is echoed as started. Every
// submitted line and menu pick is appended to <fake dir>/codex-tui.log.
//
// Knobs: FAKE_CODEX_TUI_SESSION (the session it runs, "s-0"),
// FAKE_CODEX_TUI_NEXT_SESSION (the one "/clear" starts, "s-1"),
// FAKE_CODEX_TUI_MODEL ("gpt-5") and FAKE_CODEX_TUI_EFFORT ("high").

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/codex/codex_fake.h"
#include "fakes/fake_support.h"

namespace jiv::fakes::codex {

namespace {

const std::vector<std::string> kModels = {"gpt-5", "gpt-5.1-codex", "o3"};
const std::vector<std::pair<std::string, std::string>> kEfforts = {
    {"low", "Low"}, {"medium", "Medium (default)"}, {"high", "High"}, {"xhigh", "Extra high"}};

struct Tui {
  std::string session = knob("FAKE_CODEX_TUI_SESSION").value_or("s-0");
  std::string next_session = knob("FAKE_CODEX_TUI_NEXT_SESSION").value_or("s-1");
  std::string model = knob("FAKE_CODEX_TUI_MODEL").value_or("gpt-5");
  std::string effort = knob("FAKE_CODEX_TUI_EFFORT").value_or("high");
  enum class Mode { Prompt, Models, Efforts } mode = Mode::Prompt;
  std::vector<std::string> output;  // what the last command printed
  std::string typed;
  std::size_t cursor = 0;

  void log(const std::string& line) { std::ofstream(fake_dir() / "codex-tui.log", std::ios::app) << line << "\n"; }

  void draw() {
    std::string s = "\x1b[2J\x1b[HOpenAI Codex (stand-in)\n\n";
    for (const auto& l : output) s += l + "\n";
    s += "\n";
    auto menu = [&](const char* title, const std::vector<std::string>& labels) {
      s += std::string(title) + "\n";
      for (std::size_t i = 0; i < labels.size(); ++i)
        s += (i == cursor ? "› " : "  ") + std::to_string(i + 1) + ". " + labels[i] + "\n";
    };
    if (mode == Mode::Models) {
      menu("Select model", kModels);
    } else if (mode == Mode::Efforts) {
      std::vector<std::string> labels;
      for (const auto& e : kEfforts) labels.push_back(e.second);
      menu("Select reasoning effort", labels);
    } else {
      s += "› " + (typed.empty() ? std::string("Ask Codex to do anything") : typed);
    }
    (void)!::write(1, s.data(), s.size());
  }

  std::size_t menu_size() const { return mode == Mode::Models ? kModels.size() : kEfforts.size(); }

  void enter() {
    if (mode == Mode::Models) {
      model = kModels[cursor];
      log("picked model " + model);
      mode = Mode::Efforts;
      cursor = 0;
      for (std::size_t i = 0; i < kEfforts.size(); ++i)
        if (kEfforts[i].first == effort) cursor = i;
      return;
    }
    if (mode == Mode::Efforts) {
      effort = kEfforts[cursor].first;
      log("picked effort " + effort);
      mode = Mode::Prompt;
      output = {"Model changed to " + model + " " + effort};
      return;
    }
    const std::string line = typed;
    typed.clear();
    if (line.empty()) return;
    log("submitted " + line);
    if (line == "/clear") {
      output = {"To continue this session, run codex resume " + session};
      session = next_session;
    } else if (line == "/status") {
      output = {"  Session: " + session, "  Model: " + model + " (reasoning " + effort + ", summaries auto)"};
    } else if (line == "/model") {
      mode = Mode::Models;
      cursor =
          static_cast<std::size_t>(std::find(kModels.begin(), kModels.end(), model) - kModels.begin()) % kModels.size();
    } else {
      output = {"> " + line, "Started: " + line};
    }
  }

  int run() {
    termios raw{};
    if (::tcgetattr(0, &raw) == 0) {
      raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(0, TCSANOW, &raw);
    }
    draw();
    for (char c; ::read(0, &c, 1) == 1;) {
      if (c == '\x1b') {
        char seq[2];
        if (::read(0, &seq[0], 1) != 1 || ::read(0, &seq[1], 1) != 1) break;
        if (mode != Mode::Prompt && seq[0] == '[' && seq[1] == 'B') cursor = std::min(cursor + 1, menu_size() - 1);
        if (mode != Mode::Prompt && seq[0] == '[' && seq[1] == 'A' && cursor > 0) --cursor;
      } else if (c == '\r' || c == '\n') {
        enter();
      } else if (c == '\x7f') {
        if (!typed.empty()) typed.pop_back();
      } else if (mode == Mode::Prompt) {
        typed += c;
      }
      draw();
    }
    return 0;
  }
};

}  // namespace

int tui_main() { return Tui{}.run(); }

}  // namespace jiv::fakes::codex
