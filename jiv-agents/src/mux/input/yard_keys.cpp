/*
 * Folds one read into plain selector keys, so arrows and letters share one switch, then moves the
 * yard's selection or closes the overlay.
 */
#include "mux/input/yard_keys.h"

#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

Routed yard_keys(View& v, input_folds::Pending& pending, std::string_view bytes) {
  const auto read = bytes.empty() ? input_folds::Read{} : input_folds::Read{bytes};
  const std::string keys = input_folds::fold_selector_keys_mode(pending, read, false);
  const size_t n = v.layout().agents.size();
  // With nobody in the yard there is nothing to pick: any key closes it.
  if (!keys.empty() && n == 0) {
    close_yard(v);
    return Routed::taken();
  }
  size_t& s = v.yard.selection;
  for (const char b : keys) {
    if (!yard_open(v)) break;
    // The crowd may have shrunk since the last key: 9 among 3 becomes 2, and j then wraps to 0.
    if (s > n - 1) s = n - 1;
    switch (b) {
      case 'j':
      case 'n': s = (s + 1) % n; break;
      case 'k':
      // Adding n first keeps the unsigned index from going below zero: 0 of 3 gives 2.
      case 'N': s = (s + n - 1) % n; break;
      case 'q':
      case '\x1b': close_yard(v); break;
      default: break;
    }
  }
  return Routed::taken();
}

}  // namespace jiv::client::overlay_keys
