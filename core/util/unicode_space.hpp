#pragma once
// Trimming Unicode white space (the White_Space property) from UTF-8 text.
#include <string_view>

namespace kestro {

std::string_view trim_unicode_space(std::string_view s);

}  // namespace kestro
