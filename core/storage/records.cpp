/*
 * Converts a topic mode to its stored text and back, with fanout as the fallback in both
 * directions.
 */
#include "core/storage/records.hpp"

namespace kestro {

std::string_view topic_mode_text(TopicMode mode) { return mode == TopicMode::Log ? "log" : "fanout"; }

TopicMode topic_mode_from_text(std::string_view text) { return text == "log" ? TopicMode::Log : TopicMode::Fanout; }

}  // namespace kestro
