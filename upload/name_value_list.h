// An ordered list of (name, value) narrow-text pairs: the text fields of a
// form, or the extra headers of a request, in wire order.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace crashreporter {

using NameValueList = std::vector<std::pair<std::string, std::string>>;

} // namespace crashreporter
