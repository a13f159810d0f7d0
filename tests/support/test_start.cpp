// Every test starts from the same process-wide state, whatever ran before it
// in the process: the log caps count afresh (as on a new machine) and the
// settings kept once per process are read again from the environment, so the
// suite passes in any order and as one process as well as under ctest.
#include <gtest/gtest.h>

#include "common/env.h"
#include "common/log.h"

namespace {

struct FreshProcessState : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override {
        log_caps_reset();
        env_reset_cache();
    }
};

// Installed before gtest_main runs the tests; gtest owns the listener.
const bool g_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return true;
}();

} // namespace
