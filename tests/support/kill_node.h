// Test support: the small node that tests cut short at each system call of a
// run (a kill, a signal, a power loss), and the paths whose calls they count.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/host_support.h"
#include "support/packets.h"
#include "support/scratch.h"

namespace ravlo_test {

// The node's configuration. It names the outbound by its absolute path
// `outbound`, as strace's -P names the node's files: a call that names a
// file by a relative path would go untraced.
inline std::string kill_node_config(const std::string& outbound) {
    return "Address 2:240/1\nOutbound " + outbound + "\nPassword 2:240/291 SECRET\n";
}

// Both kinds of step: a boss packet to create and one to append to, a boss
// flow file to create and one with a 0x1A tail. Written below `root`, with
// its configuration, whose outbound is `root`/out.
inline void write_kill_node(const std::string& root) {
    const std::map<std::string, std::string> files = {
        {"SQUISH.CFG", kill_node_config(root + "/out")},
        {"out/00f00123.pnt/00000001.cut", packet({2, 240, 1, 0}, {2, 240, 291, 1}, "POINT", 2)},
        {"out/00f00123.pnt/00000002.cut", packet({2, 240, 1, 0}, {2, 240, 291, 2}, "POINT", 1)},
        {"out/00f00123.pnt/00000001.clo", "C:\\FILES\\ONE.ZIP\r\n^C:\\FILES\\TWO.ZIP\r\n"},
        {"out/00f00124.pnt/00000001.cut", packet({2, 240, 1, 0}, {2, 240, 292, 1}, "POINT", 1)},
        {"out/00f00124.pnt/00000001.clo", "C:\\FILES\\THREE.ZIP\r\n"},
        {"out/00f00124.cut", packet({2, 240, 1, 0}, {2, 240, 292, 0}, "OTHER", 1)},
        {"out/00f00124.clo", std::string("C:\\OLD.ZIP\r\n\x1A", 13)},
    };
    for (const auto& [name, bytes] : files) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + name).parent_path());
        std::ofstream(root + "/" + name, std::ios::binary) << bytes;
    }
}

// The paths whose system calls a test may hit, as strace's -P words: every
// file of the node, and the files a run makes there: the flags and the
// temporary names they and the record are written under.
inline std::vector<std::string> traced_paths(const std::string& root) {
    std::vector<std::string> words;
    for (const char* path : {"out",
                             "out/.ravlo-undo",
                             "out/00f00123.pnt",
                             "out/00f00124.pnt",
                             "out/00f00123.cut",
                             "out/00f00123.clo",
                             "out/00f00123.bsy",
                             "out/00f00124.cut",
                             "out/00f00124.clo",
                             "out/00f00124.bsy",
                             "out/00f00123.pnt/00000001.cut",
                             "out/00f00123.pnt/00000002.cut",
                             "out/00f00123.pnt/00000001.clo",
                             "out/00f00124.pnt/00000001.cut",
                             "out/00f00124.pnt/00000001.clo",
                             "out/00f00123.pnt/00000001.bsy",
                             "out/00f00123.pnt/00000002.bsy",
                             "out/00f00124.pnt/00000001.bsy",
                             "out/..ravlo-undo.new",
                             "out/.00f00123.bsy.new",
                             "out/.00f00124.bsy.new",
                             "out/00f00123.pnt/.00000001.bsy.new",
                             "out/00f00123.pnt/.00000002.bsy.new",
                             "out/00f00124.pnt/.00000001.bsy.new"}) {
        words.push_back("-P");
        words.push_back(root + "/" + path);
    }
    return words;
}

// The strace words that send `signal` (KILL, INT, ...) to a run in `root` at
// the `when`th `syscall` it makes on the node's files.
inline std::vector<std::string> signal_at(const std::string& root, const std::string& syscall, int when,
                                          const std::string& signal) {
    std::vector<std::string> wrapper = {"strace",
                                        "-f",
                                        "-qq",
                                        "-o",
                                        "/dev/null",
                                        "-e",
                                        "inject=" + syscall + ":signal=" + signal + ":when=" + std::to_string(when)};
    for (const std::string& word : traced_paths(root)) wrapper.push_back(word);
    return wrapper;
}

// The system calls a clean run in `root` makes on the node's files.
inline SyscallRecord node_call_record(const std::string& root, const std::string& record,
                                      const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", record};
    for (const std::string& word : traced_paths(root)) wrapper.push_back(word);
    RunResult run = run_ravlo(root, arguments, wrapper);
    if (run.exit_code != 0) return {};
    SyscallRecord calls = read_syscall_record(record);
    std::remove(record.c_str());
    return calls;
}

// How often a clean run in `root` makes each system call on the node's files.
inline std::map<std::string, int> node_calls(const std::string& root, const std::string& record,
                                             const std::vector<std::string>& arguments = {}) {
    return node_call_record(root, record, arguments).calls;
}

// Every entry below `root` with the bytes of each file ("/" for a
// directory), for comparing whole trees.
using Tree = std::map<std::string, std::string>;

inline Tree tree_with_bytes(const std::string& root) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        std::string name = entry.path().generic_string().substr(root.size() + 1);
        if (name.rfind("lost+found", 0) == 0) continue;
        std::string bytes = "/";
        if (!entry.is_directory()) {
            bytes.clear();
            // Closed on exec ("e"), so that a program another thread starts
            // does not hold the file open.
            if (std::FILE* file = std::fopen(entry.path().string().c_str(), "rbe")) {
                char buffer[4096];
                while (std::size_t got = std::fread(buffer, 1, sizeof buffer, file)) bytes.append(buffer, got);
                std::fclose(file);
            }
        }
        tree[name] = bytes;
    }
    return tree;
}

// The names whose entries differ, each boss packet with the messages it holds.
inline std::string tree_differences(const Tree& tree, const Tree& reference) {
    std::string text;
    auto note = [&](const std::string& name) {
        auto found = tree.find(name);
        text += " " + name;
        if (found == tree.end()) {
            text += " (missing)";
        } else if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cut") == 0) {
            text += " (" + std::to_string(packed_message_count(found->second)) + " messages)";
        }
    };
    for (const auto& [name, bytes] : tree) {
        auto expected = reference.find(name);
        if (expected == reference.end() || expected->second != bytes) note(name);
    }
    for (const auto& entry : reference) {
        if (tree.count(entry.first) == 0) note(entry.first);
    }
    return text;
}

}  // namespace ravlo_test
