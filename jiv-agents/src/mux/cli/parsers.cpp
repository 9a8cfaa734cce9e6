/*
 * Turns the text of command-line flags and one environment variable into typed values. Parsers
 * that can refuse return an error line naming the flag and quoting the input through quoted_text,
 * so the verbs print the same wording. Numbers go through text::parse_decimal, which makes signs,
 * spaces and overflow behave alike across them.
 */
#include "mux/cli/parsers.h"

#include "base/text/text.h"
#include "os/env/env.h"

namespace jiv::mux_cli {

std::string quoted_text(std::string_view text) { return text::debug_quoted(text); }

Result<uint64_t, std::string> parse_u64(std::string_view text, std::string_view label) {
  if (auto v = text::parse_decimal<uint64_t>(text)) return *v;
  return Err(std::string(label) + " needs a number, got " + quoted_text(text));
}

Result<proto::Dir, std::string> parse_dir(std::string_view text, std::string_view label) {
  if (text == "left") return proto::Dir::Left;
  if (text == "right") return proto::Dir::Right;
  if (text == "up") return proto::Dir::Up;
  if (text == "down") return proto::Dir::Down;
  return Err(std::string(label) + " must be left, right, up, or down (got " + quoted_text(text) + ")");
}

std::optional<uint64_t> pane_from_env() {
  auto v = env::var("JIV_PANE");
  if (!v || !text::valid_utf8(*v)) return std::nullopt;
  // Spaces go before percent signs, so " %12 " gives 12. Spaces are not trimmed again, so "% 12"
  // gives none.
  std::string_view rest = text::trim(*v);
  while (!rest.empty() && rest.front() == '%') rest.remove_prefix(1);
  return text::parse_decimal<uint64_t>(rest);
}

Result<proto::TabSel, std::string> parse_tab_sel(std::string_view text) {
  using Kind = proto::TabSel::Kind;
  auto sel = [](Kind kind, uint64_t n = 0, std::string name = {}) { return proto::TabSel{kind, n, std::move(name)}; };
  // Prefixes are tested before the bare words, which lets "name:new" select a tab called "new"
  // instead of asking for a new one. Once id: or ordinal: matches, a bad number is refused and
  // does not fall back to a name.
  if (text.starts_with("id:")) {
    auto n = parse_u64(text.substr(3), "--tab id:");
    if (!n) return Err(n.error());
    return sel(Kind::Id, *n);
  }
  if (text.starts_with("ordinal:")) {
    auto n = text::parse_decimal<uint64_t>(text.substr(8));
    if (!n) return Err("--tab ordinal: needs a number, got " + quoted_text(text.substr(8)));
    return sel(Kind::Index, *n);
  }
  if (text.starts_with("name:")) return sel(Kind::Name, 0, std::string(text.substr(5)));
  if (text == "new") return sel(Kind::New);
  if (text == "active") return sel(Kind::Active);
  if (auto n = text::parse_decimal<uint64_t>(text)) return sel(Kind::Index, *n);
  // Whatever is left is a name, including "-5", the empty string and numbers too large for 64
  // bits, so a mistyped word is not refused here.
  return sel(Kind::Name, 0, std::string(text));
}

Result<proto::BlockSel, std::string> parse_block_sel(std::string_view text) {
  // A default BlockSel holds no sequence number, and that absence is what means the last block.
  if (text == "last") return proto::BlockSel{};
  if (auto n = text::parse_decimal<uint64_t>(text)) return proto::BlockSel{*n};
  return Err("--block takes `last` or a seq number, got " + quoted_text(text));
}

}  // namespace jiv::mux_cli
