#pragma once
// A terminal emulator the tests feed the compositor's bytes to, to read back
// what an operator's terminal would show.

#include <cstdint>
#include <string>
#include <string_view>

struct VTerm;

namespace jiv::testing {

class ScreenOracle {
 public:
  ScreenOracle(int rows, int cols);
  ~ScreenOracle();
  ScreenOracle(const ScreenOracle&) = delete;
  ScreenOracle& operator=(const ScreenOracle&) = delete;

  void feed(std::string_view bytes);
  /// The characters of one row, UTF-8, wide characters once.
  std::string row(int r) const;
  char32_t at(int r, int c) const;
  bool bold(int r, int c) const;
  bool reverse(int r, int c) const;
  bool underline(int r, int c) const;
  /// The foreground as 0xRRGGBB; -1 for the default colour.
  long fg_rgb(int r, int c) const;
  int cursor_row() const;
  int cursor_col() const;
  bool cursor_visible() const { return cursor_visible_; }
  const std::string& title() const { return title_; }

 private:
  VTerm* vt_;
  int rows_, cols_;
  bool cursor_visible_ = true;
  std::string title_;
  friend struct OracleCallbacks;
};

}  // namespace jiv::testing
