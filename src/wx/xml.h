// The XML documents of the callback channel: one root element "xml" whose children carry the
// fields by name.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "base/status.h"

namespace wx {

// The children of the root element "xml" by exact name: for each name the first such element,
// its character data and CDATA sections joined. Any other root, or text that is not XML, is an
// error.
base::StatusOr<std::map<std::string, std::string>> ReadXML(std::string_view body);

struct XMLChild {
  std::string_view name;
  std::string_view value;
  bool cdata = false;  // a CDATA section rather than escaped character data
};

// The element "xml" with the children in order; no declaration, no whitespace.
std::string WriteXML(std::initializer_list<XMLChild> children);

}  // namespace wx
