// The build's layer check (cmake/check_layers.cmake): it passes the real
// source tree and refuses each kind of include that points the wrong way,
// shown on small trees of one or two files.
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The check of src, and of the tools and benchmarks beside it under top.
int CheckLayers(const std::string &src, const std::string &top) {
    const std::string cmd = std::string("'") + KORVANE_CMAKE + "' -DSRC='" + src + "' -DTOP='" + top + "' -P '" +
                            KORVANE_SOURCE_DIR + "/cmake/check_layers.cmake' >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

// A tree of files, each holding one include line; paths are under the
// project's top (src/..., tools/..., bench/...). Gives the top.
std::string Tree(const std::vector<std::pair<std::string, std::string>> &files) {
    const fs::path top = fs::path(TempFolder());
    for (const auto &[path, include] : files) {
        fs::create_directories((top / path).parent_path());
        std::ofstream(top / path) << "#include \"" << include << "\"\n";
    }
    return top.string();
}

}  // namespace

TEST(Layers, TheSourceTreePasses) {
    EXPECT_EQ(CheckLayers(std::string(KORVANE_SOURCE_DIR) + "/src", KORVANE_SOURCE_DIR), 0);
}

TEST(Layers, EachWrongIncludeFailsTheCheck) {
    struct Case {
        const char *what, *file, *include;
        bool passes;
    };
    const Case cases[] = {
        {"the frame includes the pool", "frame/registration.cpp", "pool/pool_engine.h", false},
        {"the platform includes the frame", "platform/memory.cpp", "frame/trace.h", false},
        {"a utility includes the pool", "util/sort.cpp", "pool/pool_limits.h", false},
        {"an engine includes another engine", "pool/shm/pool_save.cpp", "pool/redis/redis_pool.h", false},
        {"an entry unit includes an engine", "pool/pool_entries.cpp", "pool/shm/pool_core.h", false},
        {"the engine choice includes an engine", "pool/pool_engine.cpp", "pool/shm/shm_engine.h", true},
        {"an engine includes the common pool", "pool/redis/redis_save.cpp", "pool/pool_names.h", true},
        {"the pool includes the frame", "pool/pool_entries.cpp", "frame/entry.h", true},
        {"a tool includes an engine", "tools/pool/keeper_host.cpp", "pool/shm/pool_host.h", false},
        {"a benchmark includes an engine", "bench/pool.cpp", "pool/redis/redis_pool.h", false},
        {"a tool includes the pool's store", "tools/pool/pool_snapshot.cpp", "pool/pool_store.h", true},
        {"a tool includes the platform", "tools/viewer/viewer.cpp", "platform/queue_reader.h", true},
    };
    for (const Case &c : cases) {
        // Every layer folder exists, as in the real tree.
        const std::string file = std::string(c.file).rfind("tools/", 0) == 0 || std::string(c.file).rfind("bench/", 0) == 0
                                     ? c.file
                                     : std::string("src/") + c.file;
        const std::string top = Tree({{file, c.include},
                                      {"src/platform/a.h", "platform/b.h"},
                                      {"src/bridge/a.h", "platform/a.h"},
                                      {"src/frame/a.h", "bridge/a.h"},
                                      {"src/pool/a.h", "frame/a.h"},
                                      {"src/util/a.h", "frame/a.h"}});
        EXPECT_EQ(CheckLayers(top + "/src", top) == 0, c.passes) << c.what;
    }
}
