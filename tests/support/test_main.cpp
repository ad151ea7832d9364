// Every test process runs in a session of its own: a fresh runtime folder, so
// that its pool, lock and trace queue meet no other test's.
#include "platform/names.h"
#include "pool/pool_module.h"
#include "rexx_harness.h"

#include <cstdlib>
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    // A test program that a test starts again as a helper process stays in
    // the session its environment names: a folder of its own would be left
    // in /tmp whenever the test kills the helper.
    if (!std::getenv("KORVANE_TEST_SESSION")) {
        const std::string session = TempFolder();
        setenv("XDG_RUNTIME_DIR", session.c_str(), 1);
        setenv("KORVANE_TEST_SESSION", session.c_str(), 1);
    }
    // A pool engine built as a module (the Redis engine) is opened from the
    // build folder, beside the library, as an installed program finds it
    // beside its library.
    SetEngineModuleFolder(KORVANE_LIB_DIR);
    ResetRuntimeFolder();
    ShmPrefix();   // the session's key exists before any test plans a fault
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
