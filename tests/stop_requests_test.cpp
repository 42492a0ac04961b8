// A stop asked for while a run works (Ctrl-C, a service stop, a hangup):
// the step in progress ends whole, the run stops before the next one with
// its message, lowers its flag and removes its record, and the next run
// moves the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/host_support.h"
#include "support/kill_node.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

const std::string stop_message = "Stopped on request - the next run goes on from here";

// The node's point files, each with the remap line that announces it.
const std::map<std::string, std::string> announced_by = {
    {"out/00f00123.pnt/00000001.cut", "Remapping message to 2:240/291.1 -> 2:240/291\n"},
    {"out/00f00123.pnt/00000002.cut", "Remapping message to 2:240/291.2 -> 2:240/291\n"},
    {"out/00f00123.pnt/00000001.clo", "Remapping file attach 2:240/291.1 \xC4\x10 2:240/291\n"},
    {"out/00f00124.pnt/00000001.cut", "Remapping message to 2:240/292.1 -> 2:240/292\n"},
    {"out/00f00124.pnt/00000001.clo", "Remapping file attach 2:240/292.1 \xC4\x10 2:240/292\n"},
};

struct StopPoint {
    std::string signal;
    std::string syscall;
    int when;
    std::size_t at;  // its place among the calls of a clean run
};

// Where a clean run first names each point file: its step has begun by then.
using FirstNamed = std::map<std::string, std::size_t>;

// The run asked to stop at one system call, then one more run: "" when both
// behave, else what went wrong.
std::string stop_at(const StopPoint& stop, const Tree& reference, const FirstNamed& first_named) {
    Scratch node;
    write_kill_node(node.root());
    RunResult stopped =
        run_ravlo(node.root(), {"-lravlo.log"}, signal_at(node.root(), stop.syscall, stop.when, stop.signal));
    const std::string stop_line = stop_message + "\a\n\n";
    if (stopped.exit_code != 255 || stopped.output.size() < stop_line.size() ||
        stopped.output.compare(stopped.output.size() - stop_line.size(), stop_line.size(), stop_line) != 0) {
        return "not stopped with the message, exit " + std::to_string(stopped.exit_code) + ":\n" + stopped.output;
    }
    const std::string log = mask_log_times(node.read("ravlo.log"));
    if (log.size() < stop_message.size() || log.substr(log.size() - stop_message.size()) != stop_message) {
        return "the log does not end with the message:\n" + log;
    }
    Tree left = tree_with_bytes(node.root());
    for (const auto& entry : left) {
        if (entry.first.find(".bsy") != std::string::npos || entry.first.find(".ravlo-undo") != std::string::npos) {
            return "left " + entry.first;
        }
    }
    // Held off: every step that began has ended, with its point file gone.
    for (const auto& [point_file, line] : announced_by) {
        bool began = stopped.output.find(line) != std::string::npos;
        if (began == (left.count(point_file) != 0)) {
            return point_file + (began ? " announced but not moved:\n" : " moved unannounced:\n") + stopped.output;
        }
    }
    // Between steps: of the steps that began after the signal in a clean run,
    // only the first may have begun here (its flag or record was being written).
    std::vector<std::pair<std::size_t, std::string>> later;
    for (const auto& [point_file, at] : first_named) {
        if (at > stop.at) later.emplace_back(at, point_file);
    }
    std::sort(later.begin(), later.end());
    for (std::size_t i = 1; i < later.size(); ++i) {
        if (stopped.output.find(announced_by.at(later[i].second)) != std::string::npos) {
            return later[i].second + " moved after the stop was asked for:\n" + stopped.output;
        }
    }
    RunResult next = run_ravlo(node.root(), {});
    Tree after = tree_with_bytes(node.root());
    after.erase("ravlo.log");
    after.erase("SQUISH.CFG");  // it names the scratch directory
    if (next.exit_code != 0) return "the next run failed:\n" + next.output;
    if (after != reference) return "the outbound differs in" + tree_differences(after, reference);
    return "";
}

}  // namespace

// SIGINT and SIGTERM at every system call a run makes on the node's files,
// at step boundaries and inside copies alike; SIGHUP inside a copy.
TEST(StopRequests, RunStopsBetweenStepsAndTheNextFinishes) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to send a signal at a chosen system call");
    // One clean run gives the calls to stop at and the outbound to end with.
    Scratch clean;
    write_kill_node(clean.root());
    const SyscallRecord calls = node_call_record(clean.root(), clean.path("calls.record"));
    ASSERT_GT(calls.calls.count("pwrite64"), 0u) << "strace recorded nothing";
    Tree reference = tree_with_bytes(clean.root());
    reference.erase("SQUISH.CFG");

    std::vector<StopPoint> stops;
    FirstNamed first_named;
    std::map<std::string, int> seen;
    bool hup_sent = false;
    std::string boss_descriptor;
    for (std::size_t at = 0; at < calls.in_order.size(); ++at) {
        const auto& [syscall, line] = calls.in_order[at];
        int when = ++seen[syscall];
        for (const char* signal : {"INT", "TERM"}) stops.push_back({signal, syscall, when, at});
        // The first write of a copy into a boss packet, by the descriptor its open gave.
        std::size_t result = line.rfind(" = ");
        if (syscall == "openat" && boss_descriptor.empty() && line.find("/out/00f00123.cut\"") != std::string::npos &&
            result != std::string::npos) {
            boss_descriptor = line.substr(result + 3, line.find(' ', result + 3) - result - 3);
        }
        if (syscall == "pwrite64" && !hup_sent && !boss_descriptor.empty() &&
            line.find("pwrite64(" + boss_descriptor + ",") != std::string::npos) {
            stops.push_back({"HUP", syscall, when, at});
            hup_sent = true;
        }
        std::string lower_line = line;
        for (char& c : lower_line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (const auto& entry : announced_by) {
            if (first_named.count(entry.first) == 0 && lower_line.find(entry.first) != std::string::npos) {
                first_named[entry.first] = at;
            }
        }
    }
    ASSERT_TRUE(hup_sent) << "no copy into a boss packet was recorded";
    ASSERT_EQ(first_named.size(), announced_by.size());
    const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::string> failures(stops.size());
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            for (std::size_t i = w; i < stops.size(); i += workers) {
                failures[i] = stop_at(stops[i], reference, first_named);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < stops.size(); ++i) {
        EXPECT_EQ(failures[i], "") << "SIG" << stops[i].signal << " at " << stops[i].syscall << " #" << stops[i].when;
    }
}

// Signals that stop nothing: one ignored when the run began, as nohup leaves
// SIGHUP, stays ignored, and SIGPIPE (the report's reader gone) is ignored
// always. Sent inside a copy, the run goes on to its end.
TEST(StopRequests, SignalsThatStopNothing) {
    RAVLO_REQUIRE(have_program("strace") && have_program("sh"), "strace and sh are needed to send a signal");
    const struct {
        const char* name;
        const char* shell;
        const char* signal;
    } cases[] = {
        {"SIGHUP under nohup", "trap '' HUP; exec \"$@\"", "HUP"},
        {"SIGPIPE", "exec \"$@\"", "PIPE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch node;
        write_kill_node(node.root());
        // At the first write of the copy into the boss packet it creates.
        Words wrapper = {"sh",
                         "-c",
                         c.shell,
                         "sh",
                         "strace",
                         "-f",
                         "-qq",
                         "-o",
                         "/dev/null",
                         "-P",
                         node.path("out/00f00123.cut"),
                         "-e",
                         "trace=pwrite64",
                         "-e",
                         std::string("inject=pwrite64:signal=") + c.signal + ":when=1"};
        RunResult run = run_ravlo(node.root(), {}, wrapper);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find("3 message(s) successfully remapped"), std::string::npos) << run.output;
    }
}
