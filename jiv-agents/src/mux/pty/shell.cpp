/*
 * Gives bash and zsh panes shell integration by writing startup files that emit OSC 133 marks
 * around each prompt and command. apply_shell_integration edits a Command, while keeper_shell_argv
 * returns a full argv, but both first ask integrated_shell for the kind and then have
 * write_shell_rc fill a directory named after session and pane. An empty result from either means
 * that the shell gets no marks. The directory must last until the shell has read its startup
 * files: ShellRc removes it on destruction, whereas keeper_shell_argv hands its path to the
 * caller.
 */
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "base/text/text.h"
#include "mux/pty/pty.h"
#include "mux/session/session.h"
#include "os/env/env.h"

namespace jiv::mux_pty {

// The mark hooks are written once: a pane's rc files source the user's own rc
// first and then add them, and `jiv mux shell-init` prints them alone.
const char* const kBashMarks = R"RC(if [ -z "${_JIV_OSC133:-}" ]; then
  _JIV_OSC133=1
  _jiv_osc133_armed=""
  _jiv_osc133_prompt() {
    local e=$?
    printf '\033]133;D;%s\a\033]133;A\a' "$e"
    _jiv_osc133_armed=1
  }
  _jiv_osc133_preexec() {
    [ -z "$_jiv_osc133_armed" ] && return
    [ -n "$COMP_LINE" ] && return
    case "$BASH_COMMAND" in _jiv_osc133_prompt) return ;; esac
    _jiv_osc133_armed=""
    printf '\033]133;C\a'
  }
  case "$PROMPT_COMMAND" in
    *_jiv_osc133_prompt*) ;;
    *) PROMPT_COMMAND="${PROMPT_COMMAND:+$PROMPT_COMMAND;}_jiv_osc133_prompt" ;;
  esac
  PS1="${PS1}"'\[\033]133;B\a\]'
  trap '_jiv_osc133_preexec' DEBUG
fi
)RC";
// The %{ and %} around the B mark tell zsh that it takes no width, so line editing still counts
// the prompt's columns correctly.
const char* const kZshMarks = R"RC(if [ -z "${_JIV_OSC133:-}" ]; then
  _JIV_OSC133=1
  autoload -Uz add-zsh-hook
  _jiv_osc133_precmd() { local e=$?; printf '\033]133;D;%s\a\033]133;A\a' "$e" }
  _jiv_osc133_preexec() { printf '\033]133;C\a' }
  add-zsh-hook precmd _jiv_osc133_precmd
  add-zsh-hook preexec _jiv_osc133_preexec
  PROMPT="${PROMPT}%{"$'\033]133;B\a'"%}"
fi
)RC";

// With --rcfile, bash reads this file in place of ~/.bashrc, hence the explicit source.
const std::string kBashRc = std::string(R"RC([ -f "$HOME/.bashrc" ] && . "$HOME/.bashrc"
)RC") + kBashMarks;

// zsh looks for .zshenv in ZDOTDIR, which points at the generated directory, so this passes on to
// the user's own file. ZDOTDIR itself stays as it is here, because zsh has yet to find the
// generated .zshrc through it.
const char* const kZshEnv = R"RC([ -f "${USER_ZDOTDIR:-$HOME}/.zshenv" ] && . "${USER_ZDOTDIR:-$HOME}/.zshenv"
)RC";

// ZDOTDIR goes back to the user's value, or to unset, before their .zshrc runs, so that file and
// any nested zsh see the usual setting.
const std::string kZshRc = std::string(R"RC(if [ -n "${USER_ZDOTDIR:-}" ]; then ZDOTDIR="$USER_ZDOTDIR"; else unset ZDOTDIR; fi
[ -f "${USER_ZDOTDIR:-$HOME}/.zshrc" ] && . "${USER_ZDOTDIR:-$HOME}/.zshrc"
)RC") + kZshMarks;

namespace {

// The shell a program path names, when it gets integration at all.
std::optional<Shell> integrated_shell(const std::string& program) {
  // Just the exact value "off" disables integration; an unset variable compares unequal and leaves
  // it on.
  if (env::var("JIV_MUX_SHELL_INTEGRATION") == std::optional<std::string>("off")) return std::nullopt;
  std::string name = fs::path(program).filename().string();
  if (name.empty() || !text::valid_utf8(name)) return std::nullopt;
  if (name == "bash") return Shell::bash;
  if (name == "zsh") return Shell::zsh;
  return std::nullopt;
}

bool write_file(const fs::path& p, const char* body) {
  // The stream is closed before it is tested, so a failure while flushing the last bytes also
  // counts.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << body;
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

ShellRc::~ShellRc() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(dir_, ec);
}

fs::path shell_rc_dir(const std::string& session, uint64_t pane) {
  return mux_session::mux_dir() / "shell-rc" / ("jiv-mux-" + session + "-" + std::to_string(pane));
}

std::optional<fs::path> write_shell_rc(Shell shell, const std::string& session, uint64_t pane) {
  const fs::path dir = shell_rc_dir(session, pane);
  std::error_code ec;
  // A directory left by an earlier pane of the same name would make the mkdir below fail.
  fs::remove_all(dir, ec);
  // The parents are the private mux directory and its shell-rc directory.
  if (!mux_session::ensure_private_dir(dir.parent_path())) return std::nullopt;
  // The umask can take bits away from mkdir's mode, so chmod sets 0700 exactly.
  if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0) return std::nullopt;
  if (shell == Shell::bash) {
    if (!write_file(dir / "bashrc", kBashRc.c_str())) return std::nullopt;
  } else {
    if (!write_file(dir / ".zshenv", kZshEnv) || !write_file(dir / ".zshrc", kZshRc.c_str())) return std::nullopt;
  }
  return dir;
}

std::unique_ptr<ShellRc> apply_shell_integration(pty_child::Command& cmd, const std::string& program,
                                                 const std::string& session, uint64_t pane) {
  auto shell = integrated_shell(program);
  if (!shell) return nullptr;
  auto dir = write_shell_rc(*shell, session, pane);
  // cmd is still untouched here, so a failed write leaves a command that starts the plain shell.
  if (!dir) return nullptr;
  if (*shell == Shell::bash) {
    cmd.args.push_back("--rcfile");
    cmd.args.push_back((*dir / "bashrc").string());
  } else {
    cmd.set_env("ZDOTDIR", dir->string());
    if (auto user = env::var("ZDOTDIR")) cmd.set_env("USER_ZDOTDIR", *user);
  }
  return std::make_unique<ShellRc>(*dir);
}

std::optional<std::pair<std::vector<std::string>, fs::path>> keeper_shell_argv(const std::string& shell,
                                                                               const std::string& session,
                                                                               uint64_t pane) {
  if (!text::valid_utf8(shell)) return std::nullopt;
  auto kind = integrated_shell(shell);
  if (!kind) return std::nullopt;
  auto dir = write_shell_rc(*kind, session, pane);
  if (!dir) return std::nullopt;
  // The variables have to travel inside the argv, so env sets them: zsh becomes "env ZDOTDIR=<dir>
  // /bin/zsh", and bash becomes "env /bin/bash --rcfile <dir>/bashrc".
  std::vector<std::string> argv = {"env"};
  if (*kind == Shell::zsh) {
    argv.push_back("ZDOTDIR=" + dir->string());
    if (auto user = env::var("ZDOTDIR")) argv.push_back("USER_ZDOTDIR=" + text::utf8_lossy(*user));
    argv.push_back(shell);
  } else {
    argv.push_back(shell);
    argv.push_back("--rcfile");
    argv.push_back(text::utf8_lossy((*dir / "bashrc").string()));
  }
  return std::make_pair(std::move(argv), *dir);
}

std::vector<std::string> shell_candidates(const std::optional<std::string>& shell) {
  std::vector<std::string> out;
  // A blank setting such as "  " is skipped, leaving just /bin/sh; "/bin/zsh" gives /bin/zsh and
  // then /bin/sh. A name that is not valid UTF-8 is kept without being trimmed.
  if (shell && (!text::valid_utf8(*shell) || !text::trim(*shell, text::Blanks::Unicode).empty())) out.push_back(*shell);
  if (std::find(out.begin(), out.end(), "/bin/sh") == out.end()) out.push_back("/bin/sh");
  return out;
}

pty_child::Command base_command(const std::string& program, const std::optional<fs::path>& cwd,
                                const std::string& session, uint64_t pane) {
  return pty_child::pane_command(program, cwd, session, std::to_string(pane));
}

}  // namespace jiv::mux_pty
