// The OS layer's console and clock on Windows. A console gets UTF-16 text
// through WriteConsoleW; a redirected standard output gets the exact bytes.
#include <windows.h>

#include <cstdio>

#include "host/os.h"

namespace host::os {

namespace {

HANDLE standard_output() { return GetStdHandle(STD_OUTPUT_HANDLE); }

}  // namespace

// GetConsoleMode succeeds only on a console handle, so a file, a pipe or a missing standard output
// is reported as bytes.
ConsoleKind console_kind() {
    DWORD mode = 0;
    return GetConsoleMode(standard_output(), &mode) ? ConsoleKind::wide : ConsoleKind::bytes;
}

void console_bytes(const char* bytes, std::size_t size) {
    HANDLE output = standard_output();
    while (size > 0) {
        DWORD written = 0;
        // One call may take only part of the bytes, so the loop goes on from where it stopped. A
        // call that writes nothing ends it too, or it could spin forever; the rest is then dropped
        // and the caller is not told.
        if (!WriteFile(output, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
        bytes += written;
        size -= written;
    }
}

// Both `size` and `written` count UTF-16 units, not bytes.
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

void error_bytes(const char* bytes, std::size_t size) {
    HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(errors, bytes, static_cast<DWORD>(size), &written, nullptr) || written == 0) return;
        bytes += written;
        size -= written;
    }
}

namespace {

// The system's message for an error code, without its full stop and line end.
void system_message(DWORD code, char* text, std::size_t size) {
    // Inserts are ignored because no arguments are passed for a message's %1. The returned length
    // leaves out the terminator and is 0 on failure, which leads to the numbered text below.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                                  static_cast<DWORD>(size), nullptr);
    // "Access is denied.\r\n" goes from 19 characters to 16.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' ' ||
                          text[length - 1] == '.')) {
        --length;
    }
    if (length == 0) {
        std::snprintf(text, size, "Error %lu", static_cast<unsigned long>(code));
        return;
    }
    text[length] = '\0';
}

}  // namespace

void reason_text(Reason reason, char* text, std::size_t size) {
    // Read before anything else, as a later system call could overwrite the thread's last error.
    DWORD code = GetLastError();
    switch (reason) {
        case Reason::last_call:
            // Code 0 would otherwise give the system's text for success.
            if (code == 0) {
                std::snprintf(text, size, "Failed without a reason from the system");
                return;
            }
            break;
        case Reason::missing:
            code = ERROR_FILE_NOT_FOUND;
            break;
        case Reason::directory:
            std::snprintf(text, size, "Is a directory");
            return;
        case Reason::not_regular:
            std::snprintf(text, size, "Not a regular file");
            return;
    }
    system_message(code, text, size);
}

bool current_directory(char* path, std::size_t size) {
    wchar_t wide[4096];
    DWORD length = GetCurrentDirectoryW(4096, wide);
    // When the buffer is too small the call returns the size it needs, not a length, and `wide`
    // holds no usable path.
    if (length == 0 || length >= 4096) return false;
    // The -1 converts the terminator as well; a `path` too small for the whole gives 0, hence
    // false.
    return WideCharToMultiByte(CP_ACP, 0, wide, -1, path, static_cast<int>(size), nullptr, nullptr) > 0;
}

}  // namespace host::os
