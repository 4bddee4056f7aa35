// The quit message from outside: Ctrl+C, Ctrl+Break and the console's close.
#include <atomic>

#include "win32/win32.h"

namespace {

std::atomic<DWORD> quitThread{0};

BOOL WINAPI OnConsoleControl(DWORD event) {
    const DWORD thread = quitThread.load();
    if (thread == 0) return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        ::PostThreadMessageA(thread, WM_QUIT, 0, 0);
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        // The system ends the process when this handler returns: give the
        // thread the time to leave its loop and write its last log line.
        HANDLE handle = ::OpenThread(SYNCHRONIZE, FALSE, thread);
        ::PostThreadMessageA(thread, WM_QUIT, 0, 0);
        if (handle != nullptr) {
            ::WaitForSingleObject(handle, 5000);
            ::CloseHandle(handle);
        }
        return TRUE;
    }
    default:
        return FALSE;
    }
}

}  // namespace

void PostQuitOnTerminationSignals(DWORD threadId) {
    // Make sure the thread has its message queue before anyone posts to it.
    MSG msg;
    if (threadId == ::GetCurrentThreadId()) ::PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (quitThread.exchange(threadId) == 0) ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}
