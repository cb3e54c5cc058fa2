#pragma once
// The error of every frame operation, the protocol's limits, version and capability names.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace kestro::protocol {

// Header with its line feed; a reader refuses to buffer more.
inline constexpr std::size_t MAX_FRAME_HEADER_BYTES = 65536;
inline constexpr std::uint64_t MAX_FRAME_PAYLOAD_BYTES = 67108864;
inline constexpr std::uint32_t WORKER_PROTOCOL_VERSION = 1;
inline constexpr std::string_view CAP_LEASE = "lease";
inline constexpr std::string_view CAP_STEPS = "steps";
inline constexpr std::string_view CAP_SIDE_CHANNEL = "side_channel";

class ProtocolError {
public:
    struct Io { std::string message; };
    struct PeerClosed {};
    struct HeaderTooLong {};
    struct PayloadTooLarge { std::uint64_t declared; };
    struct MalformedHeader { std::string message; };
    struct PayloadLengthMismatch { std::uint64_t declared; std::uint64_t supplied; };
    struct VersionMismatch { std::uint32_t ours; std::uint32_t theirs; };
    struct UnexpectedFrame { std::string expected; };
    struct TimedOut {};  // a reader's deadline passed before the frame was in

    using Kind = std::variant<Io, PeerClosed, HeaderTooLong, PayloadTooLarge, MalformedHeader, PayloadLengthMismatch,
                              VersionMismatch, UnexpectedFrame, TimedOut>;

    template <class V>
        requires std::is_constructible_v<Kind, V&&>
    ProtocolError(V&& v) : kind_(std::forward<V>(v)) {}  // NOLINT: implicit from each variant by design

    const Kind& kind() const { return kind_; }
    template <class V> bool is() const { return std::holds_alternative<V>(kind_); }
    template <class V> const V* get() const { return std::get_if<V>(&kind_); }
    std::string message() const;

private:
    Kind kind_;
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

}  // namespace kestro::protocol
