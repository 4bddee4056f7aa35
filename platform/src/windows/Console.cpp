// The quit message from outside: Ctrl+C, Ctrl+Break and the console's close,
// and the service control manager's stop and shutdown controls when it
// started the process.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "win32/win32.h"

namespace {

std::atomic<DWORD> quitThread{0};

void PostQuit() {
    if (const DWORD thread = quitThread.load(); thread != 0) ::PostThreadMessageA(thread, WM_QUIT, 0, 0);
}

// The system ends the process when a handler of the close, log-off and
// shutdown notices returns: give the thread the time to leave its loop and
// write its last log line.
void PostQuitAndWait(DWORD patienceMs) {
    const DWORD thread = quitThread.load();
    HANDLE handle = ::OpenThread(SYNCHRONIZE, FALSE, thread);
    PostQuit();
    if (handle != nullptr) {
        ::WaitForSingleObject(handle, patienceMs);
        ::CloseHandle(handle);
    }
}

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (quitThread.load() == 0) return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        PostQuit();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        PostQuitAndWait(5000);
        return TRUE;
    default:
        return FALSE;
    }
}

// The service side. The process is an ordinary console program; when the
// service control manager started it, a thread of its own connects to the
// manager (the main thread keeps running the program), reports it running,
// turns stop and shutdown into the quit message and reports it stopped when
// the process exits.
SERVICE_STATUS_HANDLE serviceStatus = nullptr;
HANDLE serviceEnded = nullptr;      // set at process exit
HANDLE serviceReported = nullptr;   // set once SERVICE_STOPPED is reported

void Report(DWORD state, DWORD accepted) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWaitHint = state == SERVICE_STOP_PENDING ? 30000 : 0;
    ::SetServiceStatus(serviceStatus, &status);
}

DWORD WINAPI OnServiceControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        Report(SERVICE_STOP_PENDING, 0);
        PostQuit();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void ReportStoppedAtExit() {
    ::SetEvent(serviceEnded);
    ::WaitForSingleObject(serviceReported, 5000);
}

void WINAPI ServiceMain(DWORD, char**) {
    serviceStatus = ::RegisterServiceCtrlHandlerExA("", OnServiceControl, nullptr);
    if (serviceStatus == nullptr) return;
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    std::atexit(ReportStoppedAtExit);
    ::WaitForSingleObject(serviceEnded, INFINITE);
    Report(SERVICE_STOPPED, 0);
    ::SetEvent(serviceReported);
}

void ConnectToServiceManager() {
    serviceEnded = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    serviceReported = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (serviceEnded == nullptr || serviceReported == nullptr) return;
    std::thread([] {
        char name[] = "";
        const SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
        // Fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) when the
        // process was not started as a service; returns once it is stopped.
        ::StartServiceCtrlDispatcherA(table);
    }).detach();
}

}  // namespace

void PostQuitOnTerminationSignals(DWORD threadId) {
    // Make sure the thread has its message queue before anyone posts to it.
    MSG msg;
    if (threadId == ::GetCurrentThreadId()) ::PeekMessageA(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (quitThread.exchange(threadId) == 0) {
        ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
        ConnectToServiceManager();
    }
}

void UseBinaryStandardOutput() {
    std::fflush(stdout);
    ::_setmode(::_fileno(stdout), _O_BINARY);
}
