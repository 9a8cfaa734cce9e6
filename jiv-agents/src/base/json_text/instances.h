#pragma once
// The JSON value types and their parsers and printer are compiled once, in
// instances.cpp, instead of in every unit that uses them: every unit that takes the
// precompiled header sees these declarations (see cmake/pch.cmake). The parsers are
// those of the two inputs the system reads from, std::string and a character range.

#include <string>

#include <nlohmann/json.hpp>

namespace jiv::json_text::instances {
using Ordered = nlohmann::ordered_json;
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using CharInput = nlohmann::detail::iterator_input_adapter<const char*>;
using DomReader = nlohmann::detail::json_sax_dom_parser<Ordered>;
using DomCallbackReader = nlohmann::detail::json_sax_dom_callback_parser<Ordered>;
}  // namespace jiv::json_text::instances

extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<jiv::json_text::instances::Ordered>;
extern template class nlohmann::detail::json_sax_dom_parser<jiv::json_text::instances::Ordered>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<jiv::json_text::instances::Ordered>;
extern template class nlohmann::detail::lexer<jiv::json_text::instances::Ordered,
                                              jiv::json_text::instances::StringInput>;
extern template class nlohmann::detail::parser<jiv::json_text::instances::Ordered,
                                               jiv::json_text::instances::StringInput>;
extern template class nlohmann::detail::lexer<jiv::json_text::instances::Ordered,
                                              jiv::json_text::instances::CharInput>;
extern template class nlohmann::detail::parser<jiv::json_text::instances::Ordered,
                                               jiv::json_text::instances::CharInput>;
extern template bool
nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::StringInput>::
    sax_parse_internal(jiv::json_text::instances::DomReader*);
extern template bool
nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::StringInput>::
    sax_parse_internal(jiv::json_text::instances::DomCallbackReader*);
extern template bool
nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::CharInput>::
    sax_parse_internal(jiv::json_text::instances::DomReader*);
extern template bool
nlohmann::detail::parser<jiv::json_text::instances::Ordered, jiv::json_text::instances::CharInput>::
    sax_parse_internal(jiv::json_text::instances::DomCallbackReader*);
