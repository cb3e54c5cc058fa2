/*
 * Checks that a registry fingerprint depends only on the set of names: reordering or repeating
 * them leaves it unchanged.
 */
#include "core/worker/registry_fingerprint.hpp"

#include <gtest/gtest.h>

namespace kestro::worker {
namespace {

TEST(RegistryFingerprint, SortedDistinctKeys) {
    EXPECT_EQ(registry_fingerprint({"tasks.mul", "é", "tasks.add"}), "2ae60e0457e81252");
    EXPECT_EQ(registry_fingerprint({"tasks.add", "tasks.mul", "é", "tasks.add"}), "2ae60e0457e81252");
    EXPECT_EQ(registry_fingerprint({"x"}), "e601743a248ddc1e");
    // With no names there is no fingerprint at all.
    EXPECT_FALSE(registry_fingerprint({}));
}

}  // namespace
}  // namespace kestro::worker
