// The bridge's promises, checked against the real interpreter: the full
// length after a truncated fetch, and no false truncation for a value that
// exactly fills its buffer, for single blocks and for chains.
#include "bridge/variable_pool.h"
#include "platform/syscalls.h"
#include "rexx_harness.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct FetchResult {
    ULONG rc;
    std::vector<ULONG> rets, lens, stored;
};

std::vector<std::string> g_names;
ULONG g_capacity;
FetchResult g_last;
constexpr size_t kUnset = ~size_t(0);

// An external function that fetches the variables named in g_names, as one
// chain, into buffers of g_capacity bytes.
APIRET APIENTRY FetchChain(PCSZ, ULONG, PRXSTRING, PCSZ, PRXSTRING ret) {
    const size_t n = g_names.size();
    std::vector<SHVBLOCK> blocks(n);
    std::vector<std::vector<char>> bufs(n, std::vector<char>(g_capacity));
    for (size_t i = 0; i < n; ++i) {
        SHVBLOCK &b = blocks[i];
        b.shvnext = i + 1 < n ? &blocks[i + 1] : nullptr;
        b.shvname.strptr = const_cast<char *>(g_names[i].c_str());
        b.shvname.strlength = g_names[i].size();
        b.shvnamelen = g_names[i].size();
        b.shvvalue.strptr = bufs[i].data();
        b.shvvalue.strlength = g_capacity;
        b.shvvaluelen = g_capacity;
        b.shvcode = RXSHV_FETCH;
        b.shvret = 0;
    }
    g_last = {};
    g_last.rc = CallVariablePool(blocks.data());
    for (auto &b : blocks) {
        g_last.rets.push_back(b.shvret);
        g_last.lens.push_back(b.shvvaluelen);
        g_last.stored.push_back(b.shvvalue.strlength);
    }
    std::strcpy(ret->strptr, "0");
    ret->strlength = 1;
    return 0;
}

void Fetch(const std::vector<std::pair<std::string, size_t>> &vars, ULONG capacity) {
    static bool registered = false;
    if (!registered) {
        RexxRegisterFunctionExe("FetchChain", FetchChain);
        registered = true;
    }
    g_names.clear();
    std::string src;
    for (auto &[name, len] : vars) {
        g_names.push_back(name);
        if (len != kUnset) src += name + " = copies('x', " + std::to_string(len) + ")\n";
    }
    g_capacity = capacity;
    src += "call FetchChain\nreturn 0\n";
    RexxOutcome o = RunRexx(src);
    ASSERT_EQ(o.rexxError, 0);
}

}  // namespace

TEST(Bridge, SingleBlockAroundCapacity) {
    struct Case {
        size_t length;
        ULONG rc, fullLength;
    } cases[] = {{255, 0, 255}, {256, 0, 256}, {257, RXSHV_TRUNC, 257}, {100000, RXSHV_TRUNC, 100000}};
    for (const Case &c : cases) {
        Fetch({{"V", c.length}}, 256);
        EXPECT_EQ(g_last.rc, c.rc) << c.length;
        EXPECT_EQ(g_last.rets[0], c.rc) << c.length;
        EXPECT_EQ(g_last.lens[0], c.fullLength) << c.length;
    }
}

TEST(Bridge, ChainKeepsEachBlocksFlagsAndLengths) {
    Fetch({{"A", 19}, {"B", 20}, {"C", 21}, {"D", 5}}, 20);
    EXPECT_EQ(g_last.rc, ULONG(RXSHV_TRUNC));
    EXPECT_EQ(g_last.rets, (std::vector<ULONG>{0, 0, RXSHV_TRUNC, 0}));
    EXPECT_EQ(g_last.lens, (std::vector<ULONG>{19, 20, 21, 5}));
}

TEST(Bridge, ChainWithUnsetVariableAndTruncationCombinesFlags) {
    Fetch({{"NEVERSET", kUnset}, {"LONG", 30}}, 20);
    EXPECT_EQ(g_last.rc, ULONG(RXSHV_NEWV | RXSHV_TRUNC));
    EXPECT_EQ(g_last.rets, (std::vector<ULONG>{RXSHV_NEWV, RXSHV_TRUNC}));
    EXPECT_EQ(g_last.lens[1], 30u);
}

// A request refused by a planned fault reaches no variable: every block
// answers with the planned code and keeps its buffer untouched, and the
// next request goes through. Each request passes both points once.
TEST(Bridge, RefusedRequestAnswersEveryBlockAndFetchesNothing) {
    SysRestoreTable();
    SysFailNth(Sys::rexx_request, 1, RXSHV_MEMFL);
    Fetch({{"A", 5}, {"B", 7}}, 20);
    EXPECT_EQ(g_last.rc, ULONG(RXSHV_MEMFL));
    EXPECT_EQ(g_last.rets, (std::vector<ULONG>{RXSHV_MEMFL, RXSHV_MEMFL}));
    EXPECT_EQ(g_last.stored, (std::vector<ULONG>{20, 20}));
    EXPECT_EQ(SysCallCount(Sys::rexx_answer), 0);
    Fetch({{"A", 5}, {"B", 7}}, 20);
    EXPECT_EQ(g_last.rc, 0u);
    EXPECT_EQ(g_last.stored, (std::vector<ULONG>{5, 7}));
    EXPECT_EQ(SysCallCount(Sys::rexx_request), 2);
    EXPECT_EQ(SysCallCount(Sys::rexx_answer), 1);
    SysRestoreTable();
}
