// Small XML helpers for the DLNA control code: UTF-8 checks, reading documents written in other encodings,
// the XML text escaping used in SOAP bodies and DIDL-Lite documents, and element lookup by local name on top
// of pugixml (which has no namespace support: "u:GetTransportInfoResponse" and "GetTransportInfoResponse"
// are the same element to us).
// Thread safety: free functions without shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "util/error.hpp"

namespace marrowlight::dlna::xml {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool validUTF8(std::string_view bytes);

// The document `bytes` re-encoded as UTF-8, when it is in another encoding; nullopt when it is to be read as
// UTF-8 as it is. In this order:
//   1. A UTF-32 or UTF-16 byte order mark selects that encoding; without one, a first character '<' written
//      as UTF-32 or UTF-16 (big or little endian) does, whatever the declaration names.
//   2. A document that is valid UTF-8, or starts with a UTF-8 byte order mark: nullopt.
//   3. Otherwise the encoding the XML declaration at the start names: nullopt for none, UTF-8, US-ASCII and
//      the UTF names (which an 8-bit document cannot be in); ISO-8859-1 and its aliases are read here;
//      GB2312 and its aliases are read as GBK, the superset that devices declaring GB2312 send; any other
//      set goes through platform::convertCharsetToUTF8, and nullopt when that fails (an unknown set, or
//      bytes that are not valid in it).
// UTF-16 and UTF-32 that are not well-formed (an unpaired surrogate, a value above U+10FFFF, a final unit
// cut short) give one U+FFFD per bad unit. The result carries no byte order mark; its declaration is left
// as written.
std::optional<std::string> transcodeToUTF8(std::string_view bytes);

// The encoding named by the XML declaration that starts `bytes` (after white space), as written; empty
// when there is no declaration or it names none. Only the first kilobyte is looked at.
std::string declaredEncoding(std::string_view bytes);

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
