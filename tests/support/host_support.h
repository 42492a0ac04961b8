// Test support for the platform layer: running a program with chosen
// environment words, on a pseudo-terminal or under strace, re-running this
// very test program in a child role, and reading strace's record.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"
#include "support/scratch.h"

namespace ravlo_test {

// A whole file read through the layer, or "<not opened>".
inline std::string read_whole(const std::string& path) {
    host::Stream* stream = host::open_stream(path.c_str(), host::OpenMode::read);
    if (!stream) return "<not opened>";
    std::string bytes;
    char buffer[256];
    while (std::size_t got = host::read_bytes(stream, buffer, sizeof buffer)) bytes.append(buffer, got);
    host::close_stream(stream);
    return bytes;
}

// How the child's standard output is connected.
enum class Output { pipe, terminal };

// This very test program.
std::string this_program();

// Runs `words` (a program and its arguments) in `directory`, with no standard
// input, the environment changed by `environment` ("NAME=value" sets,
// "NAME" unsets). On a terminal the line discipline is raw, so that the bytes
// read back are the bytes written.
RunResult run_program(const std::string& directory, const std::vector<std::string>& words,
                      const std::vector<std::string>& environment, Output output = Output::pipe);

// ---- This test program in a child role ---------------------------------------

constexpr const char* child_role_variable = "RAVLO_HOST_CHILD_ROLE";

// The role this process was started in, or "" in the ordinary run.
inline std::string child_role() {
    const char* role = std::getenv(child_role_variable);
    return role ? role : "";
}

// Runs the one test `test_name` of this program again, in `role`, behind
// `wrapper` (for example strace with fault injection). The child speaks
// through a file, since strace's and the test framework's words share
// standard output.
inline std::string run_child_role(const std::string& test_name, const std::string& role,
                                  const std::vector<std::string>& environment, const std::vector<std::string>& wrapper,
                                  const std::string& report_path) {
    std::vector<std::string> words = wrapper;
    words.push_back(this_program());
    words.push_back("--gtest_filter=" + test_name);
    std::vector<std::string> settings = environment;
    settings.push_back(std::string(child_role_variable) + "=" + role);
    settings.push_back("RAVLO_HOST_CHILD_REPORT=" + report_path);
    // LeakSanitizer cannot work under ptrace.
    settings.push_back("ASAN_OPTIONS=detect_leaks=0");
    RunResult run = run_program("/", words, settings);
    std::ifstream report(report_path, std::ios::binary);
    std::ostringstream bytes;
    bytes << report.rdbuf();
    return bytes.str() + (run.exit_code == 0 ? "" : "child exit " + std::to_string(run.exit_code) + "\n");
}

// In the child: appends a line to the report the parent reads.
inline void child_report(const std::string& line) {
    const char* path = std::getenv("RAVLO_HOST_CHILD_REPORT");
    if (!path) return;
    std::ofstream report(path, std::ios::binary | std::ios::app);
    report << line << "\n";
}

// ---- strace's record ------------------------------------------------------------

struct SyscallRecord {
    std::map<std::string, int> calls;            // system call name -> number of calls
    std::map<std::string, int> directory_reads;  // directory path -> getdents64 calls on it
    std::map<std::string, int> path_stats;       // path -> stat calls naming it
    // Each call's name and its line, in the record's order.
    std::vector<std::pair<std::string, std::string>> in_order;
};

// Reads a record written by `strace -f -o FILE` (lines "PID name(args) = result").
inline SyscallRecord read_syscall_record(const std::string& path) {
    SyscallRecord record;
    std::ifstream file(path);
    std::string line;
    std::map<std::string, std::string> open_paths;  // "pid fd" -> path (one process here)
    while (std::getline(file, line)) {
        // strace pads the process id to a fixed width.
        std::size_t start = line.find_first_not_of(' ', line.find(' '));
        if (start == std::string::npos) continue;
        std::size_t paren = line.find('(', start);
        if (paren == std::string::npos) continue;
        std::string name = line.substr(start, paren - start);
        if (name.empty() || name.find(' ') != std::string::npos) continue;
        ++record.calls[name];
        record.in_order.emplace_back(name, line);
        std::string arguments = line.substr(paren + 1);
        auto quoted = [&arguments]() {
            std::size_t start = arguments.find('"');
            std::size_t end = start == std::string::npos ? start : arguments.find('"', start + 1);
            return end == std::string::npos ? std::string() : arguments.substr(start + 1, end - start - 1);
        };
        std::size_t equals = line.rfind(" = ");
        std::string result = equals == std::string::npos ? "" : line.substr(equals + 3);
        if (name == "openat" && !result.empty() && result[0] != '-') {
            open_paths[result.substr(0, result.find(' '))] = quoted();
        } else if (name == "getdents64") {
            std::string descriptor = arguments.substr(0, arguments.find(','));
            ++record.directory_reads[open_paths[descriptor]];
        } else if (name == "newfstatat" || name == "statx" || name == "stat" || name == "lstat") {
            std::string named = quoted();
            if (!named.empty()) ++record.path_stats[named];
        }
    }
    return record;
}

}  // namespace ravlo_test
