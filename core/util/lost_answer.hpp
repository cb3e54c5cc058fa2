#pragma once
// Store calls whose request may have taken effect though no answer came back: the connection failed after
// the request was sent (a server restart, a dropped connection, a call given up while the server worked on
// it). Counted per thread, so that a caller can tell whether the calls it made lost an answer.
#include <cstdint>

namespace kestro {

class LostAnswers {
public:
    static void note() { ++count(); }
    static std::uint64_t seen() { return count(); }

private:
    static std::uint64_t& count() {
        thread_local std::uint64_t lost = 0;
        return lost;
    }
};

}  // namespace kestro
