#pragma once

// A test fixture with one simulated asset service for its whole test suite, reset before each
// test.

#include "assets/client/tests/sim_service.h"

#include <gtest/gtest.h>

namespace velmora::assets::testing {

class SimServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim_ = new SimService(); }
    static void TearDownTestSuite() {
        delete sim_;
        sim_ = nullptr;
    }
    void SetUp() override { sim_->reset(); }

    static inline SimService* sim_ = nullptr;
};

}  // namespace velmora::assets::testing
