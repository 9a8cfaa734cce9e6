// The one compiled copy of what instances.h declares.
#include "base/json_text/instances.h"

// Each definition here pairs with an `extern template` declaration in the header, which stops
// other units from instantiating the same thing implicitly. Dropping one here but keeping its
// declaration can leave those units with unresolved symbols at link time.
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<jiv::json_text::instances::Ordered>;
template class nlohmann::detail::json_sax_dom_parser<jiv::json_text::instances::Ordered>;
template class nlohmann::detail::json_sax_dom_callback_parser<jiv::json_text::instances::Ordered>;
// The lexer and parser types depend on the input adapter, so each input needs its own pair.
template class nlohmann::detail::lexer<jiv::json_text::instances::Ordered, jiv::json_text::instances::StringInput>;
template class nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::StringInput>;
template class nlohmann::detail::lexer<jiv::json_text::instances::Ordered, jiv::json_text::instances::CharInput>;
template class nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::CharInput>;
// Instantiating a class template does not instantiate its member templates, so
// `sax_parse_internal` is named separately for each pairing of input and reader.
template bool
nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::StringInput>::
    sax_parse_internal(jiv::json_text::instances::DomReader*);
template bool
nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::StringInput>::
    sax_parse_internal(jiv::json_text::instances::DomCallbackReader*);
template bool nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::CharInput>::
    sax_parse_internal(jiv::json_text::instances::DomReader*);
template bool nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::CharInput>::
    sax_parse_internal(jiv::json_text::instances::DomCallbackReader*);
