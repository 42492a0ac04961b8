// Busy flags and the undo record as a live node sees them: a node in
// session is left alone, runs at the same time move each piece of mail once,
// and a run killed at any instant is finished by the next one.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/driver_node.h"
#include "support/host_support.h"
#include "support/kill_node.h"
#include "support/packets.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

const std::string busy_line = "Bossnode 2:240/291 busy - point mail left for the next run\n";

// Every file below the root with its bytes, for comparing whole trees.
std::string snapshot(const Scratch& node, const std::string& skip = "") {
    std::string text = node.tree();
    for (const std::string& line : split_lines(text)) {
        std::size_t blank = line.rfind(' ');
        if (line.empty() || line.back() == '/' || line.find(" -> ") != std::string::npos ||
            blank == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, blank);
        if (name == skip) continue;
        text += "== " + name + "\n" + node.read(name) + "\n";
    }
    return text;
}

bool holds_file_of_ours(const std::string& tree) {
    return tree.find(".ravlo-undo") != std::string::npos || tree.find(".bsy") != std::string::npos;
}

}  // namespace

// A flag of the boss node, in either letter case, or a point's flag in the
// point directory: the point directory is left as a whole and the flag stays.
TEST(BusyFlags, BusyNodeIsLeftAlone) {
    const char* flags[] = {"out/00f00123.bsy", "out/00F00123.BSY", "out/00f00123.pnt/00000001.bsy",
                           "out/00f00123.pnt/00000002.BSY"};
    for (const char* flag : flags) {
        for (bool test_mode : {false, true}) {
            SCOPED_TRACE(std::string(flag) + (test_mode ? ", test mode" : ""));
            Scratch node;
            write_node(node, 2, 1);
            node.write(flag, "4711\n");
            const std::string before = snapshot(node);
            RunResult run = run_ravlo(node.root(), test_mode ? Words{"-t", "-lravlo.log"} : Words{"-lravlo.log"});
            expect_run(run,
                       banner() + (test_mode ? test_mode_notice() : "") + scanning_line() + busy_line + "\n" +
                           (test_mode ? test_summary(0, 0) : normal_summary(0, 0)),
                       0);
            if (test_mode) {
                EXPECT_FALSE(node.exists("ravlo.log"));
                EXPECT_EQ(snapshot(node), before);
            } else {
                EXPECT_EQ(mask_log_times(node.read("ravlo.log")), masked_begin_line() + log_entry('#', busy_line));
                std::remove(node.path("ravlo.log").c_str());
                EXPECT_EQ(snapshot(node), before);
            }
        }
    }
}

// Flags are per zone outbound directory: the same net/node busy in zone 3
// does not hold back its mail in zone 2.
TEST(BusyFlags, FlagInAnotherZoneDoesNotCount) {
    Scratch node;
    write_node(node, 1, 1);
    node.write("SQUISH.CFG", node_config + "Outbound other 3\n");
    node.write("other.003/00f00123.bsy", "4711\n");
    RunResult run = run_ravlo(node.root(), {});
    expect_run(run, banner() + scan_output(1, 1) + "Scanning outbound: other.003\n" + normal_summary(1, 1), 0);
    EXPECT_FALSE(node.exists(point_directory));
    EXPECT_EQ(node.read("other.003/00f00123.bsy"), "4711\n");
    EXPECT_FALSE(node.exists("out/00f00123.bsy"));
    EXPECT_FALSE(node.exists("out/.ravlo-undo"));
}

// Several runs started at the same instant, then one more: every message and
// every attach line reaches its boss file exactly once, and nothing of
// Ravlo's is left.
TEST(BusyFlags, RunsAtTheSameTimeMoveEachPieceOnce) {
    constexpr int nodes = 200;
    constexpr int runs = 4;
    Scratch node;
    node.write("SQUISH.CFG", node_config);
    for (int i = 1; i <= nodes; ++i) {
        char directory[32];
        std::snprintf(directory, sizeof directory, "out/00f0%04x.pnt", i);
        for (int point = 1; point <= 2; ++point) {
            node.write(std::string(directory) + "/0000000" + std::to_string(point) + ".cut",
                       packet({2, 240, i, 0}, {2, 240, i, point}, "", 1));
        }
        node.write(std::string(directory) + "/00000001.clo", "C:\\FILES\\N" + std::to_string(i) + ".ZIP\r\n");
    }

    // Each run waits for the same signal, so that all start together.
    std::atomic<bool> go{false};
    std::vector<RunResult> results(runs);
    std::vector<std::thread> threads;
    for (int r = 0; r < runs; ++r) {
        threads.emplace_back([&, r] {
            while (!go) std::this_thread::yield();
            results[r] = run_ravlo(node.root(), {});
        });
    }
    go = true;
    for (std::thread& thread : threads) thread.join();
    for (const RunResult& result : results) {
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(result.errors, "");
    }
    RunResult last = run_ravlo(node.root(), {});
    EXPECT_EQ(last.exit_code, 0);
    EXPECT_EQ(last.errors, "");

    const std::string tree = node.tree();
    EXPECT_EQ(tree.find(".pnt"), std::string::npos) << tree;
    EXPECT_FALSE(holds_file_of_ours(tree)) << tree;
    for (int i = 1; i <= nodes; ++i) {
        char boss[32];
        std::snprintf(boss, sizeof boss, "out/00f0%04x", i);
        EXPECT_EQ(packed_message_count(node.read(std::string(boss) + ".cut")), 2) << boss;
        EXPECT_EQ(node.read(std::string(boss) + ".clo"), "C:\\FILES\\N" + std::to_string(i) + ".ZIP\r\n") << boss;
    }
}

// Killed at every system call a run makes on the node's files, then run
// once more: the outbound is byte for byte what one uninterrupted run leaves.
// Until then, a torn boss packet is never without its node's flag.
TEST(BusyFlags, KilledRunIsFinishedByTheNext) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to kill a run at a chosen system call");
    Scratch clean;
    write_kill_node(clean.root());
    std::map<std::string, int> calls = node_calls(clean.root(), clean.path("calls.record"));
    ASSERT_GT(calls["write"], 0) << "strace recorded nothing";
    ASSERT_GT(calls["fdatasync"], 0);

    // What one uninterrupted run leaves.
    Scratch reference;
    write_kill_node(reference.root());
    ASSERT_EQ(run_ravlo(reference.root(), {}).exit_code, 0);
    // The two configurations differ only in the scratch path they name.
    const std::string reference_tree = snapshot(reference, "SQUISH.CFG");

    int kills = 0;
    for (const auto& [syscall, count] : calls) {
        for (int when = 1; when <= count; ++when) {
            SCOPED_TRACE(syscall + " #" + std::to_string(when));
            Scratch node;
            write_kill_node(node.root());
            RunResult killed = run_ravlo(node.root(), {}, signal_at(node.root(), syscall, when, "KILL"));
            if (killed.exit_code == 0) continue;  // the call came after the run's last change
            ++kills;
            for (const char* boss : {"out/00f00123", "out/00f00124"}) {
                const std::string bytes = node.read(std::string(boss) + ".cut");
                if (bytes != "<missing>" && !bytes.empty() && packed_message_count(bytes) < 0) {
                    EXPECT_TRUE(node.exists(std::string(boss) + ".bsy")) << "torn " << boss << ".cut without its flag";
                }
            }

            RunResult next = run_ravlo(node.root(), {});
            EXPECT_EQ(next.exit_code, 0) << next.output;
            EXPECT_EQ(next.errors, "");
            EXPECT_EQ(snapshot(node, "SQUISH.CFG"), reference_tree) << next.output;
            EXPECT_EQ(packed_message_count(node.read("out/00f00123.cut")), 3);
            EXPECT_EQ(packed_message_count(node.read("out/00f00124.cut")), 2);
        }
    }
    EXPECT_GT(kills, 50);
}

// A failed step whose undo fails too leaves the flag and the record: the next
// run finishes the undo, says so, and moves the mail once.
TEST(BusyFlags, FailedUndoIsFinishedByTheNextRun) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    Scratch node;
    const std::string boss_before = packet({2, 240, 1, 0}, {2, 240, 291, 0}, "BOSSPASS", 2);
    std::string point_bytes =
        packet({2, 240, 1, 0}, {2, 240, 291, 1}, "POINT", 1, std::string(3 * 128 * 1024, 'x') + "\r");
    node.write("SQUISH.CFG", "Address 2:240/1\nOutbound " + node.path("out") + "\n");
    node.write("out/00f00123.cut", boss_before);
    node.write("out/00f00123.pnt/00000001.cut", point_bytes);
    const std::string boss = node.path("out/00f00123.cut");
    // The copy goes through memory, so that its third write (at its offset) can fail.
    RunResult failed =
        run_ravlo(node.root(), {"-lravlo.log"},
                  {"strace", "-f", "-qq", "-o", "/dev/null", "-P", boss, "-e",
                   "trace=pwrite64,ftruncate,copy_file_range", "-e", "inject=copy_file_range:error=EXDEV", "-e",
                   "inject=pwrite64:error=ENOSPC:when=3", "-e", "inject=ftruncate:error=EIO"});
    ASSERT_EQ(failed.exit_code, 255);
    EXPECT_NE(failed.output.find("WRITE error - message to Bossnode - Bossnode file NOT restored !"),
              std::string::npos);
    EXPECT_TRUE(node.exists("out/00f00123.bsy"));
    EXPECT_TRUE(node.exists("out/.ravlo-undo"));
    EXPECT_NE(node.read("out/00f00123.cut"), boss_before);

    // Meanwhile the mailer keeps away from the node.
    const std::string scanning = "Scanning outbound: " + node.path("out") + "\n";
    RunResult next = run_ravlo(node.root(), {"-lravlo.log"});
    expect_run(next,
               banner() + scanning + "Interrupted run repaired for 2:240/291 - step undone\n" +
                   "Remapping message to 2:240/291.1 -> 2:240/291\n\n" + normal_summary(1, 0),
               0);
    EXPECT_EQ(node.read("out/00f00123.cut"), boss_before.substr(0, boss_before.size() - 2) + point_bytes.substr(58));
    EXPECT_EQ(packed_message_count(node.read("out/00f00123.cut")), 3);
    const std::string tree = node.tree();
    EXPECT_FALSE(holds_file_of_ours(tree)) << tree;
    EXPECT_FALSE(node.exists("out/00f00123.pnt"));
    const std::string log = mask_log_times(node.read("ravlo.log"));
    EXPECT_NE(log.find(log_entry('#', "Interrupted run repaired for 2:240/291 - step undone\n")), std::string::npos)
        << log;
}

// A record as a run killed before its first step leaves it, built here byte
// by byte: three 512-byte blocks, each its text, blanks up to 499 bytes and
// "sum " with the FNV-1a sum of those 499 bytes. A record of an earlier
// version must still be read, so its format is fixed here.
std::string sealed_block(const std::string& text) {
    std::string block = text + std::string(499 - text.size(), ' ');
    std::uint32_t sum = 2166136261u;
    for (unsigned char c : block) sum = (sum ^ c) * 16777619u;
    char line[16];
    std::snprintf(line, sizeof line, "sum %08x\n", static_cast<unsigned>(sum));
    return block + line;
}

TEST(BusyFlags, RecordOfAnEarlierRunIsRead) {
    Scratch node;
    write_node(node, 1, 1);
    const std::string dead_process = "2147483000";  // above any process id in use
    node.write("out/.ravlo-undo", sealed_block("Ravlo undo record\npid " + dead_process + "\n") +
                                      sealed_block("node 00F00123 00F00123.PNT\n") + sealed_block("step none\n"));
    node.write("out/00f00123.bsy", dead_process + "\n");
    RunResult run = run_ravlo(node.root(), {});
    const std::string repaired = "Interrupted run repaired for 2:240/291 - nothing to undo\n";
    expect_run(run,
               banner() + scanning_line() + repaired + message_line() + attach_line() + "\n" + normal_summary(1, 1), 0);
    EXPECT_EQ(node.tree(), tree_after_move(1, 1));
}

// A flag that another program left, with no record of Ravlo's beside it,
// is never taken for Ravlo's own: the node stays busy.
TEST(BusyFlags, ForeignStaleFlagStays) {
    Scratch node;
    write_node(node, 1, 0);
    node.write("out/00f00123.bsy", "");  // as a flag caught right after its creation
    RunResult run = run_ravlo(node.root(), {});
    expect_run(run, banner() + scanning_line() + busy_line + "\n" + normal_summary(0, 0), 0);
    EXPECT_TRUE(node.exists("out/00f00123.bsy"));
    EXPECT_TRUE(node.exists(point_directory + "/00000001.cut"));
}
