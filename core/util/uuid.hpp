#pragma once
// UUIDs in their 36-character lower-case hyphenated text form, from the kernel's random source.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace kestro {

// Fills `out` from getrandom(2), falling back to /dev/urandom; aborts only if neither can answer,
// since ids and claim epochs cannot be made safely without randomness.
void fill_random(std::span<std::uint8_t> out);

// Version 4: 122 random bits.
std::string uuid_v4();

// Version 7: 48-bit Unix milliseconds, then 74 bits that are random except that within one process
// the ids come out strictly increasing (in byte and text order) even within the same millisecond
// or when the clock steps back.
std::string uuid_v7();

// Text form of 16 raw bytes.
std::string uuid_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace kestro
