// Text put into HTML: a page's attribute or text, or a Telegram message's text.
#pragma once

#include <string>
#include <string_view>

namespace quolva {

// `text` with & < > " ' written as HTML character references (&amp; &lt; &gt; &quot;
// &#39;), for attribute and text positions alike. Telegram's HTML mode reads each.
std::string html_escape(std::string_view text);

}  // namespace quolva
