// Small XML helpers for the DLNA control code: UTF-8 checks, the XML text escaping used in SOAP bodies and
// DIDL-Lite documents, and element lookup by local name on top of pugixml (which has no namespace support:
// "u:GetTransportInfoResponse" and "GetTransportInfoResponse" are the same element to us).
// Thread safety: free functions without shared state.
#pragma once

#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "util/error.hpp"

namespace marrowlight::dlna::xml {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUTF8(std::string_view bytes);

// Escapes UTF-8 text for use as XML character data or an attribute value:
//   "  -> &#34;   '  -> &#39;   &  -> &amp;   <  -> &lt;   >  -> &gt;
//   tab -> &#x9;  line feed -> &#xA;  carriage return -> &#xD;
// A character outside the XML character range becomes U+FFFD, and so does every byte that does not start a
// well-formed UTF-8 sequence (one U+FFFD per such byte). Everything else is copied unchanged.
std::string escapeText(std::string_view text);

// The part of an element name after its namespace prefix ("s:Body" -> "Body").
std::string_view localName(std::string_view qualifiedName);

// The first child element of `parent` whose local name is `name` (case-sensitive), or an empty node.
pugi::xml_node child(pugi::xml_node parent, std::string_view name);

// The character data directly inside `element` (text and CDATA children, concatenated, entities decoded);
// the text of nested elements is not included.
std::string text(pugi::xml_node element);

// Parses `bytes` (UTF-8) into `doc`, keeping white space in character data. Fails with the parser's own
// description and the byte offset of the problem when the document is not well-formed or has no root element.
util::Status parse(pugi::xml_document& doc, std::string_view bytes);

// The document's root element (the first element child of the document node).
pugi::xml_node root(const pugi::xml_document& doc);

}  // namespace marrowlight::dlna::xml
