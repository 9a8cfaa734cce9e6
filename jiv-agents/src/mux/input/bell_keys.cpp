/*
 * Folds a read into selector keys, lets the bell panel act on them, and turns a question the panel
 * opens into a press on the question detail; a failed press is the only failure it reports.
 */
#include "mux/input/bell_keys.h"

#include "mux/bell/panel.h"
#include "mux/input/chrome_actions.h"
#include "mux/view/view.h"

namespace jiv::client::overlay_keys {

Routed bell_keys(View& v, DispatchIo& io, input_folds::Pending& pending, std::string_view bytes) {
  const auto read = bytes.empty() ? input_folds::Read{} : input_folds::Read{bytes};
  const std::string folded = input_folds::fold_selector_keys_mode(pending, read, false);
  if (folded.empty()) return Routed::taken();
  const bell::Outcome o = bell::panel_keys(v, folded);
  if (o.kind == bell::Outcome::Kind::OpenDetail)
    if (auto failed = apply_hit(v, io, hit::QuestionDetail{o.question})) return Routed::failed(std::move(*failed));
  return Routed::taken();
}

}  // namespace jiv::client::overlay_keys
