// A save that fails keeps what the pool held: the variable's old value, the
// stem's old count, default value and elements, and every other stem. And a
// stem's count is found by its own name wherever the stem's default entry
// stands in the chain.
#include "platform/syscalls.h"
#include "pool_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

using namespace pooltest;
using namespace pool;

namespace {

class PoolKeep : public ::testing::Test {
protected:
    void SetUp() override { DestroyPool(); }
    void TearDown() override {
        SysRestoreTable();
        DestroyPool();
    }
};

// X. lies in STEMMEM.000 with Y. and Z. behind it; A is short.
const char *kBefore =
    "x. = 'xdef'; x.0 = 2; x.1 = 'x1'; x.2 = 'x2';"
    "y.0 = 1; y.1 = 'y1'; z.0 = 1; z.1 = 'z1'; a = 'old';"
    "return KvSave('x. y. z. a')";

const char *kCheck =
    "drop x. y. z. a; r = KvLoad('a x. y. z.');"
    "return r a x.0 x.1 x.2 x.3 x.other y.1 z.1";
const char *kUnchanged = "0 old 2 x1 x2 xdef xdef y1 z1";

struct FailedSave {
    const char *what;
    const char *script;     // ends with the failing KvSave
    const char *result;
    bool noNewSegments;     // segment creation refused while it runs
    const char *after = kUnchanged;
    int refusedRequest = 0;   // the interpreter refuses this request of the save (out of memory)
};

}  // namespace

TEST_F(PoolKeep, AFailedSaveKeepsTheOldValueAndEveryOtherStem) {
    const FailedSave cases[] = {
        {"a value that outgrows its record and gets no room", "a = copies('n', 20000); return KvSave('a')", "2", true},
        {"a stem whose new segment cannot be made",
         "x. = 'new'; x.0 = 3; x.1 = 'n1'; x.2 = 'n2'; x.3 = 'n3'; return KvSave('x.')", "2", true},
        {"a stem whose elements the interpreter cannot give",
         "x. = 'new'; x.0 = 3; x.1 = 'n1'; x.2 = copies('e', 300); x.3 = 'n3'; return KvSave('x.')", "16", false,
         kUnchanged, 2},
        {"a stem with a count that cannot be had", "x. = 'new'; x.0 = 999999999; return KvSave('x.')", "2", false},
        {"a stem after a scalar in the same call", "a = 'new'; x.0 = 1; x.1 = copies('e', 300); return KvSave('a x.')",
         "16", false, "0 new 2 x1 x2 xdef xdef y1 z1", 3},   // the scalar's unit ended before
    };
    for (const FailedSave &c : cases) {
        SCOPED_TRACE(c.what);
        DestroyPool();
        ASSERT_EQ(Rexx(kBefore), "0");
        // Refused with a code that is not lack of memory, so nothing waits.
        // The lock stays open here, so that only segments are created.
        HMTX lock = 0;
        if (c.noNewSegments) {
            if (DosOpenMutexSem(kLockName, &lock) != NO_ERROR) {
        ASSERT_EQ(DosCreateMutexSem(kLockName, &lock, 0, 0), NO_ERROR);
    }
            SysFailNth(Sys::ftruncate, 1, EACCES, 0);
        }
        if (c.refusedRequest) SysFailNth(Sys::rexx_request, c.refusedRequest, RXSHV_MEMFL);
        EXPECT_EQ(Rexx(c.script), c.result);
        SysRestoreTable();
        if (lock) DosCloseMutexSem(lock);
        EXPECT_EQ(Rexx(kCheck), c.after);
        // And the pool goes on: a later save of the same stem works.
        EXPECT_EQ(Rexx("x.0 = 1; x.1 = 'later'; call KvSave 'x.'; drop x.; r = KvLoad('x. z.'); return r x.0 x.1 z.1"),
                  "0 1 later z1");
    }
}

// A stem prefix whose element names pass 255 characters is refused with
// "4"; the stem saved before under that prefix stays whole.
TEST_F(PoolKeep, ElementNamesTooLongKeepTheOldStem) {
    const std::string stem(250, 'L');
    ASSERT_EQ(Rexx(stem + ".0 = 1; " + stem + ".1 = 'one'; return KvSave('" + stem + ". y.')"), "0");
    EXPECT_EQ(Rexx(stem + ".0 = 100000; return KvSave('" + stem + ".')"), "4");
    EXPECT_EQ(Rexx("drop " + stem + ".; r = KvLoad('" + stem + ".'); return r " + stem + ".0 " + stem + ".1"),
              "0 1 one");
}

// Three ways the default entry S. comes to stand before S.0 in the chain.
// The count is found by its own name: the elements are saved and loaded.
TEST_F(PoolKeep, TheCountIsFoundByItsOwnNameWhereverTheDefaultStands) {
    struct Case {
        const char *what;
        const char *before;
    } cases[] = {
        {"a default saved before the count", "drop s.; s. = 'dflt'; call KvSave 's.';"},
        {"a count value longer than its entry",
         "drop s.; s. = 'dflt'; s.0 = 1; s.1 = 'one'; call KvSave 's.'; s.0 = '000000000000000000000000001';"
         "call KvSave 's.';"},
        {"the count dropped", "s. = 'dflt'; s.0 = 1; s.1 = 'one'; call KvSave 's.'; drop s.0; call KvSave 's.';"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DestroyPool();
        ASSERT_EQ(Rexx(std::string(c.before) + "return 0"), "0");
        EXPECT_EQ(Rexx("drop s.; s. = 'dflt'; s.0 = 2; s.1 = 'e1'; s.2 = 'e2'; return KvSave('s.')"), "0");
        Segment scalars(kScalarBase, 0);
        PoolRecord *count = FindEntry(scalars.get(), "S.0");
        ASSERT_NE(count, nullptr);
        ASSERT_NE(count->stem, 0u);   // names the stem's segment, which holds both
        Segment elements(kStemBase, count->stem - 1);
        ASSERT_TRUE(elements);
        EXPECT_EQ(StemOf(elements.get())->elements, 2u);
        EXPECT_EQ(Value(count), "2");
        EXPECT_EQ(Rexx("drop s.; r = KvLoad('s.'); return r s.0 s.1 s.2 s.other"), "0 2 e1 e2 dflt");
    }
}
