// The shared precondition helpers carry the system's index message.
#include <gtest/gtest.h>

#include <vector>

#include "lacc/check.hpp"

TEST(Check, IndexMessage) {
    std::vector<int> v{1, 2, 3};
    EXPECT_EQ(kv::checked_at(v, 2), 3);
    try {
        kv::checked_at(v, 3);
        FAIL() << "expected a fatal error";
    } catch (const kv::Fatal& e) {
        EXPECT_STREQ(e.what(), "index out of bounds: the len is 3 but the index is 3");
    }
}
