// The crash flow file pass as a whole run sees it: point flow files appended
// to the boss node's crash flow file, and every failed step undone.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/scratch.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

const std::string config = "Address 2:250/100\nOutbound out\n";
const std::string point_directory = "out/00f00123.pnt";
const std::string point_flow = point_directory + "/00000001.clo";
const std::string boss_flow = "out/00f00123.clo";
const Words log_option = {"-lravlo.log"};

const std::string open_boss_failed = "CREATE or OPEN error - file attach to Bossnode";
const std::string open_point_failed = "OPEN error existing file attach from Point";
const std::string delete_point_failed = "DELETE error of original Point file attach";
const std::string write_boss_failed = "WRITE error - file attach to Bossnode";
const std::string read_point_failed = "READ error existing file attach from Point";

// The run over the node's one point directory, its points announced in this order.
PointDirectoryRun node_run(const std::vector<int>& points, const std::string& outbound = "out") {
    return {Mail::flow_file, {2, 240, 291, 0}, points, outbound};
}

std::string lines_of(char letter, std::size_t total) {
    std::string text;
    for (int i = 0; text.size() < total; ++i) {
        text += std::string("C:\\FILES\\") + letter + std::to_string(i) + ".ZIP\r\n";
    }
    return text;
}

}  // namespace

// One point flow file moved into a boss flow file that is missing or present
// (in either case), each line ending CR LF; the point directory is removed.
TEST(FlowFiles, ContentReachesTheBossFlowFile) {
    const std::string eof(1, '\x1A');
    struct Case {
        const char* what;
        std::string boss_name;  // empty: no boss flow file before the run
        std::string boss_before;
        std::string point;
        std::string boss_after;
    };
    const Case cases[] = {
        {"new boss, CR LF lines", "", "", "C:\\A.ZIP\r\n^D:\\B.TIC\r\n", "C:\\A.ZIP\r\n^D:\\B.TIC\r\n"},
        {"new boss, LF-only lines", "", "", "C:\\A.ZIP\nC:\\B.ZIP\n", "C:\\A.ZIP\r\nC:\\B.ZIP\r\n"},
        {"existing boss kept, lines follow", boss_flow, "#X.ZIP\r\n", "A\nB\r\n", "#X.ZIP\r\nA\r\nB\r\n"},
        {"existing upper-case boss appended to", "out/00F00123.CLO", "X\r\n", "A\r\n", "X\r\nA\r\n"},
        {"existing mixed-case boss appended to", "out/00F00123.Clo", "X\r\n", "A\r\n", "X\r\nA\r\n"},
        {"0x1A after the last line", "", "", "A\r\nB\r\n" + eof, "A\r\nB\r\n"},
        {"0x1A at the start of a line", "", "", "A\r\n" + eof + "B\r\nC\r\n", "A\r\n"},
        {"0x1A first of all", "", "", eof + "A\r\n", ""},
        {"0x1A mid-line ends the text", "", "", "A\r\nBC" + eof + "DE\r\nF\r\n", "A\r\nBC\r\n"},
        {"single CR dropped", "", "", "A\rB\r\n", "AB\r\n"},
        {"empty point, new boss created empty", "", "", "", ""},
        {"empty point, existing boss untouched", boss_flow, "X" + eof + eof, "", "X" + eof + eof},
        {"NUL bytes copied", "", "", std::string("A\0B\r\n\0\r\nC\0", 10), std::string("A\0B\r\n\0\r\nC\0\r\n", 12)},
        {"last line gets its line end", "", "", "A\r\nB", "A\r\nB\r\n"},
        {"line of 3998", "", "", std::string(3998, 'L') + "\n", std::string(3998, 'L') + "\r\n"},
        {"line of 3999", "", "", std::string(3999, 'L') + "\n", std::string(3999, 'L') + "\r\n"},
        {"line of 4000", "", "", std::string(4000, 'L') + "\r\nB\n", std::string(4000, 'L') + "\r\nB\r\n"},
        {"line of 9000 without end", "", "", std::string(9000, 'L'), std::string(9000, 'L') + "\r\n"},
        {"boss 0x1A replaced", boss_flow, "X\r\n" + eof, "A\n", "X\r\nA\r\n"},
        {"boss 0x1A run replaced", boss_flow, "X\r\n" + eof + eof + eof, "A\n", "X\r\nA\r\n"},
        {"boss of 0x1A only", boss_flow, eof + eof, "A\n", "A\r\n"},
        {"boss with 5000 0x1A", boss_flow, "X\r\n" + std::string(5000, '\x1A'), "A\n", "X\r\nA\r\n"},
        {"a block of text, then a block of 0x1A", boss_flow,
         std::string(4094, 'Y') + "\r\n" + std::string(4096, '\x1A'), "A\n", std::string(4094, 'Y') + "\r\nA\r\n"},
        {"boss without final line end", boss_flow, "X", "A\n", "X\r\nA\r\n"},
        {"boss without line end before 0x1A", boss_flow, "X" + eof, "A\n", "X\r\nA\r\n"},
        {"empty boss", boss_flow, "", "A\n", "A\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch node;
        node.write("SQUISH.CFG", config);
        node.write(point_flow, c.point);
        if (!c.boss_name.empty()) node.write(c.boss_name, c.boss_before);
        const std::string boss_name = c.boss_name.empty() ? boss_flow : c.boss_name;

        RunResult run = run_ravlo(node.root(), log_option);
        expect_run(run, node_run({1}).moved_output(), 0);
        const std::string log = mask_log_times(node.read("ravlo.log"));
        EXPECT_EQ(log, node_run({1}).moved_log());
        EXPECT_EQ(node.tree(), tree_of({sized("SQUISH.CFG", config), "out/", sized(boss_name, c.boss_after),
                                        sized_log("ravlo.log", log)}));
        EXPECT_EQ(node.read(boss_name), c.boss_after);
    }
}

// Two points of one boss node: both flow files go to the one boss flow file
// in the order the search delivers them, the first creating it when it is
// missing; 0001000A is point 10.
TEST(FlowFiles, TwoPointFlowFilesInSearchOrder) {
    for (bool boss_exists : {false, true}) {
        SCOPED_TRACE(boss_exists ? "existing boss flow file" : "no boss flow file");
        Scratch node;
        node.write("SQUISH.CFG", config);
        if (boss_exists) node.write(boss_flow, "X\r\n\x1A");
        const std::string first = lines_of('A', 5000);
        const std::string second = "B1\nB2";
        node.write(point_directory + "/00000001.clo", first);
        node.write(point_directory + "/0001000A.CLO", second);

        std::vector<int> points;
        std::string boss_after = boss_exists ? "X\r\n" : "";
        for (const std::string& name : directory_order(node.path(point_directory))) {
            points.push_back(name == "00000001.clo" ? 1 : 10);
            boss_after += name == "00000001.clo" ? first : "B1\r\nB2\r\n";
        }
        ASSERT_EQ(points.size(), 2u);

        RunResult run = run_ravlo(node.root(), log_option);
        expect_run(run, node_run(points).moved_output(), 0);
        const std::string log = mask_log_times(node.read("ravlo.log"));
        EXPECT_EQ(log, node_run(points).moved_log());
        EXPECT_EQ(node.tree(), tree_of({sized("SQUISH.CFG", config), "out/", sized(boss_flow, boss_after),
                                        sized_log("ravlo.log", log)}));
        EXPECT_EQ(node.read(boss_flow), boss_after);
    }
}

// A failure in the second step undoes that step only: the first point flow
// file stays moved, the boss flow file is as the first step left it.
TEST(FlowFiles, FailedSecondStepKeepsTheFirst) {
    Scratch node;
    node.write("SQUISH.CFG", config);
    node.write(boss_flow, "X\r\n\x1A");
    node.write(point_directory + "/00000001.clo", "A1\nA2");
    node.write(point_directory + "/00000002.clo", "B1\r\n");
    const std::vector<std::string> order = directory_order(node.path(point_directory));
    ASSERT_EQ(order.size(), 2u);
    const std::vector<int> points = {order[0] == "00000001.clo" ? 1 : 2, order[1] == "00000001.clo" ? 1 : 2};
    Immutable guard(node.path(point_directory + "/" + order[1]));
    RAVLO_REQUIRE(guard.set(), "chattr +i is needed (root on ext4)");

    RunResult run = run_ravlo(node.root(), log_option);
    expect_run(run, node_run(points).stopped_output(delete_point_failed), 255);
    const std::string log = mask_log_times(node.read("ravlo.log"));
    EXPECT_EQ(log, node_run(points).stopped_log(delete_point_failed));
    const std::string boss_after = std::string("X\r\n") + (points[0] == 1 ? "A1\r\nA2\r\n" : "B1\r\n");
    const std::string second_path = point_directory + "/" + order[1];
    const std::string second_bytes = points[1] == 1 ? "A1\nA2" : "B1\r\n";
    EXPECT_EQ(node.tree(),
              tree_of({sized("SQUISH.CFG", config), "out/", sized(boss_flow, boss_after), point_directory + "/",
                       sized(second_path, second_bytes), sized_log("ravlo.log", log)}));
    EXPECT_EQ(node.read(boss_flow), boss_after);
    EXPECT_EQ(node.read(second_path), second_bytes);
}

// Test mode prints and counts every flow file and touches nothing, not even
// the log.
TEST(FlowFiles, TestModeTouchesNothing) {
    for (bool boss_exists : {false, true}) {
        SCOPED_TRACE(boss_exists ? "existing boss flow file" : "no boss flow file");
        Scratch node;
        node.write("SQUISH.CFG", config);
        if (boss_exists) node.write(boss_flow, "X\r\n\x1A");
        node.write(point_directory + "/00000001.clo", "A\n");
        node.write(point_directory + "/0001000A.clo", "B\n\x1A");
        std::vector<int> points;
        for (const std::string& name : directory_order(node.path(point_directory))) {
            points.push_back(name == "00000001.clo" ? 1 : 10);
        }
        const std::string before = node.tree();

        RunResult run = run_ravlo(node.root(), {"-t", "-lravlo.log"});
        expect_run(run,
                   banner() + test_mode_notice() + scanning_line("out") + node_run(points).remaps() + "\n" +
                       summary(0, 2, true),
                   0);
        EXPECT_EQ(node.tree(), before);
        if (boss_exists) {
            EXPECT_EQ(node.read(boss_flow), "X\r\n\x1A");
        }
        EXPECT_EQ(node.read(point_directory + "/0001000A.clo"), "B\n\x1A");
    }
}

namespace {

// A node whose one point flow file is large enough to need several writes,
// with the boss flow file missing or ending in 0x1A bytes. The outbound is
// named by its full path, so that strace can pick out one file by its name.
struct FailingNode {
    Scratch node;
    std::string point_bytes = lines_of('P', 20000);
    std::string boss_before = "#C:\\OLD.ZIP\r\n\x1A\x1A";
    bool boss_exists;
    bool boss_is_directory = false;
    std::string before;

    explicit FailingNode(bool exists) : boss_exists(exists) {
        node.write("SQUISH.CFG", "Address 2:250/100\nOutbound " + node.path("out") + "\n");
        node.write(point_flow, point_bytes);
        if (boss_exists) node.write(boss_flow, boss_before);
        before = node.tree();
    }

    // The run stopped at this step with `message`, and every file is as it
    // was before the run.
    void expect_undone(const RunResult& run, const std::string& message) const {
        FileBytes kept = {{point_flow, point_bytes}};
        if (!boss_is_directory) kept.push_back({boss_flow, boss_exists ? boss_before : "<missing>"});
        ravlo_test::expect_undone(node, run, node_run({1}, node.path("out")), message, before, kept);
    }
};

const char* state_name(bool boss_exists) { return boss_exists ? "existing boss flow file" : "no boss flow file"; }

}  // namespace

// Injected failures at every checked step: each ends the run with its
// message and leaves the boss flow file as it was and the point file in place.
TEST(FlowFiles, FailedStepIsUndone) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    struct Case {
        const char* what;
        bool on_boss;  // else on the point flow file
        const char* syscall;
        const char* error;
        const char* when;
        std::string message;
        bool with_missing_boss;
        bool with_existing_boss;
    };
    const Case cases[] = {
        {"boss cannot be opened or created", true, "openat", "EACCES", "1+", open_boss_failed, true, true},
        {"existing boss cannot be read", true, "read", "EIO", "1+", open_boss_failed, false, true},
        {"point cannot be opened", false, "openat", "EACCES", "1+", open_point_failed, true, true},
        {"first point read fails", false, "pread64", "EIO", "1", read_point_failed, true, true},
        {"later point read fails", false, "pread64", "EIO", "3", read_point_failed, true, true},
        // A new boss flow file has nothing to cut, and is not cut.
        {"trailing 0x1A cannot be cut", true, "ftruncate", "EIO", "1", write_boss_failed, false, true},
        {"first write fails", true, "write", "ENOSPC", "1", write_boss_failed, true, true},
        {"third write fails", true, "write", "ENOSPC", "3", write_boss_failed, true, true},
        {"boss sync fails", true, "fdatasync", "EIO", "1", write_boss_failed, true, true},
        {"boss close fails", true, "close", "EIO", "1", write_boss_failed, true, true},
        {"point cannot be deleted", false, "unlink", "EBUSY", "1+", delete_point_failed, true, true},
    };
    for (const Case& c : cases) {
        for (bool boss_exists : {false, true}) {
            if (!(boss_exists ? c.with_existing_boss : c.with_missing_boss)) continue;
            SCOPED_TRACE(std::string(c.what) + ", " + state_name(boss_exists));
            FailingNode failing(boss_exists);
            const std::string target = failing.node.path(c.on_boss ? boss_flow : point_flow);
            RunResult run =
                run_ravlo(failing.node.root(), log_option, inject_failure(target, c.syscall, c.error, c.when));
            if (std::string(c.syscall) == "close") {
                // Kept open for the pass's next move, closed at its end after
                // the point flow file went: its lines were synced before.
                EXPECT_EQ(run.exit_code, 255) << run.output;
                EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
                EXPECT_FALSE(failing.node.exists(point_flow));
                EXPECT_NE(failing.node.read(boss_flow).find(failing.point_bytes), std::string::npos);
                EXPECT_EQ(failing.node.tree().find(".bsy"), std::string::npos) << failing.node.tree();
                EXPECT_EQ(failing.node.tree().find(".ravlo-undo"), std::string::npos) << failing.node.tree();
                continue;
            }
            if (c.message == open_point_failed) {
                // A point flow file that is there but cannot be opened leaves its directory waiting alone.
                expect_directory_left(failing.node, run, "holds a point file that cannot be opened", failing.before,
                                      {{point_flow, failing.point_bytes}});
                continue;
            }
            failing.expect_undone(run, c.message);
        }
    }
}

// A new boss flow file whose directory entry cannot be made durable is
// removed again.
TEST(FlowFiles, FailedDirectorySyncRemovesCreatedBoss) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make system calls fail");
    FailingNode failing(false);
    RunResult run = run_ravlo(failing.node.root(), log_option,
                              inject_failure(failing.node.path("out"), "fsync", "EIO", boss_directory_sync));
    failing.expect_undone(run, write_boss_failed);
}

// Failures the host produces by itself: a boss flow file name taken by a
// directory, immutable files, a full disk.
TEST(FlowFiles, HostFailuresAreUndone) {
    {
        SCOPED_TRACE("boss flow file name is a directory");
        FailingNode failing(false);
        failing.node.make_directory(boss_flow);
        failing.boss_is_directory = true;
        failing.before = failing.node.tree();
        RunResult run = run_ravlo(failing.node.root(), log_option);
        failing.expect_undone(run, open_boss_failed);
    }
    {
        SCOPED_TRACE("immutable boss flow file");
        FailingNode failing(true);
        Immutable guard(failing.node.path(boss_flow));
        RAVLO_REQUIRE(guard.set(), "chattr +i is needed (root on ext4)");
        RunResult run = run_ravlo(failing.node.root(), log_option);
        failing.expect_undone(run, open_boss_failed);
    }
    for (bool boss_exists : {false, true}) {
        SCOPED_TRACE(std::string("immutable point flow file, ") + state_name(boss_exists));
        FailingNode failing(boss_exists);
        Immutable guard(failing.node.path(point_flow));
        RAVLO_REQUIRE(guard.set(), "chattr +i is needed (root on ext4)");
        RunResult run = run_ravlo(failing.node.root(), log_option);
        failing.expect_undone(run, delete_point_failed);
    }
}

// A full disk stops the run wherever it strikes: at the undo record and the
// busy flags of the node and the point, which need a page each, or in the copy.
TEST(FlowFiles, FullDiskLosesNothing) {
    RAVLO_REQUIRE(running_as_root(), "mounting a small tmpfs needs root");
    for (bool room_for_flag : {false, true}) {
        for (bool boss_exists : {false, true}) {
            SCOPED_TRACE(std::string(room_for_flag ? "room for the flag, " : "no room at all, ") +
                         state_name(boss_exists));
            Scratch node;
            SmallDisk disk(node.path("out"), "256k");
            RAVLO_REQUIRE(disk.mounted(), "mounting a small tmpfs is not allowed here");
            const std::string point_bytes = lines_of('F', 64 * 1024);
            const std::string boss_before = "#C:\\OLD.ZIP\r\n\x1A";
            node.write("SQUISH.CFG", config);
            node.write(point_flow, point_bytes);
            if (boss_exists) node.write(boss_flow, boss_before);
            ASSERT_TRUE(disk.fill(room_for_flag ? 3 * 4096 : 0));
            const std::string before = node.tree();

            const std::string message = room_for_flag ? write_boss_failed : "WRITE error - undo record of Bossnode";
            // Without room for the flag, the node's line never comes.
            const std::vector<int> announced = room_for_flag ? std::vector<int>{1} : std::vector<int>{};
            RunResult run = run_ravlo(node.root(), log_option);
            expect_undone(node, run, node_run(announced), message, before,
                          {{point_flow, point_bytes}, {boss_flow, boss_exists ? boss_before : "<missing>"}});
        }
    }
}

// The boss flow file (and the entry of a new one) reaches the disk before the
// point flow file is deleted.
TEST(FlowFiles, DurableBeforeDelete) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to watch the system calls");
    for (bool boss_exists : {false, true}) {
        SCOPED_TRACE(state_name(boss_exists));
        Scratch node;
        Scratch trace_place;
        node.write("SQUISH.CFG", config);
        node.write(point_flow, "A\n");
        if (boss_exists) node.write(boss_flow, "X\r\n");
        const std::string trace = trace_place.path("trace");
        RunResult run = run_ravlo(
            node.root(), {}, {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,unlink,unlinkat"});
        expect_run(run, banner() + scanning_line("out") + node_run({1}).remaps() + "\n" + summary(0, 1), 0);
        EXPECT_EQ(node.read(boss_flow), boss_exists ? "X\r\nA\r\n" : "A\r\n");

        const std::vector<std::string> lines = split_lines(trace_place.read("trace"));
        long boss_sync = first_line_with(lines, {"fdatasync(", node.path(boss_flow) + ">"});
        long directory_sync = first_line_with(lines, {"fsync(", node.path("out") + ">"});
        long point_delete = first_line_with(lines, {"unlink", "00000001.clo"});
        SCOPED_TRACE(trace_place.read("trace"));
        ASSERT_GE(boss_sync, 0);
        ASSERT_GE(point_delete, 0);
        EXPECT_LT(boss_sync, point_delete);
        if (!boss_exists) {
            ASSERT_GE(directory_sync, 0);
            EXPECT_LT(directory_sync, point_delete);
        }
    }
}

// Killed before its first change to a boss flow file that ends in more 0x1A
// bytes than the point file's lines can fill: the next run finds the boss
// flow file untouched, so it moves the point flow file, once.
TEST(FlowFiles, KilledBeforeTheFirstChangeIsFinishedByTheNext) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to kill a run at a chosen system call");
    Scratch node;
    node.write("SQUISH.CFG", "Address 2:250/100\nOutbound " + node.path("out") + "\n");
    const std::string old_line = "#C:\\OLD.ZIP\r\n";
    node.write(boss_flow, old_line + std::string(100, '\x1A'));
    node.write(point_flow, "C:\\NEW.ZIP\n");
    RunResult killed = run_ravlo(node.root(), {},
                                 {"strace", "-f", "-qq", "-o", "/dev/null", "-P", node.path(boss_flow), "-e",
                                  "trace=ftruncate", "-e", "inject=ftruncate:signal=KILL"});
    ASSERT_NE(killed.exit_code, 0);
    ASSERT_TRUE(node.exists("out/.ravlo-undo"));
    RunResult next = run_ravlo(node.root(), {});
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_EQ(node.read(boss_flow), old_line + "C:\\NEW.ZIP\r\n");
    EXPECT_FALSE(node.exists(point_directory));
    EXPECT_FALSE(node.exists("out/.ravlo-undo"));
    EXPECT_FALSE(node.exists("out/00f00123.bsy"));
}
