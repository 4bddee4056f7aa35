#include "OrvaneAgent/OrvaneAgentApp.h"

#include <cstdio>
#include <new>
#include <string>

#include "OrvaneAgent/AgentLog.h"
#include "OrvaneAgent/OrvaneAgent.h"
#include "framework/MessageQueueLibrary.h"
#include "win32/win32.h"

namespace {

bool g_serviceProcessRegistered = false;

// A node that was created but not connected is kept here rather than
// destroyed: the process ends right away and its log keeps what was written.
OrvaneAgent* g_unconnectedNode = nullptr;

using RegisterServiceProcessFn = DWORD (*)(DWORD processId, DWORD type);

// One line on why CreateSvcNode gave no node: the library could not be
// bound (which file, and what it lacks), or the library refused the name
// where its endpoints are.
std::string WhyTheNodeWasNotCreated(const char* nodeName) {
    if (GetMessageQueueBinding().library == nullptr) {
        HMODULE library = LoadLibraryA(kMessageQueueLibraryName);
        if (library == nullptr) {
            return std::string("cannot load ") + kMessageQueueLibraryName + ": " + GetLastErrorText();
        }
        char path[4096] = {};
        GetModuleFileNameA(library, path, sizeof path);
        std::string why = std::string("the message-queue library ") + path + " could not be bound";
        for (const char* entry : {"InitApplication", "TermApplication", "AllocateMessage", "FreeMessage",
                                  "EnqueueMessage", "SvcNodeExists", "CreateSvcNode", "DeleteSvcNode"}) {
            if (GetProcAddress(library, entry) == nullptr) {
                why = std::string("the message-queue library ") + path + " lacks the entry " + entry;
                break;
            }
        }
        FreeLibrary(library);
        return why;
    }
    // The library tells no reason; where its endpoints are does.
    return std::string("the message-queue library refused node \"") + nodeName + "\" in " +
           MessageQueueDirectory() + ": " + WhyMessageQueueRefusedNode(nodeName);
}

}  // namespace

// The one application object.
OrvaneAgentApp theApp;

void RegisterAsServiceProcess() {
    if (g_serviceProcessRegistered) return;
    if (HMODULE kernel = GetModuleHandleA("KERNEL32.DLL")) {
        if (FARPROC entry = GetProcAddress(kernel, "RegisterServiceProcess")) {
            reinterpret_cast<RegisterServiceProcessFn>(reinterpret_cast<void (*)()>(entry))(0, 1);
        }
    }
    g_serviceProcessRegistered = true;
}

bool OrvaneAgentApp::InitInstance() {
    RegisterAsServiceProcess();
    // The first open of the System log names its source on standard error:
    // open it once now, so that the line comes at start, not at the first
    // request.
    if (HANDLE systemLog = OpenEventLogW(nullptr, u"System")) CloseEventLog(systemLog);
    auto* node = new (std::nothrow) OrvaneAgent("OrvaneAgent");
    if (node == nullptr || !node->IsConnected()) {
        g_unconnectedNode = node;
        const std::string why = node == nullptr ? std::string("not enough memory for the node")
                                                : WhyTheNodeWasNotCreated("OrvaneAgent");
        std::fprintf(stderr, "OrvaneAgent: Base Service Node Not Created: %s\n", why.c_str());
        SetExitCode(1);
        return false;
    }
    node->Run();
    AgentLog::WriteFlush("Finished processing commands\n");
    delete node;
    return false;
}
