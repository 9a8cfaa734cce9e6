/*
 * Runs a libvterm terminal in memory: `feed` hands it output bytes, and the readers query its
 * screen and cursor afresh on each call, so they reflect everything fed so far. Cursor visibility
 * and title do not live in cells, so a property callback copies them into the object as bytes are
 * parsed.
 */
#include "mux/view/testing/screen_oracle.h"

#include <vterm.h>

#include "base/text/text.h"

namespace jiv::testing {

struct OracleCallbacks {
  static int settermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* o = static_cast<ScreenOracle*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) o->cursor_visible_ = val->boolean;
    // Appended, not replaced, so `title()` holds all title text received, in order.
    if (prop == VTERM_PROP_TITLE && val->string) o->title_ += val->string;
    return 1;
  }
};

namespace {
VTermScreenCallbacks callbacks() {
  VTermScreenCallbacks cb{};
  cb.settermprop = &OracleCallbacks::settermprop;
  return cb;
}
// Static because libvterm keeps the pointer it is given instead of copying the struct.
const VTermScreenCallbacks kCallbacks = callbacks();

VTermScreenCell cell_at(VTerm* vt, int r, int c) {
  VTermScreenCell cell{};
  vterm_screen_get_cell(vterm_obtain_screen(vt), VTermPos{r, c}, &cell);
  return cell;
}
}  // namespace

ScreenOracle::ScreenOracle(int rows, int cols) : vt_(vterm_new(rows, cols)), rows_(rows), cols_(cols) {
  vterm_set_utf8(vt_, 1);
  VTermScreen* s = vterm_obtain_screen(vt_);
  // Hooked up before the reset, so property changes the reset reports already reach this object.
  vterm_screen_set_callbacks(s, &kCallbacks, this);
  vterm_screen_reset(s, 1);
}

ScreenOracle::~ScreenOracle() { vterm_free(vt_); }

void ScreenOracle::feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

std::string ScreenOracle::row(int r) const {
  std::string out;
  for (int c = 0; c < cols_;) {
    VTermScreenCell cell = cell_at(vt_, r, c);
    char32_t ch = cell.chars[0] ? cell.chars[0] : U' ';
    text::append_utf8(out, ch);
    // A wide character advances two columns, past its second cell. The fallback of 1 keeps the
    // loop moving.
    c += cell.width > 0 ? cell.width : 1;
  }
  return out;
}

char32_t ScreenOracle::at(int r, int c) const {
  uint32_t ch = cell_at(vt_, r, c).chars[0];
  return ch ? ch : U' ';
}
bool ScreenOracle::bold(int r, int c) const { return cell_at(vt_, r, c).attrs.bold; }
bool ScreenOracle::reverse(int r, int c) const { return cell_at(vt_, r, c).attrs.reverse; }
bool ScreenOracle::underline(int r, int c) const { return cell_at(vt_, r, c).attrs.underline != 0; }

long ScreenOracle::fg_rgb(int r, int c) const {
  VTermScreenCell cell = cell_at(vt_, r, c);
  // Tested before the conversion, which would turn the default into an ordinary RGB value.
  if (VTERM_COLOR_IS_DEFAULT_FG(&cell.fg)) return -1;
  VTermColor col = cell.fg;
  vterm_screen_convert_color_to_rgb(vterm_obtain_screen(vt_), &col);
  return (long(col.rgb.red) << 16) | (long(col.rgb.green) << 8) | col.rgb.blue;
}

int ScreenOracle::cursor_row() const {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.row;
}
int ScreenOracle::cursor_col() const {
  VTermPos p{};
  vterm_state_get_cursorpos(vterm_obtain_state(vt_), &p);
  return p.col;
}

}  // namespace jiv::testing
