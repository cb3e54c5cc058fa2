#include "workflows/sql_workflow_store.hpp"

namespace kestro::workflows {

// Numbers the placeholders from 1, left to right, and copies other characters unchanged: "a = ?
// AND b = ?" becomes "a = $1 AND b = $2".
std::string rewrite_placeholders_pg(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t counter = 1;
    for (char c : text) {
        if (c == '?') {
            out += '$';
            out += std::to_string(counter++);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kestro::workflows
