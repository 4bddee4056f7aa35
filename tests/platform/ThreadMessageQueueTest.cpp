#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "win32/win32.h"

TEST(ThreadMessageQueueTest, ThreadIdsAreNonZeroAndDistinct) {
    const DWORD self = GetCurrentThreadId();
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    EXPECT_NE(self, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(self, other);
    EXPECT_EQ(GetCurrentThreadId(), self);
}

TEST(ThreadMessageQueueTest, OwnMessagesComeBackInOrderAndQuitReturnsZero) {
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 1, 10, -1));
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 2, 20, -2));
    PostQuitMessage(7);

    MSG msg{};
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 1);
    EXPECT_EQ(msg.wParam, 10u);
    EXPECT_EQ(msg.lParam, -1);
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(TranslateMessage(&msg), FALSE);
    EXPECT_EQ(DispatchMessageA(&msg), 0);
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 2);
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
}

TEST(ThreadMessageQueueTest, MessagesPostedBeforeTheFirstWaitAreKept) {
    std::promise<DWORD> started;
    std::promise<void> mayWait;
    std::vector<UINT> received;
    std::thread receiver([&] {
        started.set_value(GetCurrentThreadId());
        mayWait.get_future().wait();
        MSG msg{};
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) received.push_back(msg.message);
    });
    const DWORD receiverId = started.get_future().get();
    for (UINT i = 1; i <= 5; ++i) ASSERT_TRUE(PostThreadMessageA(receiverId, WM_USER + i, 0, 0));
    ASSERT_TRUE(PostThreadMessageA(receiverId, WM_QUIT, 0, 0));
    mayWait.set_value();
    receiver.join();
    EXPECT_EQ(received, (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3, WM_USER + 4, WM_USER + 5}));
}

TEST(ThreadMessageQueueTest, PostFromAnotherThreadWakesAWaiter) {
    std::promise<DWORD> started;
    std::promise<MSG> got;
    std::thread receiver([&] {
        started.set_value(GetCurrentThreadId());
        MSG msg{};
        GetMessageA(&msg, nullptr, 0, 0);   // usually blocked before the post
        got.set_value(msg);
    });
    const DWORD receiverId = started.get_future().get();
    ASSERT_TRUE(PostThreadMessageA(receiverId, WM_USER + 234, 0, 0));
    const MSG msg = got.get_future().get();
    receiver.join();
    EXPECT_EQ(msg.message, WM_USER + 234);
}

TEST(ThreadMessageQueueTest, BadArgumentsAndEndedThreadsFail) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostThreadMessageA(0, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    DWORD ended = 0;
    std::thread([&] { ended = GetCurrentThreadId(); }).join();
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(PostThreadMessageA(ended, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);

    EXPECT_EQ(GetMessageA(nullptr, nullptr, 0, 0), -1);
}

TEST(ThreadMessageQueueTest, TickCountAdvancesMonotonically) {
    const DWORD first = GetTickCount();
    const DWORD second = GetTickCount();
    // Unsigned difference: correct across the 2^32 wrap as well.
    EXPECT_LT(static_cast<DWORD>(second - first), 60000u);
}

// A connected pair of sockets, closed at the end of the scope.
struct SocketPair {
    int fds[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
    ~SocketPair() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

TEST(ThreadMessageQueueTest, DescriptorWaitEndsForTheDescriptorAMessageOrTheTimeout) {
    SocketPair pair;
    // Nothing ready: the limit ends it.
    EXPECT_EQ(MsgWaitForDescriptor(pair.fds[0], 20), WAIT_TIMEOUT);

    // A message already queued ends it at once, even with data waiting too,
    // and GetMessageA then takes it without waiting.
    ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER + 5, 0, 0));
    EXPECT_EQ(MsgWaitForDescriptor(pair.fds[0], INFINITE), WAIT_OBJECT_0 + 1);
    MSG msg{};
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 5);

    // Readable: the descriptor.
    ASSERT_EQ(write(pair.fds[1], "x", 1), 1);
    EXPECT_EQ(MsgWaitForDescriptor(pair.fds[0], INFINITE), WAIT_OBJECT_0);
    char byte = 0;
    ASSERT_EQ(read(pair.fds[0], &byte, 1), 1);

    // The peer hung up: the descriptor as well (its reader sees the end).
    close(pair.fds[1]);
    pair.fds[1] = -1;
    EXPECT_EQ(MsgWaitForDescriptor(pair.fds[0], INFINITE), WAIT_OBJECT_0);

    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(MsgWaitForDescriptor(-1, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(ThreadMessageQueueTest, PostsFromAnotherThreadWakeADescriptorWaitEveryTime) {
    // A waiter that alternates between descriptor waits and GetMessageA
    // while another thread posts: every post must end a wait (none is lost
    // between the two kinds of wait), and a signal left over from an earlier
    // post must not end a later wait early.
    SocketPair pair;
    constexpr int kPosts = 2000;
    std::promise<DWORD> started;
    std::atomic<int> received{0};
    std::thread waiter([&] {
        started.set_value(GetCurrentThreadId());
        MSG msg{};
        while (received.load() < kPosts) {
            if (received.load() % 2 == 0) {
                const DWORD woken = MsgWaitForDescriptor(pair.fds[0], INFINITE);
                if (woken != WAIT_OBJECT_0 + 1) {
                    ADD_FAILURE() << "descriptor wait returned " << woken;
                    return;
                }
            }
            if (GetMessageA(&msg, nullptr, 0, 0) > 0) received.fetch_add(1);
        }
        // Nothing left to take: a wait with a limit ends by the limit.
        EXPECT_EQ(MsgWaitForDescriptor(pair.fds[0], 10), WAIT_TIMEOUT);
    });
    const DWORD waiterId = started.get_future().get();
    for (int i = 0; i < kPosts; ++i) {
        ASSERT_TRUE(PostThreadMessageA(waiterId, WM_USER + 7, 0, 0));
        if (i % 64 == 0) std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(received.load(), kPosts);
}
