// Text in HTML: the one escaper of the server's own pages (a redirect's body) and the console's.
#pragma once

#include <string>
#include <string_view>

namespace web {

// Text as HTML text or attribute value: & < > " ' written as &amp; &lt; &gt; &#34; &#39;.
std::string EscapeHTML(std::string_view text);

}  // namespace web
