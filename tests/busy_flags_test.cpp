// Busy flags and the undo record as a live node sees them: a node in
// session is left alone, runs at the same time move each piece of mail once,
// and a run killed at any instant is finished by the next one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "support/driver_node.h"
#include "support/host_support.h"
#include "support/kill_node.h"
#include "support/packets.h"
#include "support/scratch.h"
#include "support/seam.h"

using namespace ravlo_test;

// A record block as Ravlo seals it (defined below, with the format).
std::string sealed_block(const std::string& text);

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

// A flag of the boss node, in either letter case: the point directory is
// left as a whole and the flag stays.
TEST(BusyFlags, BusyNodeIsLeftAlone) {
    const char* flags[] = {"out/00f00123.bsy", "out/00F00123.BSY"};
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

// A point's own flag, as the tracker or a mailer in a point session holds
// it: that point's files wait, with a note each, and the node's other points
// move. The flag stays, and so does the point directory.
TEST(BusyFlags, BusyPointIsLeftAlone) {
    for (const char* flag : {"00000001.bsy", "00000001.BSY"}) {
        for (bool test_mode : {false, true}) {
            SCOPED_TRACE(std::string(flag) + (test_mode ? ", test mode" : ""));
            Scratch node;
            node.write("SQUISH.CFG", node_config);
            const std::string held_packet = packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 1);
            const std::string moved_packet = packet({2, 240, 291, 2}, {2, 240, 291, 0}, "", 2);
            node.write(point_directory + "/00000001.cut", held_packet);
            node.write(point_directory + "/00000001.clo", flow_line(1));
            node.write(point_directory + "/00000002.cut", moved_packet);
            node.write(point_directory + "/" + flag, "4711\n");
            const std::vector<std::string> order = directory_order(node.path(point_directory));
            RunResult run = run_ravlo(node.root(), test_mode ? Words{"-t", "-lravlo.log"} : Words{"-lravlo.log"});
            const std::string held_cut = "Point 2:240/291.1 busy - 00000001.CUT left for the next run\n";
            const std::string held_clo = "Point 2:240/291.1 busy - 00000001.CLO left for the next run\n";
            const std::string moved = remap_line(Mail::packet, {2, 240, 291, 2});
            // The packets in the order the search delivers them.
            std::string lines;
            for (const std::string& name : order) {
                if (name == "00000001.cut") lines += held_cut;
                if (name == "00000002.cut") lines += moved;
            }
            lines += held_clo;
            expect_run(run,
                       banner() + (test_mode ? test_mode_notice() : "") + scanning_line() + lines + "\n" +
                           (test_mode ? test_summary(1, 0) : normal_summary(1, 0)),
                       0);
            EXPECT_EQ(node.read(point_directory + "/" + flag), "4711\n");
            EXPECT_EQ(node.read(point_directory + "/00000001.cut"), held_packet);
            EXPECT_EQ(node.read(point_directory + "/00000001.clo"), flow_line(1));
            if (test_mode) continue;
            EXPECT_EQ(node.read("out/00f00123.cut"), moved_packet);
            EXPECT_FALSE(node.exists(point_directory + "/00000002.cut"));
            EXPECT_FALSE(node.exists("out/00f00123.bsy"));
            EXPECT_FALSE(node.exists("out/.ravlo-undo"));
            std::string log;
            for (const std::string& line : split_lines(lines)) log += log_entry('#', line + "\n");
            EXPECT_EQ(mask_log_times(node.read("ravlo.log")),
                      masked_begin_line() + log + log_entry('+', "End.  messages=1, file attachs=0\n"));
        }
    }
}

// A point directory that stays (another program holds point 1) is synced
// after Ravlo lowers its last point flag there, before the node's flag goes:
// a point flag back after a power loss, once no record names it, would
// hold its point for good.
TEST(BusyFlags, LoweredPointFlagIsDurableBeforeTheNodeFlagGoes) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to see the order of the calls");
    Scratch node;
    node.write("SQUISH.CFG", node_config);
    node.write(point_directory + "/00000001.cut", packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 1));
    node.write(point_directory + "/00000002.cut", packet({2, 240, 291, 2}, {2, 240, 291, 0}, "", 1));
    node.write(point_directory + "/00000001.bsy", "4711\n");
    const std::string record = node.path("calls.record");
    RunResult run =
        run_ravlo(node.root(), {}, {"strace", "-f", "-qq", "-y", "-o", record, "-e", "trace=unlink,unlinkat,fsync"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(node.exists(point_directory + "/00000001.cut"));
    const SyscallRecord calls = read_syscall_record(record);
    const std::string directory_synced = "fsync(";
    const std::string directory_name = "00f00123.pnt>)";
    std::size_t flag_lowered = calls.in_order.size();
    std::size_t node_flag_lowered = calls.in_order.size();
    for (std::size_t at = 0; at < calls.in_order.size(); ++at) {
        const std::string& line = calls.in_order[at].second;
        if (line.find("00000002.bsy\"") != std::string::npos) flag_lowered = at;
        if (line.find("00f00123.bsy\"") != std::string::npos && line.find("unlink") != std::string::npos) {
            node_flag_lowered = at;
        }
    }
    ASSERT_LT(flag_lowered, node_flag_lowered) << "the point flag was not lowered before the node's";
    bool synced = false;
    for (std::size_t at = flag_lowered + 1; at < node_flag_lowered; ++at) {
        const std::string& line = calls.in_order[at].second;
        synced = synced ||
                 (line.find(directory_synced) != std::string::npos && line.find(directory_name) != std::string::npos);
    }
    EXPECT_TRUE(synced) << "no sync of the point directory between its flag's removal and the node flag's";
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
    // The third write of the copy (at its offset) fails.
    RunResult failed =
        run_ravlo(node.root(), {"-lravlo.log"},
                  {"strace", "-f", "-qq", "-o", "/dev/null", "-P", boss, "-e", "trace=pwrite64,ftruncate", "-e",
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

// ---- Beside the tracker and the mailer ----------------------------------------
//
// Each row lets another program act at one instant of a run, or between two
// runs, as the tracker (hpt) and the mailer (binkd) do on a live node, then
// runs Ravlo until the outbound is quiet. Every netmail must then be in
// exactly one packet that reads to its end (the boss packet, or one that a
// session sent), every attach line once in the boss flow file, and nothing
// of Ravlo's left.

namespace {

const std::string live_boss = "out/00f00123.cut";
const std::string live_point = "out/00f00123.pnt/00000001.cut";
const std::string live_flow = "out/00f00123.pnt/00000001.clo";
const std::string live_line = "C:\\FILES\\ONE.ZIP\r\n";
const Address live_from = {2, 240, 1, 0};
const Address live_to = {2, 240, 291, 1};

// The tracker, as hpt writes a point's packet: under the point's own flag,
// made exclusively, appended to the packet (or a new one), the flag removed.
// A flag it finds makes it leave the mail for its next run.
const std::string tracker =
    "f=out/00f00123.pnt/00000001.cut; flag=out/00f00123.pnt/00000001.bsy; mkdir -p out/00f00123.pnt\n"
    "if ! (set -C; echo 777 > \"$flag\") 2>/dev/null; then echo busy >> tracker.log; exit 0; fi\n"
    "if [ -e \"$f\" ]; then truncate -s $(($(stat -c %s \"$f\") - 2)) \"$f\"; cat more.bin >> \"$f\";\n"
    "else cat header.bin more.bin > \"$f\"; fi\n"
    "rm -f \"$flag\"; echo done >> tracker.log\n";

// A point session, as binkd serves it: under the point's flag, the point's
// packet sent (kept in sent/ as the point received it) and deleted.
const std::string point_session =
    "f=out/00f00123.pnt/00000001.cut; flag=out/00f00123.pnt/00000001.bsy\n"
    "if ! (set -C; echo 888 > \"$flag\") 2>/dev/null; then echo busy >> session.log; exit 0; fi\n"
    "if [ -e \"$f\" ]; then mkdir -p sent; cp \"$f\" sent/point.pkt; rm \"$f\"; fi\n"
    "rm -f \"$flag\"; echo done >> session.log\n";

// The mailer's age rule (kill-old-bsy 12h) meeting a flag that looks old,
// then a session with the boss node: the boss packet sent and deleted.
const std::string aged_boss_session =
    "touch -d '13 hours ago' out/00f00123.bsy\n"
    "find out -maxdepth 1 -name '*.bsy' -mmin +720 -delete\n"
    "if (set -C; echo 999 > out/00f00123.bsy) 2>/dev/null; then mkdir -p sent;\n"
    "  if [ -e out/00f00123.cut ]; then cp out/00f00123.cut sent/boss.pkt; rm out/00f00123.cut; fi\n"
    "  rm -f out/00f00123.bsy; fi\n";

std::vector<std::string> base_subjects() { return {"Boss 1", "Boss 2", "Point 1", "Point 2", "Point 3"}; }

// A boss packet to append to, a point packet large enough to be cut in its
// copy, a point flow file; more.bin and header.bin for the tracker.
void write_live_node(const Scratch& node) {
    node.write("SQUISH.CFG", "Address 2:240/1\nOutbound out\n");
    const std::string end(2, '\0');
    node.write(live_boss, packet_header(live_from, {2, 240, 291, 0}, "") +
                              packed_message(live_from, live_to, "Boss 1", "B\r") +
                              packed_message(live_from, live_to, "Boss 2", "B\r") + end);
    std::string point = packet_header(live_from, live_to, "");
    for (int i = 1; i <= 3; ++i) {
        point += packed_message(live_from, live_to, "Point " + std::to_string(i), std::string(150 * 1024, 'p') + "\r");
    }
    node.write(live_point, point + end);
    node.write(live_flow, live_line);
    node.write("more.bin", packed_message(live_from, live_to, "Tracker 1", "T\r") + end);
    node.write("header.bin", packet_header(live_from, live_to, ""));
}

RunResult shell(const Scratch& node, const std::string& command) {
    return run_program(node.root(), {"/bin/sh", "-c", command}, {});
}

// Killed in the middle of appending the point packet to the boss packet:
// the third write of the copy, 128 KiB each.
void kill_mid_append(const Scratch& node) {
    RunResult killed = run_ravlo(node.root(), {},
                                 {"strace", "-f", "-qq", "-o", "/dev/null", "-P", node.path(live_boss), "-e",
                                  "trace=pwrite64", "-e", "inject=pwrite64:signal=KILL:when=3"});
    ASSERT_NE(killed.exit_code, 0);
    ASSERT_EQ(packed_message_count(node.read(live_boss)), -1) << "the boss packet should be torn";
    ASSERT_TRUE(node.exists("out/.ravlo-undo"));
    ASSERT_TRUE(node.exists("out/00f00123.bsy"));
    ASSERT_TRUE(node.exists("out/00f00123.pnt/00000001.bsy"));
}

// Flips a bit of a record block, as a torn or rotten sector would.
void damage_record(const Scratch& node, int block) {
    std::string record = node.read("out/.ravlo-undo");
    record[static_cast<std::size_t>(block) * 512 + 40] ^= 0x01;
    node.write("out/.ravlo-undo", record);
}

std::string read_tail(const Scratch& node, const std::string& name) {
    std::string text = node.read(name);
    return text == "<missing>" ? "" : text;
}

// Runs Ravlo until the outbound is quiet, the tracker's waiting mail written
// on the way, and checks that every piece of mail is in one place.
void expect_each_once(const Scratch& node, bool tracker_mail) {
    RunResult next = run_ravlo(node.root(), {});
    EXPECT_EQ(next.exit_code, 0) << next.output;
    if (tracker_mail && read_tail(node, "tracker.log").find("done") == std::string::npos) {
        shell(node, tracker);
        EXPECT_NE(read_tail(node, "tracker.log").find("done"), std::string::npos);
        next = run_ravlo(node.root(), {});
        EXPECT_EQ(next.exit_code, 0) << next.output;
    }
    std::vector<std::string> expected = base_subjects();
    if (tracker_mail) expected.push_back("Tracker 1");
    std::vector<std::string> found;
    for (const std::string& name : {live_boss, std::string("sent/boss.pkt"), std::string("sent/point.pkt")}) {
        if (!node.exists(name)) continue;
        std::vector<std::string> subjects;
        EXPECT_TRUE(packed_subjects(node.read(name), subjects)) << name << " does not read to its end";
        found.insert(found.end(), subjects.begin(), subjects.end());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected) << next.output;
    EXPECT_EQ(node.read("out/00f00123.clo"), live_line);
    const std::string tree = node.tree();
    EXPECT_EQ(tree.find(".pnt"), std::string::npos) << tree;
    EXPECT_FALSE(holds_file_of_ours(tree)) << tree;
    EXPECT_EQ(tree.find(".new"), std::string::npos) << tree;
}

struct LiveRow {
    const char* what;
    bool tracker_mail;                        // the tracker has a netmail to add
    std::function<void(const Scratch&)> act;  // the other program's part, and Ravlo's runs meanwhile
};

// The dead run's process id given to a process that runs now (init): in the
// record's run block and in the flags it left, which name the run by it.
void give_pid_away(const Scratch& node) {
    std::string record = node.read("out/.ravlo-undo");
    std::string block = record.substr(0, 499);
    std::size_t at = block.find("pid ") + 4;
    const std::string pid = block.substr(at, block.find('\n', at) - at);
    block.replace(at, pid.size(), "1");
    std::size_t blanks = block.find_last_not_of(' ') + 1;
    node.write("out/.ravlo-undo", sealed_block(block.substr(0, blanks)) + record.substr(512));
    // Both read before either is written: a point flag may be a second name of the node's flag.
    const char* const flags[] = {"out/00f00123.bsy", "out/00f00123.pnt/00000001.bsy"};
    std::string texts[2];
    for (int i = 0; i < 2; ++i) {
        texts[i] = node.read(flags[i]);
        ASSERT_EQ(texts[i].compare(0, pid.size() + 1, pid + "\n"), 0) << texts[i];
    }
    for (int i = 0; i < 2; ++i) node.write(flags[i], "1" + texts[i].substr(pid.size()));
}

}  // namespace

TEST(BusyFlags, BesideTheTrackerAndTheMailerEachPieceOnce) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to kill a run at a chosen system call");
    RAVLO_REQUIRE(have_seam(), "the test seam preloads a library into the run");
    const SeamAction during_move = {"fdatasync", live_boss, 1, false, ""};
    const std::vector<LiveRow> rows = {
        {"kill mid-append; the tracker finds the point's flag and waits", true,
         [](const Scratch& node) {
             kill_mid_append(node);
             shell(node, tracker);
             EXPECT_EQ(node.read("tracker.log"), "busy\n");
         }},
        {"kill mid-append; the point's flag aged out, the tracker appends to the point packet", true,
         [](const Scratch& node) {
             kill_mid_append(node);
             shell(node, "rm out/00f00123.pnt/00000001.bsy");
             shell(node, tracker);
             EXPECT_EQ(node.read("tracker.log"), "done\n");
         }},
        {"kill mid-append; the point's flag aged out, the point packet leaves by a point session", false,
         [](const Scratch& node) {
             kill_mid_append(node);
             shell(node, "rm out/00f00123.pnt/00000001.bsy");
             shell(node, point_session);
             EXPECT_EQ(node.read("session.log"), "done\n");
         }},
        {"the tracker appending during the move", true,
         [&](const Scratch& node) {
             SeamAction action = during_move;
             action.command = tracker;
             EXPECT_EQ(run_ravlo_with(node.root(), {}, action).exit_code, 0);
             EXPECT_EQ(node.read("tracker.log"), "busy\n");
         }},
        {"a point session sending during the move", false,
         [&](const Scratch& node) {
             SeamAction action = during_move;
             action.command = point_session;
             EXPECT_EQ(run_ravlo_with(node.root(), {}, action).exit_code, 0);
             EXPECT_EQ(node.read("session.log"), "busy\n");
         }},
        {"pid reuse after a kill", false,
         [](const Scratch& node) {
             kill_mid_append(node);
             give_pid_away(node);
         }},
        {"an aged flag removed by a mailer during a live run", false,
         [](const Scratch& node) {
             RunResult run =
                 run_ravlo_with(node.root(), {}, {"unlink", ".pnt/00000001.cut", 1, true, aged_boss_session});
             EXPECT_EQ(run.exit_code, 255);
             EXPECT_NE(run.output.find(messages::claims_lost), std::string::npos) << run.output;
             EXPECT_TRUE(node.exists("sent/boss.pkt"));
             EXPECT_TRUE(node.exists(live_flow));
         }},
        {"an empty foreign flag at claim time", false,
         [](const Scratch& node) {
             RunResult run =
                 run_ravlo_with(node.root(), {}, {"open", "..ravlo-undo.new", 1, false, ": > out/00f00123.bsy"});
             EXPECT_EQ(run.exit_code, 0);
             EXPECT_NE(run.output.find(busy_line), std::string::npos) << run.output;
             EXPECT_EQ(node.read("out/00f00123.bsy"), "");
             EXPECT_TRUE(node.exists(live_point));
             shell(node, "rm out/00f00123.bsy");  // its program is done
         }},
        {"an empty foreign flag at repair time", false,
         [](const Scratch& node) {
             kill_mid_append(node);
             shell(node, "rm out/00f00123.bsy; : > out/00f00123.bsy");
             const std::string before = snapshot(node);
             RunResult run = run_ravlo(node.root(), {});
             EXPECT_EQ(run.exit_code, 0);
             EXPECT_NE(run.output.find("Interrupted run's flag of 2:240/291 held by another program"),
                       std::string::npos)
                 << run.output;
             EXPECT_EQ(snapshot(node), before);
             shell(node, "rm out/00f00123.bsy");
         }},
        {"a record whose flag is missing", false,
         [](const Scratch& node) {
             kill_mid_append(node);
             shell(node, "rm out/00f00123.bsy");
         }},
        {"a record whose flag is missing, its repair killed too", false,
         [](const Scratch& node) {
             kill_mid_append(node);
             shell(node, "rm out/00f00123.bsy");
             RunResult repair = run_ravlo(node.root(), {},
                                          {"strace", "-f", "-qq", "-o", "/dev/null", "-P", node.path(live_boss), "-e",
                                           "trace=ftruncate", "-e", "inject=ftruncate:signal=KILL"});
             ASSERT_NE(repair.exit_code, 0);
             ASSERT_TRUE(node.exists("out/00f00123.bsy"));
         }},
        {"a record whose flag is missing, its repair failing to put the boss packet back", false,
         [](const Scratch& node) {
             kill_mid_append(node);
             shell(node, "rm out/00f00123.bsy");
             RunResult repair = run_ravlo(node.root(), {},
                                          {"strace", "-f", "-qq", "-o", "/dev/null", "-P", node.path(live_boss), "-e",
                                           "trace=ftruncate", "-e", "inject=ftruncate:error=EIO"});
             EXPECT_EQ(repair.exit_code, 255);
             EXPECT_NE(repair.output.find(messages::not_restored_suffix), std::string::npos) << repair.output;
             // The torn boss packet stays guarded from the tracker and the mailer.
             EXPECT_TRUE(node.exists("out/00f00123.bsy"));
         }},
        {"a record being created", false,
         [](const Scratch& node) {
             const std::string second = std::string(RAVLO_BINARY) + " > second.txt";
             EXPECT_EQ(run_ravlo_with(node.root(), {}, {"fdatasync", "..ravlo-undo.new", 1, false, second}).exit_code,
                       0);
             EXPECT_NE(node.read("second.txt").find("Outbound held by another Ravlo run - left for the next run\n"),
                       std::string::npos)
                 << node.read("second.txt");
         }},
    };
    for (const LiveRow& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch node;
        write_live_node(node);
        row.act(node);
        expect_each_once(node, row.tracker_mail);
    }
}

// What the repair must not judge: a record block that does not read, or a
// boss file that is not as the interrupted run can have left it. The run
// stops, names what to check, and touches nothing; once the sysop has put
// things right, the mail moves once.
TEST(BusyFlags, RepairTouchesNothingItCannotJudge) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to kill a run at a chosen system call");
    struct Row {
        const char* what;
        std::function<void(const Scratch&)> spoil;
        std::string named;  // the file the message names
        std::function<void(const Scratch&)> mend;
    };
    std::string record;
    std::string boss;
    const std::vector<Row> rows = {
        {"run block damaged", [&](const Scratch& node) { damage_record(node, 0); }, "out\\.ravlo-undo",
         [&](const Scratch& node) { node.write("out/.ravlo-undo", record); }},
        {"node block damaged", [&](const Scratch& node) { damage_record(node, 1); }, "out\\.ravlo-undo",
         [&](const Scratch& node) { node.write("out/.ravlo-undo", record); }},
        {"step block damaged", [&](const Scratch& node) { damage_record(node, 2); }, "out\\.ravlo-undo",
         [&](const Scratch& node) { node.write("out/.ravlo-undo", record); }},
        {"the boss packet is another file now",
         [&](const Scratch& node) {
             shell(node, "mv out/00f00123.cut torn.cut");
             node.write(live_boss, boss);
         },
         "00F00123.CUT", [&](const Scratch& node) { shell(node, "mv torn.cut out/00f00123.cut"); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch node;
        write_live_node(node);
        boss = node.read(live_boss);
        kill_mid_append(node);
        record = node.read("out/.ravlo-undo");
        row.spoil(node);
        const std::string before = snapshot(node);
        RunResult stopped = run_ravlo(node.root(), {});
        EXPECT_EQ(stopped.exit_code, 255);
        EXPECT_NE(stopped.output.find(row.named), std::string::npos) << stopped.output;
        EXPECT_EQ(snapshot(node), before);
        row.mend(node);
        expect_each_once(node, false);
    }
}

// A run in another pid namespace, as in a container that shares the
// outbound, holds its zone as any live run does: the kernel's lock on its
// record tells, not a process id, which means nothing across namespaces.
// The other run gives one line for the zone and leaves it alone.
TEST(BusyFlags, LiveRunInAnotherPidNamespaceHoldsItsZone) {
    RAVLO_REQUIRE(running_as_root() && have_program("unshare") && have_program("strace"),
                  "a pid namespace needs root and unshare, and strace holds the run in its step");
    Scratch node;
    write_live_node(node);
    RunResult first;
    std::thread held([&] {
        first = run_ravlo(node.root(), {},
                          {"unshare", "-p", "-f", "strace", "-f", "-qq", "-o", "/dev/null", "-P", node.path(live_boss),
                           "-e", "trace=pwrite64", "-e", "inject=pwrite64:delay_enter=3000000:when=1"});
    });
    // Until the first run is inside its step.
    for (int wait = 0; wait < 200 && !node.exists("out/00f00123.pnt/00000001.bsy"); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    RunResult second = run_ravlo(node.root(), {});
    held.join();
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("Outbound held by Ravlo run "), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("busy"), std::string::npos) << second.output;
    EXPECT_EQ(second.output.find("Interrupted"), std::string::npos) << second.output;
    expect_each_once(node, false);
}

// A part of the kill at every call, with the tracker packing a netmail for
// point 1 between the kill and the next run, as hpt would: under the
// point's flag, which the killed run may still hold, so the tracker may have
// to wait for its next run. Every message then ends once in a whole packet.
TEST(BusyFlags, KilledRunThenTheTrackerAppends) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to kill a run at a chosen system call");
    Scratch clean;
    write_kill_node(clean.root());
    std::map<std::string, int> calls = node_calls(clean.root(), clean.path("calls.record"));
    int kills = 0;
    for (const char* syscall : {"pwrite64", "fdatasync", "unlink", "renameat2", "pread64"}) {
        for (int when = 1; when <= calls[syscall]; when += 2) {
            SCOPED_TRACE(std::string(syscall) + " #" + std::to_string(when));
            Scratch node;
            write_kill_node(node.root());
            node.write("more.bin", packed_message(live_from, live_to, "Tracker 1", "T\r") + std::string(2, '\0'));
            node.write("header.bin", packet_header(live_from, live_to, ""));
            Words wrapper = signal_at(node.root(), syscall, when, "KILL");
            if (run_ravlo(node.root(), {}, wrapper).exit_code == 0) continue;
            ++kills;
            const std::string killed_tree = node.tree();
            shell(node, tracker);
            std::string outputs;
            for (int round = 0; round < 2; ++round) {
                RunResult next = run_ravlo(node.root(), {});
                EXPECT_EQ(next.exit_code, 0) << next.output;
                outputs += next.output;
                if (read_tail(node, "tracker.log").find("done") == std::string::npos) shell(node, tracker);
            }
            EXPECT_NE(read_tail(node, "tracker.log").find("done"), std::string::npos);
            EXPECT_EQ(packed_message_count(node.read("out/00f00123.cut")), 4)
                << killed_tree << read_tail(node, "tracker.log") << outputs;
            EXPECT_EQ(packed_message_count(node.read("out/00f00124.cut")), 2);
            const std::string tree = node.tree();
            EXPECT_EQ(tree.find(".pnt"), std::string::npos) << tree;
            EXPECT_FALSE(holds_file_of_ours(tree)) << tree;
        }
    }
    EXPECT_GT(kills, 10);
}

// Which of the live node's pwrite64 calls under `wrapper`, as strace counts
// them, is the first write of the copy into its boss packet, the step
// recorded and open.
std::string first_boss_write(const Words& wrapper) {
    Scratch node;
    write_live_node(node);
    Scratch trace_place;
    Words traced = wrapper;
    traced[4] = trace_place.path("trace");
    traced[6] += ",pwrite64";
    traced.insert(traced.begin() + 1, "-y");
    if (run_ravlo(node.root(), {}, traced).exit_code != 0) return "0";
    int count = 0;
    for (const std::string& line : split_lines(trace_place.read("trace"))) {
        if (line.find("pwrite64(") == std::string::npos) continue;
        ++count;
        if (line.find(node.path(live_boss) + ">") != std::string::npos) return std::to_string(count);
    }
    return "0";
}

namespace {

// strace's words for a file system that refuses locks: fcntl fails with ENOLCK.
const Words no_locks = {
    "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fcntl", "-e", "inject=fcntl:error=ENOLCK"};

// The live node's run killed, where locks are refused, at its first write
// into the boss packet: its record stays.
void kill_without_locks(const Scratch& node) {
    Words killed = no_locks;
    killed.insert(killed.end(), {"-e", "inject=pwrite64:signal=KILL:when=" + first_boss_write(no_locks)});
    killed[6] = "trace=fcntl,pwrite64";
    ASSERT_NE(run_ravlo(node.root(), {}, killed).exit_code, 0);
    ASSERT_TRUE(node.exists("out/.ravlo-undo"));
}

}  // namespace

// Where the file system refuses locks (fcntl fails with ENOLCK here), the
// record's facts decide: its process, with that process's start time, on
// this host and boot. A live run so named holds its zone; a killed one is
// repaired by the next run.
TEST(BusyFlags, WithoutLocksTheRunsFactsDecide) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to refuse locks");
    {
        SCOPED_TRACE("a live run");
        Scratch node;
        write_live_node(node);
        RunResult first;
        Words held = no_locks;
        held.insert(held.end(), {"-e", "inject=pwrite64:delay_enter=2000000:when=" + first_boss_write(no_locks)});
        held[6] = "trace=fcntl,pwrite64";
        std::thread run([&] { first = run_ravlo(node.root(), {}, held); });
        for (int wait = 0; wait < 200 && !node.exists("out/00f00123.pnt/00000001.bsy"); ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        RunResult second = run_ravlo(node.root(), {}, no_locks);
        run.join();
        EXPECT_EQ(first.exit_code, 0) << first.output;
        EXPECT_EQ(second.exit_code, 0) << second.output;
        EXPECT_NE(second.output.find("Outbound held by Ravlo run "), std::string::npos) << second.output;
        expect_each_once(node, false);
    }
    {
        SCOPED_TRACE("a killed run");
        Scratch node;
        write_live_node(node);
        kill_without_locks(node);
        RunResult next = run_ravlo(node.root(), {}, no_locks);
        EXPECT_EQ(next.exit_code, 0) << next.output;
        EXPECT_NE(next.output.find("Interrupted run repaired for 2:240/291 - step undone\n"), std::string::npos)
            << next.output;
        expect_each_once(node, false);
    }
}

// A record found older than a few hours is reported, in the log too.
TEST(BusyFlags, OldRecordIsReported) {
    Scratch node;
    write_node(node, 1, 0);
    const std::string run = "Ravlo undo record\npid 2147483000\nrun 2147483000-1-2\nsince 25 Dec 04:00:00\nstarted " +
                            std::to_string(static_cast<long long>(std::time(nullptr)) - 5 * 3600 - 60) +
                            "\nfacts start 1 boot - host -\n";
    node.write("out/.ravlo-undo",
               sealed_block(run) + sealed_block("node 00F00123 00F00123.PNT\n") + sealed_block("step none\n"));
    node.write("out/00f00123.bsy", "2147483000\nRavlo 2147483000-1-2\n");
    RunResult result = run_ravlo(node.root(), {"-lravlo.log"});
    const std::string old = "Undo record of Ravlo run 2147483000 is 5 hours old\n";
    const std::string repaired = "Interrupted run repaired for 2:240/291 - nothing to undo\n";
    expect_run(result, banner() + scanning_line() + old + repaired + message_line() + "\n" + normal_summary(1, 0), 0);
    const std::string log = mask_log_times(node.read("ravlo.log"));
    EXPECT_NE(log.find(log_entry('#', old)), std::string::npos) << log;
    EXPECT_EQ(node.tree(), tree_after_move(1, 0) + "ravlo.log " + std::to_string(node.read("ravlo.log").size()) + "\n");
}

namespace {

// A node whose first `points` points have a packet each, and point 1 a flow file.
void write_flag_node(Scratch& node, int points) {
    node.write("SQUISH.CFG", node_config);
    node.write(point_directory + "/00000001.cut", packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 2));
    if (points > 1) node.write(point_directory + "/00000002.cut", packet({2, 240, 291, 2}, {2, 240, 291, 0}, "", 1));
    node.write(point_directory + "/00000001.clo", "C:\\FILES\\ONE.ZIP\r\n");
}

}  // namespace

// Where the file system makes no second name of the node's flag (FAT, some
// network file systems, another device for the point directory), each point
// flag is placed whole instead: the same bytes out, and the flag up from
// before the point file's delete to after it.
TEST(BusyFlags, PointFlagIsPlacedWholeWhereNoLinkCanBeMade) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to refuse the links and see the order of the calls");
    struct Row {
        const char* what;
        const char* refusal;  // strace's error for linkat, or none
    };
    const std::vector<Row> rows = {{"links made", nullptr}, {"links refused", "EPERM"}, {"another device", "EXDEV"}};
    std::string expected_output;
    std::string expected_tree;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch node;
        write_flag_node(node, 2);
        Scratch elsewhere;
        const std::string record = elsewhere.path("calls.record");
        Words wrapper = {"strace", "-f", "-qq", "-o", record, "-e", "trace=linkat,renameat2,unlink"};
        if (row.refusal) {
            wrapper.push_back("-e");
            wrapper.push_back(std::string("inject=linkat:error=") + row.refusal);
        }
        RunResult run = run_ravlo(node.root(), {}, wrapper);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        std::string tree = snapshot(node);
        if (!row.refusal) {
            expected_output = run.output;
            expected_tree = tree;
        }
        EXPECT_EQ(run.output, expected_output);
        EXPECT_EQ(tree, expected_tree);
        EXPECT_FALSE(holds_file_of_ours(node.tree()));
        // The flag of point 1 is up before its packet goes and down after.
        const SyscallRecord calls = read_syscall_record(record);
        std::size_t raised = calls.in_order.size();
        std::size_t deleted = calls.in_order.size();
        std::size_t lowered = calls.in_order.size();
        for (std::size_t at = 0; at < calls.in_order.size(); ++at) {
            const std::string& name = calls.in_order[at].first;
            const std::string& line = calls.in_order[at].second;
            bool made = line.find("00000001.bsy\"") != std::string::npos && line.find(" = 0") != std::string::npos &&
                        (name == "linkat" || name == "renameat2");
            if (made && raised == calls.in_order.size()) raised = at;
            if (name == "unlink" && line.find("00000001.cut\"") != std::string::npos) deleted = at;
            if (name == "unlink" && line.find("00000001.bsy\"") != std::string::npos) lowered = at;
        }
        EXPECT_LT(raised, deleted) << "no flag of point 1 before its packet went";
        EXPECT_LT(deleted, lowered) << "the flag of point 1 went before its packet";
        bool whole = false;
        for (const auto& call : calls.in_order) {
            whole = whole || (call.first == "renameat2" && call.second.find(".00000001.bsy.new") != std::string::npos);
        }
        EXPECT_EQ(whole, row.refusal != nullptr) << "placed whole only where no link can be made";
    }
}

// Where the node's flag cannot be made as a nameless file and linked into
// place, it is made under its temporary name and moved into place: the same
// bytes out as a run that links, and nothing of the run's left.
TEST(BusyFlags, NodeFlagIsPlacedWholeWhereNoNamelessFileCanBeLinked) {
    RAVLO_REQUIRE(have_seam() && have_program("strace"), "the seam and strace refuse the nameless files");
    struct Row {
        const char* what;
        // Runs ravlo; `whole`: the flag was seen under its temporary name.
        std::function<RunResult(const Scratch& node, bool& whole)> run;
    };
    const std::vector<Row> rows = {
        {"nameless files made",
         [](const Scratch& node, bool& whole) {
             RunResult run = run_ravlo_with(node.root(), {}, {"fdatasync", ".00f00123.bsy.new", 1, true, ": > seen"});
             whole = node.exists("seen");
             return run;
         }},
        {"no nameless files (vfat, NFS, an older kernel)",
         [](const Scratch& node, bool& whole) {
             // The flag whole under its temporary name, before it is moved into place.
             SeamAction seen = {"fdatasync", ".00f00123.bsy.new", 1, true, "cp out/.00f00123.bsy.new seen"};
             seen.no_nameless = true;
             RunResult run = run_ravlo_with(node.root(), {}, seen);
             whole = node.exists("seen") && node.read("seen").find("\nRavlo ") != std::string::npos;
             return run;
         }},
        {"no name to link it by (no capability for the descriptor, no /proc)",
         [](const Scratch& node, bool& whole) {
             Scratch elsewhere;
             const std::string record = elsewhere.path("calls.record");
             RunResult run = run_ravlo(node.root(), {},
                                       {"strace", "-f", "-qq", "-o", record, "-e", "trace=linkat,renameat2", "-e",
                                        "inject=linkat:error=ENOENT:when=1..2"});
             whole = false;
             for (const auto& call : read_syscall_record(record).in_order) {
                 whole = whole ||
                         (call.first == "renameat2" && call.second.find(".00f00123.bsy.new") != std::string::npos);
             }
             return run;
         }},
    };
    std::string expected_output;
    std::string expected_tree;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch node;
        write_flag_node(node, 1);
        bool whole = false;
        RunResult run = row.run(node, whole);
        ASSERT_EQ(run.exit_code, 0) << run.output;
        if (node.exists("seen")) std::filesystem::remove(node.path("seen"));
        std::string tree = snapshot(node);
        if (&row == &rows.front()) {
            expected_output = run.output;
            expected_tree = tree;
        }
        EXPECT_EQ(whole, &row != &rows.front()) << "under a temporary name only where no nameless file is linked";
        EXPECT_EQ(run.output, expected_output);
        EXPECT_EQ(tree, expected_tree);
        EXPECT_FALSE(holds_file_of_ours(node.tree())) << node.tree();
    }
}

// Another program removes the node's flag (an age rule, a sysop) while a
// point flag, a second name of it, still stands: the node is no longer the
// run's, so the point file stays, its step undone, and the next run moves it.
TEST(BusyFlags, NodeFlagRemovedWhileItsPointLinkStands) {
    RAVLO_REQUIRE(have_seam(), "the seam removes the flag at a chosen call");
    Scratch node;
    node.write("SQUISH.CFG", node_config);
    const std::string point = packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 1);
    node.write(point_directory + "/00000001.cut", point);
    // After the copy, before the point file's delete.
    RunResult run = run_ravlo_with(node.root(), {}, {"fdatasync", "out/00f00123.cut", 1, true, "rm out/00f00123.bsy"});
    EXPECT_EQ(run.exit_code, 255) << run.output;
    EXPECT_NE(run.output.find(messages::claims_lost), std::string::npos) << run.output;
    EXPECT_EQ(node.read(point_directory + "/00000001.cut"), point);
    EXPECT_FALSE(node.exists("out/00f00123.cut")) << "the created boss packet stays";
    EXPECT_FALSE(holds_file_of_ours(node.tree())) << node.tree();
    RunResult next = run_ravlo(node.root(), {});
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_EQ(packed_message_count(node.read("out/00f00123.cut")), 1);
    EXPECT_FALSE(node.exists(point_directory + "/00000001.cut"));
}

// Where no lock can tell (ENOLCK), a record whose run was on another host
// cannot be proven ended: once it is old, the zone's line comes with one
// that names the host, the process and what the sysop does.
TEST(BusyFlags, OldRecordOfAnotherHostWithoutLocksIsReported) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to refuse locks and kill the run");
    Scratch node;
    write_live_node(node);
    kill_without_locks(node);
    // The dead run's block as another host's run five hours ago left it.
    std::string record = node.read("out/.ravlo-undo");
    std::string block = record.substr(0, 499);
    block = block.substr(0, block.find_last_not_of(' ') + 1);
    const std::size_t host_at = block.find(" host ") + 6;
    block.replace(host_at, block.find('\n', host_at) - host_at, "elsewhere");
    const std::size_t started_at = block.find("\nstarted ") + 9;
    const std::size_t started_end = block.find('\n', started_at);
    const long long started = std::stoll(block.substr(started_at, started_end - started_at)) - 5 * 3600 - 60;
    block.replace(started_at, started_end - started_at, std::to_string(started));
    node.write("out/.ravlo-undo", sealed_block(block) + record.substr(512));
    const std::string pid =
        block.substr(block.find("pid ") + 4, block.find('\n', block.find("pid ")) - block.find("pid ") - 4);

    RunResult next = run_ravlo(node.root(), {}, no_locks);
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_NE(next.output.find("Outbound held by Ravlo run " + pid + " since "), std::string::npos) << next.output;
    EXPECT_NE(next.output.find("Undo record of Ravlo run " + pid + " is 5 hours old\n"), std::string::npos)
        << next.output;
    EXPECT_NE(next.output.find("Undo record out\\.ravlo-undo names Ravlo run " + pid +
                               " on host elsewhere, and no lock tells whether it has ended - if it has, check the "
                               "boss files of its zone by hand, then delete the record and its flags\n"),
              std::string::npos)
        << next.output;
}

// Another program's point flag left standing for hours (a tracker killed
// while it held it): the point waits, and a line names the flag, its age
// and what to check; the flag stays.
TEST(BusyFlags, OldForeignPointFlagIsReported) {
    RAVLO_REQUIRE(have_program("touch"), "touch is needed to age the flag");
    Scratch node;
    node.write("SQUISH.CFG", node_config);
    const std::string point = packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 1);
    node.write(point_directory + "/00000001.cut", point);
    node.write(point_directory + "/00000001.bsy", "4711\n");
    ASSERT_EQ(std::system(("touch -d '5 hours ago' '" + node.path(point_directory + "/00000001.bsy") + "'").c_str()),
              0);
    RunResult run = run_ravlo(node.root(), {});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Point 2:240/291.1 busy - 00000001.CUT left for the next run\n"
                              "Busy flag out\\00F00123.PNT\\00000001.BSY is 5 hours old - if no mailer or tracker "
                              "works for 2:240/291.1, remove it\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(node.read(point_directory + "/00000001.bsy"), "4711\n");
    EXPECT_EQ(node.read(point_directory + "/00000001.cut"), point);
    // A fresh flag of another program is only busy.
    ASSERT_EQ(std::system(("touch '" + node.path(point_directory + "/00000001.bsy") + "'").c_str()), 0);
    RunResult fresh = run_ravlo(node.root(), {});
    EXPECT_EQ(fresh.output.find("hours old"), std::string::npos) << fresh.output;
}

// A point directory that another run emptied and removed after this run
// listed it: passed over without a word, and the run goes on.
TEST(BusyFlags, PointDirectoryGoneSinceTheListingIsPassedOver) {
    RAVLO_REQUIRE(have_seam(), "the seam removes the directory at the chosen instant");
    Scratch node;
    node.write("SQUISH.CFG", node_config);
    node.write(point_directory + "/00000001.cut", packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 1));
    node.write("out/00f00124.pnt/00000001.cut", packet({2, 240, 292, 1}, {2, 240, 292, 0}, "", 1));
    const std::string first = directory_order(node.path("out"))[0];
    RunResult run =
        run_ravlo_with(node.root(), {}, {"linkat", first + "/00000001.bsy", 1, false, "rm -r out/" + first});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output.find("error"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("CREATE"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1 message(s) successfully remapped"), std::string::npos) << run.output;
    EXPECT_FALSE(holds_file_of_ours(node.tree())) << node.tree();
}

// A run stopped (SIGSTOP, a suspended machine) once its step was durable,
// for longer than the mailer's age rule: the mailer took the node's flag
// and sent the boss packet with the whole copy in it. Resumed, the run
// deletes the point packet, whose mail went with it, and stops.
TEST(BusyFlags, BossPacketSentWhileTheRunWasStopped) {
    RAVLO_REQUIRE(have_seam(), "the seam plays the mailer at the chosen instant");
    Scratch node;
    node.write("SQUISH.CFG", node_config);
    node.write("out/00f00123.cut", packet({2, 240, 291, 0}, {2, 240, 1, 0}, "", 1));
    const std::string point = packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 2);
    node.write(point_directory + "/00000001.cut", point);
    // Just before the point packet's close, the step's writes synced.
    // The stop lasts: the flag goes well after the step's last write.
    RunResult run = run_ravlo_with(
        node.root(), {},
        {"close", "00000001.cut", 1, false, "sleep 0.05 && rm out/00f00123.bsy && mv out/00f00123.cut sent.pkt"});
    EXPECT_EQ(run.exit_code, 255) << run.output;
    EXPECT_NE(run.output.find(messages::boss_sent_while_stopped), std::string::npos) << run.output;
    EXPECT_FALSE(node.exists(point_directory + "/00000001.cut"));
    EXPECT_EQ(packed_message_count(node.read("sent.pkt")), 3);
    EXPECT_FALSE(holds_file_of_ours(node.tree())) << node.tree();
    RunResult next = run_ravlo(node.root(), {});
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_FALSE(node.exists("out/00f00123.cut"));
}

// One bad point directory (left by a root run of the tracker, or
// immutable) waits alone: its line names it and the system's reason, the
// other point directories and zones are handled, and the run ends with 255.
TEST(BusyFlags, BadPointDirectoryWaitsAlone) {
    Scratch node;
    node.write("SQUISH.CFG", node_config + "Outbound other 3\n");
    const std::string bad = packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 1);
    node.write(point_directory + "/00000001.cut", bad);
    node.write("out/00f00124.pnt/00000001.cut", packet({2, 240, 292, 1}, {2, 240, 292, 0}, "", 1));
    node.write("other.003/00f00125.pnt/00000001.cut", packet({3, 240, 293, 1}, {3, 240, 293, 0}, "", 1));
    Immutable guard(node.path(point_directory));
    RAVLO_REQUIRE(guard.set(), "chattr +i is needed (root on ext4)");
    RunResult run = run_ravlo(node.root(), {"-lravlo.log"});
    EXPECT_EQ(run.exit_code, 255) << run.output;
    EXPECT_NE(run.output.find("Point directory out\\00F00123.PNT takes no busy flag - left for the next run ("),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("Operation not permitted)"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("2 message(s) successfully remapped"), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find("ravlo: Point directory out\\00F00123.PNT takes no busy flag"), std::string::npos)
        << run.errors;
    EXPECT_EQ(node.read(point_directory + "/00000001.cut"), bad);
    EXPECT_FALSE(node.exists("out/00f00124.pnt"));
    EXPECT_FALSE(node.exists("other.003/00f00125.pnt"));
    EXPECT_FALSE(holds_file_of_ours(node.tree())) << node.tree();
}
