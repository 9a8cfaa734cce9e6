/*
 * Carries each change of the bell's state over to the view's overlay flags. Opening, closing, keys
 * and presses note whether the panel was open, let the bell's own functions act, and end by
 * copying the flag back and counting a close. Questions come from one reader shared by every view,
 * while landing a fetch answer and clamping the selection leave the flags alone.
 */
#include "mux/bell/panel.h"

#include "base/time_text/time_text.h"
#include "mux/view/view.h"

namespace jiv::client::bell {

namespace {

// Keeps the view's open flag and close counter with the bell's own state.
void sync(View& v, bool was_open) {
  v.overlays.bell_open = v.bell.open;
  // Counts the step from open to closed alone, so closing a panel that is already closed adds
  // nothing.
  if (was_open && !v.bell.open) ++v.overlays.bell_closes;
}

std::string hook_label(const View& v) { return button_label(v.bell, questions_of(v)); }

void hook_paint(const View& v, proto::Frame& grid) {
  const Questions q = questions_of(v);
  paint_button(v.bell, q, grid, v.theme);
  draw(v.bell, q, grid, v.theme, now_ms());
}

// The client's reader of its questions desk; the loop's thread alone touches it.
QuestionsSource& questions_source() {
  // Built on first use and empty until something is installed.
  static QuestionsSource source;
  return source;
}

}  // namespace

void install_questions(QuestionsSource source) { questions_source() = std::move(source); }

Questions questions_of(const View&) {
  const auto& source = questions_source();
  return source ? source() : Questions{};
}

// Moves in whole-second steps: epoch second 1700000000 gives 1700000000000.
int64_t now_ms() { return static_cast<int64_t>(time_text::now_epoch_secs()) * 1000; }

void open_panel(View& v) {
  const bool was = v.bell.open;
  open(v.bell);
  v.overlays.feed_focus = false;
  sync(v, was);
}

void close_panel(View& v) {
  const bool was = v.bell.open;
  close(v.bell);
  sync(v, was);
}

void toggle_panel(View& v) {
  // A flag the bell did not set (another overlay closed it) is the bell's state too.
  v.bell.open = v.overlays.bell_open;
  if (v.bell.open)
    close_panel(v);
  else
    open_panel(v);
}

Outcome panel_keys(View& v, std::string_view folded) {
  const bool was = v.bell.open;
  Outcome o = keys(v.bell, questions_of(v), folded, v.cols(), now_ms());
  sync(v, was);
  return o;
}

std::optional<Outcome> panel_press(View& v, uint16_t row, uint16_t col) {
  // Taken over before the hit test, so a panel closed through the view's flag is tested as closed.
  v.bell.open = v.overlays.bell_open;
  const Questions q = questions_of(v);
  const auto h = hit(v.bell, q, v.rows(), v.cols(), row, col, now_ms());
  if (!h) return std::nullopt;
  if (h->kind == Hit::Kind::Button) {
    // Runs for a press that closes the panel as well as for one that opens it.
    mark_seen(v.bell);
    toggle_panel(v);
    return Outcome{};
  }
  const bool was = v.bell.open;
  Outcome o = apply_hit(v.bell, q, *h, v.cols(), now_ms());
  sync(v, was);
  return o;
}

void land(View& v, uint64_t generation, GatherResult result) {
  apply(v.bell, questions_of(v), generation, std::move(result), v.cols(), now_ms());
}

void clamp(View& v, const Questions& q) { clamp_selection(v.bell, q, v.cols(), now_ms()); }

void install_painter() { bell_hook::install({&hook_label, &hook_paint}); }

}  // namespace jiv::client::bell
