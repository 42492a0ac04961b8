// The OS layer's console and clock on POSIX.
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/os.h"

namespace host::os {

// Asked once, before anything is written.
ConsoleKind console_kind() {
    // Written a line at a time, a report to a reader that went away (ravlo |
    // head) would end the run at its next line; the write fails instead, and
    // is dropped as any failed console write.
    std::signal(SIGPIPE, SIG_IGN);
    ConsoleKind kind = ConsoleKind::bytes;
    if (isatty(STDOUT_FILENO) && std::setlocale(LC_CTYPE, "")) {
        if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) kind = ConsoleKind::utf8;
        std::setlocale(LC_CTYPE, "C");
    }
    return kind;
}

// Line-buffered also into a file or a pipe, so that the report of a run
// killed midway holds every line written before the kill.
void console_bytes(const char* bytes, std::size_t size) {
    std::fwrite(bytes, 1, size, stdout);
    if (std::memchr(bytes, '\n', size)) std::fflush(stdout);
}

// Never asked for: no POSIX terminal takes UTF-16.
void console_wide(const char16_t*, std::size_t) {}

void console_flush() { std::fflush(stdout); }

// Asked for every line of the log: the clock's second is converted once.
LocalTime local_time() {
    static bool converted_once = false;
    static std::time_t converted = 0;
    static LocalTime known{};
    std::time_t now = std::time(nullptr);
    if (!converted_once || now != converted) {
        std::tm parts{};
        localtime_r(&now, &parts);
        known = {parts.tm_mday, parts.tm_mon + 1, parts.tm_hour, parts.tm_min, parts.tm_sec};
        converted = now;
        converted_once = true;
    }
    return known;
}

void error_bytes(const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t written = write(STDERR_FILENO, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere to say it
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

// The C locale's words: the console's locale is set for LC_CTYPE alone.
void reason_text(Reason reason, char* text, std::size_t size) {
    int code = errno;
    switch (reason) {
        case Reason::last_call:
            break;
        case Reason::missing:
            code = ENOENT;
            break;
        case Reason::directory:
            code = EISDIR;
            break;
        case Reason::not_regular:
            std::snprintf(text, size, "Not a regular file");
            return;
    }
    if (code == 0) {
        std::snprintf(text, size, "Failed without a reason from the system");
        return;
    }
    std::snprintf(text, size, "%s", std::strerror(code));
}

bool current_directory(char* path, std::size_t size) { return getcwd(path, size) != nullptr; }

}  // namespace host::os
