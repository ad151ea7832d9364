// The fixture of the pool tests that run in this process: each test starts
// and ends without a pool.
#pragma once

#include "pool_test_util.h"

#include <gtest/gtest.h>

namespace pooltest {

class FreshPoolTest : public ::testing::Test {
protected:
    void SetUp() override { DestroyPool(); }
    void TearDown() override { DestroyPool(); }
};

}  // namespace pooltest
