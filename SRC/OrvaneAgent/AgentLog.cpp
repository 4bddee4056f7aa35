/*
 * Keeps one process-wide log stream behind a mutex. Open replaces any stream already open and
 * Close drops it. The writers format first and then write the whole text under the lock, so
 * messages from concurrent threads never mix.
 */
#include "OrvaneAgent/AgentLog.h"

#include <cstdarg>
#include <mutex>
#include <string>

#include "win32/win32.h"

namespace AgentLog {
namespace {

std::mutex g_mutex;
TextStream* g_stream = nullptr;

}  // namespace

bool Open(const char* path, LogFileStart start, bool commit) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Any stream already open is closed first, so a failed reopen leaves the log closed.
    if (g_stream != nullptr) CloseTextStream(g_stream);
    g_stream = OpenLogTextStream(path, start, commit);
    return g_stream != nullptr;
}

void Close() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stream != nullptr) CloseTextStream(g_stream);
    g_stream = nullptr;
}

bool IsOpen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_stream != nullptr;
}

void Write(const char* format, ...) {
    if (!IsOpen()) return;   // a message that goes nowhere is not formatted
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    // The stream is checked again under the lock because Close may run between IsOpen and here.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stream != nullptr) WriteTextStream(g_stream, text.data(), text.size());
}

void WriteFlush(const char* format, ...) {
    if (!IsOpen()) return;
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stream != nullptr) {
        WriteTextStream(g_stream, text.data(), text.size());
        FlushTextStream(g_stream);
    }
}

void Flush() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_stream != nullptr) FlushTextStream(g_stream);
}

}  // namespace AgentLog
