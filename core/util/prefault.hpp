#pragma once
// A large buffer about to be written in full is mapped in one call, backed by huge pages where the
// system allows, instead of one page fault per 4 KiB page: on some virtual machines a fault costs tens
// of microseconds, and a document of tens of megabytes would spend most of its time faulting.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace kestro {

inline constexpr std::size_t kPrefaultMin = std::size_t{1} << 20;

// Advice only: a system that refuses it leaves the pages to fault in as usual.
inline void prefault_for_write(void* data, std::size_t size) {
    if (size < kPrefaultMin) return;
    constexpr std::uintptr_t kPage = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
    if (end <= begin) return;
    auto* p = reinterpret_cast<void*>(begin);
#ifdef MADV_HUGEPAGE
    ::madvise(p, end - begin, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
    ::madvise(p, end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace kestro
