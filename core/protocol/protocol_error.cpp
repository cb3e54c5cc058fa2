/*
 * Renders the error held in the variant as English text. message() hands kind_ to std::visit with
 * one lambda per kind, and the lambda for the kind now held builds the text from that kind's own
 * fields and the header's limits. No lambda is a catch-all, so a kind added to the variant does
 * not compile until it gets its message here.
 */
#include "core/protocol/protocol_error.hpp"

#include <fmt/format.h>

namespace kestro::protocol {

namespace {
// The using line joins the call operators of the bases in one overload set; without it, the call
// would be ambiguous.
template <class... F> struct overloaded : F... { using F::operator()...; };
template <class... F> overloaded(F...) -> overloaded<F...>;  // clang 16 (the fuzz build) deduces no aggregates
}  // namespace

std::string ProtocolError::message() const {
    return std::visit(
        overloaded{
            [](const Io& e) { return fmt::format("protocol I/O error: {}", e.message); },
            [](const PeerClosed&) { return std::string("peer closed the connection"); },
            [](const HeaderTooLong&) { return fmt::format("frame header exceeds {} bytes", MAX_FRAME_HEADER_BYTES); },
            [](const PayloadTooLarge& e) {
                return fmt::format("frame payload of {} bytes exceeds the {} byte limit", e.declared,
                                   MAX_FRAME_PAYLOAD_BYTES);
            },
            [](const MalformedHeader& e) { return fmt::format("malformed frame header: {}", e.message); },
            [](const PayloadLengthMismatch& e) {
                return fmt::format("frame declared {} payload bytes but {} were supplied", e.declared, e.supplied);
            },
            [](const VersionMismatch& e) {
                return fmt::format("protocol version mismatch: we speak {}, peer speaks {}", e.ours, e.theirs);
            },
            [](const UnexpectedFrame& e) { return fmt::format("expected a {} frame", e.expected); },
            [](const TimedOut&) { return std::string("no whole frame came before the read's deadline"); },
        },
        kind_);
}

}  // namespace kestro::protocol
