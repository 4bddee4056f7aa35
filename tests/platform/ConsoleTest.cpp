// A standard device is a console exactly when it is a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "win32/win32.h"

namespace {

// Puts `descriptor` on standard error for the test's duration.
class StandardErrorAs {
public:
    // The current standard error is saved as a duplicate, then descriptor 2 is pointed at the
    // given one. The destructor restores descriptor 2 from that duplicate and closes it.
    explicit StandardErrorAs(int descriptor) : saved_(dup(STDERR_FILENO)) { dup2(descriptor, STDERR_FILENO); }
    ~StandardErrorAs() {
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }
    StandardErrorAs(const StandardErrorAs&) = delete;
    StandardErrorAs& operator=(const StandardErrorAs&) = delete;

private:
    int saved_;
};

TEST(ConsoleTest, ATerminalIsAConsoleAndAPipeIsNot) {
    // A pseudo-terminal pair gives a real terminal without taking a controlling terminal
    // (O_NOCTTY). The secondary can be opened only after grantpt and unlockpt.
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const int secondary = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(secondary, 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);

    // The handle is fetched once, before any redirection. Each GetConsoleMode call judges whatever
    // descriptor 2 refers to at that moment.
    const HANDLE standardError = GetStdHandle(STD_ERROR_HANDLE);
    ASSERT_NE(standardError, INVALID_HANDLE_VALUE);
    DWORD mode = 0;
    {
        StandardErrorAs onTerminal(secondary);
        EXPECT_EQ(GetConsoleMode(standardError, &mode), TRUE);
        EXPECT_EQ(mode, ENABLE_PROCESSED_OUTPUT);
        // A null mode pointer fails even on a terminal.
        EXPECT_EQ(GetConsoleMode(standardError, nullptr), FALSE);
    }
    {
        StandardErrorAs onPipe(pipeEnds[1]);
        EXPECT_EQ(GetConsoleMode(standardError, &mode), FALSE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // 7 is not one of the standard handle identifiers.
    EXPECT_EQ(GetStdHandle(7), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetConsoleMode(nullptr, &mode), FALSE);
    EXPECT_EQ(GetConsoleMode(INVALID_HANDLE_VALUE, &mode), FALSE);
    for (const int descriptor : {terminal, secondary, pipeEnds[0], pipeEnds[1]}) close(descriptor);
}

}  // namespace
