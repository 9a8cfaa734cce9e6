/*
 * Carries a table tool from its command line to its generated file: read_inputs checks the call
 * and loads the data through read_source, split_tabs and cpp_literal help turn cells into C++
 * text, and write_output puts the result in place. Failures come back as values, so the tool
 * itself decides when to exit.
 */
#include "base/codegen/codegen.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace jiv::codegen {

std::optional<std::string> read_source(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal; only a real read error sets bad, and then the partial
  // text is discarded.
  if (in.bad()) return std::nullopt;
  return text;
}

Inputs read_inputs(int argc, char** argv, std::string_view arguments, std::string_view what) {
  Inputs in;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s %.*s\n", argv[0], static_cast<int>(arguments.size()), arguments.data());
    in.exit_code = 2;
    return in;
  }
  in.source = argv[1];
  in.output = argv[2];
  auto text = read_source(in.source);
  if (!text) {
    std::fprintf(stderr, "%s: cannot read the %.*s\n", in.source.c_str(), static_cast<int>(what.size()), what.data());
    in.exit_code = 1;
    return in;
  }
  in.text = std::move(*text);
  return in;
}

bool write_output(const std::string& output, std::string_view text) {
  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // A failed open or write leaves the stream in a failed state, so this one check covers all
    // three steps. The enclosing block then closes the file before it is renamed.
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write\n", temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot move into place\n", output.c_str());
    return false;
  }
  return true;
}

std::string cpp_literal(std::string_view s) {
  std::string out = "std::string_view(\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  // The explicit length keeps NUL bytes, which would otherwise end the view early.
  out += "\", " + std::to_string(s.size()) + ")";
  return out;
}

std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (true) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) return out;
    at = tab + 1;
  }
}

}  // namespace jiv::codegen
