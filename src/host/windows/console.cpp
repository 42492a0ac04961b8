// The OS layer's console and clock on Windows. A console gets UTF-16 text
// through WriteConsoleW; a redirected standard output gets the exact bytes.
#include <windows.h>

#include "host/os.h"

namespace host::os {

namespace {

HANDLE standard_output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

}  // namespace

ConsoleKind console_kind() {
    DWORD mode = 0;
    return GetConsoleMode(standard_output(), &mode) ? ConsoleKind::wide : ConsoleKind::bytes;
}

void console_bytes(const char* bytes, std::size_t size) {
    HANDLE output = standard_output();
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(output, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
        bytes += written;
        size -= written;
    }
}

void console_wide(const char16_t* text, std::size_t size) {
    HANDLE output = standard_output();
    while (size > 0) {
        DWORD written = 0;
        if (!WriteConsoleW(output, text, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
        text += written;
        size -= written;
    }
}

// Nothing is held back: every piece is written when it is complete.
void console_flush() {}

LocalTime local_time() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    return {now.wDay, now.wMonth, now.wHour, now.wMinute, now.wSecond};
}

}  // namespace host::os
