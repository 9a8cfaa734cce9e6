/*
 * Reads the end of a line-based transcript file and takes text out of its records and tags. The
 * three functions are independent of each other and answer unusable input with an empty value or
 * none, so callers can't tell an unreadable file from an empty one.
 */
#include "loopcheck/reads/transcript_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/text/text.h"

namespace jiv::loopcheck::intent {

std::string extract_assistant_text(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  auto ptr = nlohmann::json::json_pointer("/message/content");
  if (record.contains(ptr)) {
    const auto& c = record.at(ptr);
    if (c.is_string()) return c.get<std::string>();
    if (c.is_array()) {
      std::string out;
      // Text parts are joined by one space and other parts are skipped. An array without text
      // parts gives an empty string and doesn't fall through to the top-level content.
      bool first = true;
      for (const auto& part : c) {
        if (!part.is_object()) continue;
        auto type = part.find("type"), text = part.find("text");
        if (type == part.end() || !type->is_string() || type->get<std::string>() != "text") continue;
        if (text == part.end() || !text->is_string()) continue;
        if (!first) out.push_back(' ');
        out += text->get<std::string>();
        first = false;
      }
      return out;
    }
  }
  auto top = record.find("content");
  if (top != record.end() && top->is_string()) return top->get<std::string>();
  return {};
}

std::vector<std::string> read_tail_lines(const std::filesystem::path& path, std::size_t budget) {
  std::vector<std::string> lines;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    ::close(fd);
    return lines;
  }
  auto len = static_cast<std::size_t>(st.st_size);
  std::size_t start = len > budget ? len - budget : 0;
  std::string bytes(len - start, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    // The file may have shrunk since its size was taken; an end or an error keeps the bytes read
    // so far.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  std::string text = text::utf8_lossy(bytes);
  std::string_view rest = text;
  if (start != 0) {
    // A start inside the file usually cuts a line, so everything up to the first newline is
    // dropped, even when the cut happens to fall on a line's beginning.
    auto nl = rest.find('\n');
    if (nl == std::string_view::npos) return lines;
    rest.remove_prefix(nl + 1);
  }
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // A last line without a newline is kept, and blank lines come back as empty strings.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::optional<std::string> parse_xml_attr(std::string_view tag, std::string_view name) {
  std::string needle = std::string(name) + "=\"";
  auto at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto from = at + needle.size();
  auto close = tag.find('"', from);
  // An unclosed quote gives none, while an empty value gives an empty string.
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(tag.substr(from, close - from));
}

}  // namespace jiv::loopcheck::intent
