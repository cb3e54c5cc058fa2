/*
 * Ties the two message variants to the header codec: decode and encode are written once as
 * templates, and the public functions pick the variant. Decoding builds a MessageSet whose type
 * names follow the order of the variant's alternatives, so the index found by decode_header also
 * selects the alternative to construct. The other functions read a message's payload length or
 * type name, format a decode error, or move a job message and its payload into a DispatchedJob.
 */
#include "core/protocol/messages.hpp"

#include <fmt/format.h>

#include "core/protocol/header_codec.hpp"

namespace kestro::protocol {

namespace {

// Expands over the alternatives in order, so position i in the array is the name of variant index
// i.
template <class Variant, std::size_t... I>
constexpr auto type_names(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::variant_alternative_t<I, Variant>::type...};
}

template <class Variant>
constexpr auto kTypes = type_names<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});

template <class Variant, std::size_t... I>
Variant make_kind(std::size_t index, std::index_sequence<I...>) {
    Variant out;
    ((index == I ? (void)out.template emplace<I>() : void()), ...);
    return out;
}

template <class Variant>
Result<Variant> decode(std::string_view header, std::string_view description) {
    Variant message;
    const MessageSet set{
        kTypes<Variant>, description,
        [&](std::size_t kind, const std::function<Result<void>(HeaderFields)>& fill) -> Result<void> {
            // Must come before fields() is taken, since the table points into `message` and
            // replacing the alternative would leave those pointers dangling.
            message = make_kind<Variant>(kind, std::make_index_sequence<std::variant_size_v<Variant>>{});
            return std::visit(
                [&](auto& m) -> Result<void> {
                    auto fields = m.fields();
                    return fill(HeaderFields(fields.data(), fields.size()));
                },
                message);
        }};
    KESTRO_TRY(decode_header(header, set));
    return message;
}

// Copies the whole record, strings included, because fields() is not const. The copy must live
// until write_header returns, as the slots point into it.
template <class Variant>
std::string encode(const Variant& message) {
    return std::visit(
        [](const auto& m) {
            auto copy = m;  // the field table points into the record; the record itself stays const
            auto fields = copy.fields();
            return write_header(m.type, HeaderFields(fields.data(), fields.size()));
        },
        message);
}

}  // namespace

// A new kind that carries a payload needs its own line here, or its length reads as 0. A Success
// without a result and one with an empty result both give 0; result_len itself tells them apart.
std::uint64_t frame_payload_len(const ExecutorMessage& message) {
    if (const auto* m = std::get_if<executor::StepCommit>(&message)) return m->payload_len;
    if (const auto* m = std::get_if<executor::Success>(&message)) return m->result_len.value_or(0);
    if (const auto* m = std::get_if<executor::TaskLog>(&message)) return m->extra_len.value_or(0);
    return 0;
}

std::uint64_t frame_payload_len(const SchedulerMessage& message) {
    if (const auto* m = std::get_if<scheduler::Job>(&message)) return m->payload_len;
    if (const auto* m = std::get_if<scheduler::JobSteps>(&message)) return m->payload_len;
    return 0;
}

// The view refers to a string literal, so it stays valid after the message is gone.
std::string_view message_type(const ExecutorMessage& message) {
    return std::visit([](const auto& m) { return m.type; }, message);
}
std::string_view message_type(const SchedulerMessage& message) {
    return std::visit([](const auto& m) { return m.type; }, message);
}

Result<ExecutorMessage> decode_executor_message(std::string_view header) {
    return decode<ExecutorMessage>(header, "an executor message header");
}

Result<SchedulerMessage> decode_scheduler_message(std::string_view header) {
    return decode<SchedulerMessage>(header, "a scheduler message header");
}

std::string decode_error_text(const QueueError& error) {
    if (const auto* j = error.get<QueueError::Json>()) {
        if (j->error.line == 0) return j->error.message;
        return fmt::format("{} at line {} column {}", j->error.message, j->error.line, j->error.column);
    }
    return error.message();
}

std::string encode_header(const ExecutorMessage& message) { return encode(message); }
std::string encode_header(const SchedulerMessage& message) { return encode(message); }

// Takes both arguments by value so that their contents can be moved out. With any other kind of
// message the payload is dropped along with it.
std::optional<DispatchedJob> job_from_frame(SchedulerMessage message, Bytes payload) {
    auto* m = std::get_if<scheduler::Job>(&message);
    if (!m) return std::nullopt;
    DispatchedJob out;
    kestro::Job& job = out.job;
    job.id = std::move(m->id);
    job.task_name = std::move(m->task_name);
    job.queue = std::move(m->queue);
    job.retry_count = m->retry_count;
    job.max_retries = m->max_retries;
    job.timeout_ms = m->timeout_ms;
    job.namespace_ = std::move(m->namespace_);
    job.metadata = std::move(m->metadata);
    // The bytes are taken as given; their size is not compared with the message's payload_len.
    job.payload = std::move(payload);
    job.status = JobStatus::Running;
    out.disabled_middleware = std::move(m->disabled_middleware);
    out.lease = std::move(m->lease);
    return out;
}

}  // namespace kestro::protocol
