/*
 * Keeps each agent's unsent mail text in a file of its own, named by encode_name under
 * composer-drafts. The forms without a directory pass the mux directory to those with one, which
 * do the work. Failures stay silent: load gives an empty string, while save and remove ignore the
 * error.
 */
#include "mux/input/composer_draft.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/text/text.h"
#include "mux/session/session.h"

namespace jiv::client::composer_draft {

namespace fs = std::filesystem;

// Because "%" is itself encoded, two names never share a file: "a.b" becomes "a%2Eb", while
// "a%2Eb" becomes "a%252Eb". Dots and slashes are encoded too, so the result is a single path
// component.
std::string encode_name(std::string_view name) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (const char ch : name) {
    // Unsigned, so that b >> 4 stays within 0 to 15 for bytes above 127.
    const auto b = static_cast<uint8_t>(ch);
    const bool keep = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '-' || b == '_';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

fs::path draft_path(const fs::path& mux_dir, std::string_view name) {
  return mux_dir / "composer-drafts" / encode_name(name);
}

fs::path draft_path(std::string_view name) { return draft_path(mux_session::mux_dir(), name); }

std::string load(const fs::path& dir, std::string_view name) {
  std::ifstream in(draft_path(dir, name), std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole file is checked before the cut, so one bad byte past the 400th character also
  // discards the draft.
  if (in.bad() || !text::valid_utf8(all)) return {};
  return std::string(text::first_code_points(all, kMaxDraftChars));
}

void save(const fs::path& dir, std::string_view name, std::string_view t) {
  const fs::path p = draft_path(dir, name);
  std::error_code ec;
  // The error code form doesn't throw; if the folder is missing afterwards, the stream fails to
  // open and nothing is written.
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out.write(t.data(), static_cast<std::streamsize>(t.size()));
}

void remove(const fs::path& dir, std::string_view name) {
  std::error_code ec;
  fs::remove(draft_path(dir, name), ec);
}

std::string load(std::string_view name) { return load(mux_session::mux_dir(), name); }
void save(std::string_view name, std::string_view t) { save(mux_session::mux_dir(), name, t); }
void remove(std::string_view name) { remove(mux_session::mux_dir(), name); }

}  // namespace jiv::client::composer_draft
