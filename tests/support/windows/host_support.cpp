// Test support on Windows: scratch directories under the temporary path, runs
// of programs through CreateProcess with pipes, std::filesystem for the tree,
// and the read-only attribute where Linux has chattr +i. Names go through the
// ANSI code page both ways, as ravlo.exe and the narrow C library take them.
#include <windows.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "support/host_support.h"
#include "support/scratch.h"

namespace ravlo_test {

// Text-mode streams of the Windows C runtime write each "\n" as these two bytes.
const char* const host_line_end = "\r\n";

namespace {

namespace fs = std::filesystem;

// The first call only measures, the second converts into a buffer of that size. The byte count is
// passed explicitly, so no terminator is counted or written. Empty text returns early because the
// API treats a zero length as an error.
std::wstring wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
    return result;
}

// The reverse of wide, with the same measure-then-convert pair. A character the code page lacks is
// replaced by a substitute, so such a name does not survive the way back through wide.
std::string narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int length =
        WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr, nullptr);
    return result;
}

// The build names its programs by Unix paths; wine shows the Unix root as Z:.
std::string native(const std::string& path) { return !path.empty() && path[0] == '/' ? "Z:" + path : path; }

// A Unix path gains its drive before the conversion: "/tmp/x" becomes "Z:/tmp/x", while "C:/x" and
// relative paths pass unchanged.
fs::path fs_path(const std::string& path) { return fs::path(wide(native(path))); }

// Only the one bit is dropped, so hidden or system attributes stay. A path whose attributes cannot
// be read is left alone.
void clear_read_only(const fs::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
}

// Windows refuses to delete a read-only file, so one pass clears the attribute throughout the tree
// before the removal. Failures go into the error code instead of being thrown, as the caller is a
// destructor.
void remove_tree(const fs::path& root) {
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        clear_read_only(it->path());
    }
    fs::remove_all(root, error);
}

// Walks depth first and adds one line per entry, with children after their directory: a directory
// "a" holding a 5-byte "b.txt" gives "a/" and "a/b.txt 5". Names are joined with "/" whatever the
// separator of the host. The entries come in the order the system returns them.
void list_tree(const fs::path& root, const std::string& relative, std::vector<std::string>& lines) {
    std::error_code error;
    for (fs::directory_iterator it(relative.empty() ? root : root / wide(relative), error), end; !error && it != end;
         it.increment(error)) {
        std::string name = narrow(it->path().filename().native());
        std::string child = relative.empty() ? name : relative + "/" + name;
        // The status is that of the link itself, so a link to a directory is printed with its
        // target and never entered.
        fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            lines.push_back(child + " -> " + narrow(fs::read_symlink(it->path(), error).native()));
        } else if (fs::is_directory(status)) {
            lines.push_back(child + "/");
            list_tree(root, child, lines);
        } else if (fs::is_regular_file(status)) {
            lines.push_back(child + " " + std::to_string(fs::file_size(it->path(), error)));
        } else {
            lines.push_back(child + " (special)");
        }
    }
}

// One argument as the C runtime splits a command line again.
std::wstring quoted_argument(const std::wstring& word) {
    // An empty word must still be quoted, or it would vanish from the command line. A word without
    // blanks or quotes needs nothing, since backslashes are literal there.
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) return word;
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote, so their number is held back until the
        // next character is known. Before a quote they are doubled and one more escapes the quote
        // itself: a\"b becomes "a\\\"b". Before any other character they are written as they were.
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

// Blocks until ReadFile fails, which happens once every write handle of the pipe is closed. The
// parent must therefore have closed its own copy first.
std::string read_pipe(HANDLE pipe) {
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

// The environment words applied for one child, and put back after it started.
class EnvironmentChange {
public:
    // Changes the environment of this whole process, which the child then inherits. "NAME=value"
    // sets a variable, "NAME=" sets it empty, and a word without "=" removes it.
    explicit EnvironmentChange(const std::vector<std::string>& words) {
        for (const std::string& word : words) {
            std::size_t equals = word.find('=');
            std::string name = word.substr(0, equals);
            char old_value[32768];
            DWORD length = GetEnvironmentVariableA(name.c_str(), old_value, sizeof old_value);
            saved_.push_back({name, length > 0 && length < sizeof old_value, std::string(old_value, length)});
            SetEnvironmentVariableA(name.c_str(),
                                    equals == std::string::npos ? nullptr : word.substr(equals + 1).c_str());
        }
    }
    ~EnvironmentChange() {
        // Undone in reverse so that a name given twice ends at its first value: with A=0 before,
        // the words A=1 and A=2 save 0 and then 1, and the way back sets 1 and then 0.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            SetEnvironmentVariableA(it->name.c_str(), it->was_set ? it->value.c_str() : nullptr);
        }
    }

private:
    struct Saved {
        std::string name;
        bool was_set;
        std::string value;
    };
    std::vector<Saved> saved_;
};

}  // namespace

// A death test on Windows runs the test again in a new process: there the
// statement works in the scratch directory of its parent, which the parent
// removes, so that no directory is left behind.
constexpr const char* scratch_variable = "RAVLO_TEST_SCRATCH";

Scratch::Scratch() {
    char inherited[MAX_PATH * 4];
    DWORD length = GetEnvironmentVariableA(scratch_variable, inherited, sizeof inherited);
    // Zero means the variable is unset or empty, and a length of at least the buffer size means it
    // did not fit. The command line is checked too, because the variable alone is inherited by
    // every child started while it is set.
    if (length > 0 && length < sizeof inherited && wcsstr(GetCommandLineW(), L"--gtest_internal_run_death_test")) {
        root_ = inherited;
        owned_ = false;
        return;
    }
    fs::path base = fs::temp_directory_path();
    // The tick count plus the attempt gives a new name each time: after a clash on 5000 the next
    // try is 5001. create_directory returns false for an existing directory, so one that is
    // already there is never taken over.
    for (unsigned attempt = 0;; ++attempt) {
        std::wstring name =
            L"ravlo-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount() + attempt);
        std::error_code error;
        if (fs::create_directory(base / name, error)) {
            root_ = narrow((base / name).generic_wstring());
            // Placed in this process's environment so that a death test's new process inherits it.
            // A later Scratch overwrites it, so the child gets the newest directory.
            SetEnvironmentVariableA(scratch_variable, root_.c_str());
            return;
        }
        if (attempt > 1000) throw std::runtime_error("cannot make a scratch directory");
    }
}

Scratch::~Scratch() {
    if (owned_) remove_tree(fs_path(root_));
}

void Scratch::make_directory(const std::string& relative) const {
    std::error_code error;
    // Missing parents are made as well, and a failure is not reported.
    fs::create_directories(fs_path(path(relative)), error);
}

bool Scratch::exists(const std::string& relative) const {
    std::error_code error;
    // Looks at the entry itself, so a link whose target is gone still counts as existing.
    return fs::exists(fs::symlink_status(fs_path(path(relative)), error));
}

std::string Scratch::tree() const {
    std::vector<std::string> lines;
    list_tree(fs_path(root_), "", lines);
    return tree_of(lines);
}

// Names of one level only, unsorted, just as the system hands them out. A directory that cannot be
// opened gives an empty list.
std::vector<std::string> directory_order(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(fs_path(path), error), end; !error && it != end; it.increment(error)) {
        names.push_back(narrow(it->path().filename().native()));
    }
    return names;
}

bool running_as_root() { return false; }

// The programs the tests ask for (strace, chattr, crashmail, binkd) are Linux's.
bool have_program(const std::string&) { return false; }

bool have_terminal() { return false; }

bool case_sensitive_names() { return false; }

bool drive_letter_paths() { return true; }

bool make_fifo(const std::string&) { return false; }

// The reference parameters here and in permission_bits are not written, so their values mean
// nothing after the call.
bool set_creation_mask(unsigned, unsigned&) { return false; }
bool set_permission_bits(const std::string&, unsigned) { return false; }
bool permission_bits(const std::string&, unsigned&) { return false; }

bool make_symlink(const std::string&, const std::string&) { return false; }

bool make_hard_link(const std::string& target, const std::string& path) {
    // CreateHardLinkW takes the new name first and the existing file second, the reverse of this
    // function's parameters.
    return CreateHardLinkW(fs_path(path).c_str(), fs_path(target).c_str(), nullptr) != 0;
}

bool backslash_in_names() { return false; }

bool make_socket(const std::string&) { return false; }

// Makes an empty file with the system or the hidden attribute. CREATE_NEW makes the call fail when
// the name already exists.
bool make_unlisted_file(const std::string& path, bool system) {
    HANDLE file = CreateFileW(fs_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              system ? FILE_ATTRIBUTE_SYSTEM : FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// The system's environment block and the C runtime's own copy are both updated, since getenv reads
// the latter. _putenv_s takes an empty value as a removal, which is how a null value is passed on.
void set_environment(const std::string& name, const char* value) {
    SetEnvironmentVariableA(name.c_str(), value);
    _putenv_s(name.c_str(), value ? value : "");
}

// GetLocalTime follows the system's zone setting only.
bool local_time_follows_tz() { return false; }

// The temporary directory is named by TMP and TEMP.
bool scratch_follows_tmpdir() { return false; }

const char* skip_note() { return " (a Linux facility, not on Windows)"; }

// An ordinary directory stands in here: the size is stored but sets no limit, and the destructor
// leaves the directory in place.
SmallDisk::SmallDisk(const std::string& directory, const std::string& size) : directory_(directory), size_(size) {
    std::error_code error;
    fs::create_directory(fs_path(directory), error);
}

SmallDisk::~SmallDisk() {}

bool SmallDisk::set_read_only(bool) const { return false; }

bool SmallDisk::fill(std::size_t) const { return false; }

// The read-only attribute refuses writing and deleting a file, even to an
// administrator; it means nothing for a directory.
Immutable::Immutable(const std::string& path) : path_(path) {
    fs::path target = fs_path(path);
    DWORD attributes = GetFileAttributesW(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
    // Sharing only reads means that, while this handle is open, other attempts to open the file
    // for writing or to delete it fail, in addition to what the attribute refuses.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (held == INVALID_HANDLE_VALUE) return;
    held_ = held;
    set_ = SetFileAttributesW(target.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
}

// Each step is undone only if the constructor got that far, so a missing file or a directory is
// left untouched.
Immutable::~Immutable() {
    if (held_) CloseHandle(static_cast<HANDLE>(held_));
    if (set_) clear_read_only(fs_path(path_));
}

std::string this_program() {
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    if (length == 0) throw std::runtime_error("cannot name this program");
    return narrow(std::wstring(path, length));
}

RunResult run_program(const std::string& directory, const std::vector<std::string>& words,
                      const std::vector<std::string>& environment, Output output) {
    if (output == Output::terminal) throw std::runtime_error("no terminal to run on here");
    std::wstring command_line;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::wstring word = wide(i == 0 ? native(words[i]) : words[i]);
        if (i == 0) {
            for (wchar_t& c : word) c = c == L'/' ? L'\\' : c;
        }
        command_line += (i ? L" " : L"") + quoted_argument(word);
    }

    // Makes the pipe ends and the NUL handle inheritable, without which the child could not use
    // them as its standard handles.
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read, out_write, err_read, err_write;
    if (!CreatePipe(&out_read, &out_write, &inherited, 0) || !CreatePipe(&err_read, &err_write, &inherited, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    // The read ends belong to the parent alone, so inheritance is switched off for them again.
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = out_write;
    startup.hStdError = err_write;
    PROCESS_INFORMATION process{};
    std::wstring place = wide(native(directory));
    BOOL started;
    {
        // The block keeps the change as short as possible: the child receives its copy of the
        // environment during CreateProcessW, so the old values can return right after it. The
        // command line is passed through data() because CreateProcessW may write into that buffer.
        EnvironmentChange change(environment);
        started = CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, place.c_str(),
                                 &startup, &process);
    }
    // These must be closed before reading. While the parent holds a write end, the pipe never
    // reports its end and read_pipe would wait forever.
    CloseHandle(out_write);
    CloseHandle(err_write);
    CloseHandle(nothing);
    RunResult result;
    if (started) {
        // Standard error is small; read it after standard output has ended.
        result.output = read_pipe(out_read);
        result.errors = read_pipe(err_read);
        // Asking for the code before the process has ended would give STILL_ACTIVE instead of the
        // real one.
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // The code is unsigned, so a crash shows as a negative number: 0xC0000005 becomes
        // -1073741819.
        result.exit_code = static_cast<int>(code);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    } else {
        // The program could not be started; 127 is what a Unix shell gives for a command it cannot
        // find.
        result.exit_code = 127;
    }
    CloseHandle(out_read);
    CloseHandle(err_read);
    return result;
}

}  // namespace ravlo_test
