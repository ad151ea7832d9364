// Thread numbers, the process id and sleeping.
#include "platform/process_info.h"
#include "platform/syscalls.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

ULONG ThreadNumber() {
    PTIB tib = nullptr;
    DosGetInfoBlocks(&tib, nullptr);
    return tib->tib_ptib2->tib2_ultid;
}

// The join comes before the return, so n is written by then and the thread has ended, which leaves
// its number free for the next caller.
ULONG NumberOnNewThread() {
    ULONG n = 0;
    std::thread([&] { n = ThreadNumber(); }).join();
    return n;
}

}  // namespace

TEST(ProcessInfo, MainThreadIsOneAndProcessIdIsOurs) {
    PTIB tib = nullptr;
    PPIB pib = nullptr;
    ASSERT_EQ(DosGetInfoBlocks(&tib, &pib), NO_ERROR);
    EXPECT_EQ(tib->tib_ptib2->tib2_ultid, 1u);
    EXPECT_EQ(pib->pib_ulpid, static_cast<ULONG>(getpid()));
    EXPECT_NE(tib->tib_ptib2->tib2_ulpri & 0xff00, 0u);   // a class is always reported
    EXPECT_EQ(DosGetInfoBlocks(nullptr, nullptr), NO_ERROR);
}

TEST(ProcessInfo, NumbersAreSmallDistinctAndReused) {
    ThreadNumber();
    const ULONG first = NumberOnNewThread();
    EXPECT_EQ(first, 2u);
    EXPECT_EQ(NumberOnNewThread(), first);   // the ended thread's number again

    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<ULONG> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // Each thread writes only its own element of a vector sized beforehand, so no lock is
            // needed.
            numbers[i] = ThreadNumber();
            ++ready;
            while (!go) std::this_thread::yield();
        });
    while (ready < kThreads) std::this_thread::yield();
    // The threads are held until all eight have asked. One that ended early could pass its number
    // to a later one, and the set would come out smaller.
    go = true;
    for (auto &t : threads) t.join();
    std::set<ULONG> distinct(numbers.begin(), numbers.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
    EXPECT_EQ(*distinct.begin(), 2u);
    // Eight distinct numbers from 2 to 9 leave no gap.
    EXPECT_EQ(*distinct.rbegin(), static_cast<ULONG>(kThreads + 1));
}

TEST(ProcessInfo, TestHookSetsTheReportedNumber) {
    const ULONG before = SetThreadNumberForTest(60);
    EXPECT_EQ(ThreadNumber(), 60u);
    // Setting a number returns the one it replaces, so this both checks the 60 and restores the
    // thread for later tests.
    EXPECT_EQ(SetThreadNumberForTest(before), 60u);
    EXPECT_EQ(ThreadNumber(), before);
}

TEST(ProcessInfo, SleepLastsItsTimeThroughSignals) {
    struct sigaction sa{};
    // An empty handler is needed because SIGUSR1 by default ends the process. Without SA_RESTART
    // in the zeroed flags, the signal can interrupt a blocking call.
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);
    // Taken outside the lambda, where pthread_self would name the poking thread instead.
    const pthread_t self = pthread_self();
    std::thread poke([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pthread_kill(self, SIGUSR1);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DosSleep(80), NO_ERROR);
    const auto took = std::chrono::steady_clock::now() - start;
    poke.join();
    EXPECT_GE(took, std::chrono::milliseconds(80));
    EXPECT_EQ(DosSleep(0), NO_ERROR);
}
