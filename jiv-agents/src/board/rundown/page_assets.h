#pragma once
// The fixed texts the rundown page carries inside itself, so the file needs
// nothing beside it: the stylesheet, the age script and the page reload script
// that the system's other operator pages embed unchanged.

#include <string>
#include <string_view>

namespace jiv::rundown {

/// The main sheet, the "needs the user" sheet and the worker-row sheet, one
/// after the other, for one `<style>` element.
extern const std::string_view kStylesheet;

/// Fills the first `.age` element with how long ago its `data-generated` was,
/// as "{m} min ago" or "{h} h ago", written as text.
extern const std::string_view kAgeScript;

/// Reloads the page every `data-jiv-reload` seconds of its own script element
/// while the reader leaves it alone (not hidden, no touch within the interval,
/// no text selected), keeping the changed inputs, selects and pressed or
/// expanded states and the scroll position across the reload. A value that is
/// not greater than 0 turns it off.
extern const std::string_view kPageReloadScript;

/// The web-font service this build links; empty unless the build names one.
std::string_view font_base();

/// The stylesheet link of the page's families at `base`, or nothing when
/// `base` is not an https address, so viewing the page asks nobody else.
std::string font_link(std::string_view base);

}  // namespace jiv::rundown
