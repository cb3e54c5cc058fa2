/*
 * Draws bytes from the kernel, stamps in the version and variant bits and prints the result as
 * text. Both kinds of id fill all 16 bytes at random first and then overwrite what the format
 * fixes; version 7 also puts the time and a counter in front. The last time and counter used are
 * shared by all threads behind one mutex, which keeps version 7 ids in order.
 */
#include "core/util/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/util/clock.hpp"

namespace kestro {

namespace {

bool read_urandom(std::span<std::uint8_t> out) {
    std::FILE* f = std::fopen("/dev/urandom", "rb");
    if (!f) return false;
    const bool ok = std::fread(out.data(), 1, out.size(), f) == out.size();
    std::fclose(f);
    return ok;
}

struct V7State {
    std::mutex mutex;
    std::int64_t last_ms = 0;
    std::uint16_t last_seq = 0;  // the 12-bit rand_a field, used as a counter within one millisecond
};

V7State& v7_state() {
    static V7State state;
    return state;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // One call may deliver fewer bytes than asked, so done tracks the progress and the
        // fallback fills only the rest.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (read_urandom(out.subspan(done))) return;
        std::fputs("kestro: no source of randomness (getrandom and /dev/urandom both failed)\n", stderr);
        std::abort();
    }
}

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kHex[b[i] >> 4]);
        s.push_back(kHex[b[i] & 0x0f]);
    }
    return s;
}

std::string uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    fill_random(b);
    // For example, 0xAB becomes 0x4B here, and 0xFF in b[8] becomes 0xBF.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return uuid_text(b);
}

std::string uuid_v7() {
    std::array<std::uint8_t, 16> b{};
    fill_random(b);
    std::int64_t ms = now_ms();
    std::uint16_t seq = 0;
    {
        auto& st = v7_state();
        std::lock_guard lock(st.mutex);
        if (ms > st.last_ms) {
            // A fresh millisecond starts the counter in its lower half, leaving room to count up.
            seq = static_cast<std::uint16_t>(((b[6] << 8) | b[7]) & 0x07ff);
        } else {
            // The clock stood still or went back, so the last time is reused and the counter moves
            // on. After 0x0fff the next id takes the following millisecond with counter 0, so the
            // stored time can run ahead of the clock.
            ms = st.last_ms;
            seq = static_cast<std::uint16_t>(st.last_seq + 1);
            if (seq > 0x0fff) {
                ms = saturating_add(ms, 1);
                seq = 0;
            }
        }
        st.last_ms = ms;
        st.last_seq = seq;
    }
    const auto ts = static_cast<std::uint64_t>(ms) & 0xffffffffffffULL;
    // The most significant byte goes first, so comparing ids byte by byte compares their times.
    for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ts >> (40 - 8 * i));
    b[6] = static_cast<std::uint8_t>(0x70 | (seq >> 8));
    b[7] = static_cast<std::uint8_t>(seq & 0xff);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    return uuid_text(b);
}

}  // namespace kestro
