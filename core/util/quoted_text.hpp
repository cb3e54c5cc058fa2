#pragma once
// How error messages show a text given from outside: in double quotes, with quotes, backslashes
// and control characters escaped, so the message stays one readable line.
#include <string>
#include <string_view>

namespace kestro {

std::string quoted_text(std::string_view text);

}  // namespace kestro
