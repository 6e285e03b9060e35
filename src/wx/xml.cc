/*
 * Turns a callback document into a map of field names to text and builds such a document from a
 * list of children, each way through a pugixml tree that lives for one call, so the results are
 * copied out as strings.
 */
#include "wx/xml.h"

#include <pugixml.hpp>

namespace wx {

base::StatusOr<std::map<std::string, std::string>> ReadXML(std::string_view body) {
  pugi::xml_document doc;
  // Whitespace-only text is kept: it may be what a follower sent. Document type declarations are
  // skipped and entities are never expanded beyond the predefined five.
  auto parsed = doc.load_buffer(body.data(), body.size(),
                                pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) {
    return base::InvalidArgumentError("xml: " + std::string(parsed.description()) + " at offset " +
                                      std::to_string(parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "xml") {
    return base::InvalidArgumentError("xml: root element <" + std::string(root.name()) +
                                      "> is not <xml>");
  }
  std::map<std::string, std::string> fields;
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    // An element claims its name before its text is read, so the first one wins even when it is
    // empty: of two children named a holding 1 and 2, the map keeps 1.
    auto [it, added] = fields.try_emplace(child.name());
    if (!added) continue;
    for (pugi::xml_node part : child.children()) {
      if (part.type() == pugi::node_pcdata || part.type() == pugi::node_cdata) {
        it->second += part.value();
      }
    }
  }
  return fields;
}

namespace {

struct StringWriter : pugi::xml_writer {
  std::string out;
  // pugixml may hand over the output in several pieces, so each call appends.
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

}  // namespace

std::string WriteXML(std::initializer_list<XMLChild> children) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("xml");
  for (const auto& c : children) {
    // The view need not end in a null byte, which a C string must; the temporary string adds it.
    pugi::xml_node child = root.append_child(std::string(c.name).c_str());
    // pugixml splits a CDATA section around any "]]>" in the value.
    child.append_child(c.cdata ? pugi::node_cdata : pugi::node_pcdata)
        .set_value(c.value.data(), c.value.size());
  }
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  // w.out is a member, so a plain return would copy it.
  return std::move(w.out);
}

}  // namespace wx
