// Feeds arbitrary bytes to the header decoders of both directions, to the frame readers (through a
// real descriptor) and to the step snapshot reader. Beyond not crashing: whatever decodes must
// encode to a header that decodes to the same message.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "core/protocol/frame_codec.hpp"
#include "core/protocol/messages.hpp"
#include "core/protocol/step_snapshot.hpp"

using namespace kestro;
using namespace kestro::protocol;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

template <class Message>
void check_round_trip(const Message& message) {
    const std::string text = encode_header(message);
    check(text.find('\n') == std::string::npos);
    Result<Message> again;
    if constexpr (std::is_same_v<Message, ExecutorMessage>) again = decode_executor_message(text);
    else again = decode_scheduler_message(text);
    check(again.has_value() && *again == message);
}

// A descriptor holding exactly `data`, read from its start.
int descriptor_of(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("frames", 0);
    if (fd < 0) return -1;
    std::size_t off = 0;
    while (off < size) {
        const ssize_t n = write(fd, data + off, size - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto m = decode_executor_message(text)) check_round_trip(*m);
    if (auto m = decode_scheduler_message(text)) check_round_trip(*m);
    (void)read_step_snapshot("fuzz", std::span<const std::uint8_t>(data, size));

    // Frame readers: every call either returns a frame of exactly its declared length or an error,
    // and the loop ends at the first error (no resynchronising).
    for (int side = 0; side < 2; ++side) {
        const int fd = descriptor_of(data, size);
        if (fd < 0) return 0;
        FrameReader reader(fd);
        for (int frames = 0; frames < 64; ++frames) {
            if (side == 0) {
                auto f = read_frame(reader);
                if (!f) break;
                check(f->payload.size() == frame_payload_len(f->message));
            } else {
                auto f = read_scheduler_frame(reader);
                if (!f) break;
                if (auto* frame = std::get_if<SchedulerFrame>(&*f))
                    check(frame->payload.size() == frame_payload_len(frame->message));
            }
        }
        close(fd);
    }
    return 0;
}
