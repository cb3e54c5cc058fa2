#include "core/util/clock.hpp"

#include <chrono>

namespace kestro {

std::int64_t now_ms() {
    using namespace std::chrono;
    // system_clock counts nanoseconds in int64 here, so the millisecond count itself cannot overflow;
    // the clamp keeps the promise should the representation ever be wider.
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    if (ms <= 0) return 0;
    if (static_cast<long double>(ms) >= static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
        return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(ms);
}

}  // namespace kestro
