// What the repair may judge: only a boss file that a flag has guarded since
// the step. Each row cuts a run short (or makes a peer act during it) at an
// instant where a flag is already down, lets the mailer or the tracker do
// what the flags on disk allow, and then runs Ravlo on: every netmail and
// flow line must end exactly once, and nothing of Ravlo's may be left. The
// rows about names check that a name Ravlo moves reads back from its record,
// and that a name that is no plain file is never followed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/host_support.h"
#include "support/packets.h"
#include "support/scratch.h"
#include "support/seam.h"
#include "support/sweep_node.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

const std::string kill_the_run = "kill -KILL $PPID";  // the seam's command runs as the run's child

const Address boss_291 = {2, 240, 291, 0};
const Address boss_292 = {2, 240, 292, 0};

RunResult shell(const std::string& directory, const std::string& command) {
    return run_program(directory, {"/bin/sh", "-c", command}, {});
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool mentions(const std::string& output, const std::string& name) {
    return lower(output).find(lower(name)) != std::string::npos;
}

// The run killed by the seam at `action`'s instant.
void kill_with_seam(const std::string& root, SeamAction action) {
    action.command = kill_the_run;
    RunResult killed = run_ravlo_with(root, {}, action);
    ASSERT_NE(killed.exit_code, 0) << "the run was not killed at " << action.call << " " << action.path << "\n"
                                   << killed.output;
}

// The first point directory of `zone` in the order the scan meets them.
std::string first_point_directory(const std::string& zone) {
    for (const std::string& name : directory_order(zone)) {
        if (name.size() > 4 && lower(name.substr(name.size() - 4)) == ".pnt") return name;
    }
    return "";
}

// The mailer's session with a node: its boss files sent and deleted.
void mailer_sends(const std::string& root, const std::string& base, Taken& taken) {
    for (const char* extension : {".cut", ".clo"}) {
        const std::string path = root + "/" + base + extension;
        if (!entry_exists(path)) continue;
        (std::string(extension) == ".cut" ? taken.packets : taken.flow_files).emplace_back(base, file_bytes(path));
        std::filesystem::remove(path);
    }
}

// Runs Ravlo twice, as the peers leave the node alone: both runs end with
// exit 0, and every piece of `expected` ends once, nothing of Ravlo's left.
void expect_settled(const std::string& root, const Taken& taken, MailCount expected) {
    expected.sort();
    std::string outputs;
    for (int run = 1; run <= 2; ++run) {
        RunResult next = run_ravlo(root, {});
        EXPECT_EQ(next.exit_code, 0) << "run " << run << ":\n" << next.output;
        outputs += next.output;
    }
    EXPECT_EQ(mail_differences(count_mail(root, taken), expected), "") << outputs;
}

MailCount with_subject(MailCount count, const std::string& subject) {
    count.subjects.push_back(subject);
    count.sort();
    return count;
}

// Two boss nodes, each with a boss packet to append to and one point packet.
void write_two_nodes(const std::string& root, const std::string& outbound) {
    write_file_bytes(root + "/SQUISH.CFG", "Address 2:240/1\nOutbound " + outbound + "\n");
    for (const Address& boss : {boss_291, boss_292}) {
        const std::string base = root + "/out/" + hex_name(boss.net, boss.node);
        write_file_bytes(base + ".cut", subject_packet(boss, {address_text(boss) + " boss"}));
        Address point = boss;
        point.point = 1;
        write_file_bytes(base + ".pnt/00000001.cut", subject_packet(point, {address_text(point)}));
    }
}

}  // namespace

// Killed after the first node's flag is down, before the record names the
// next node; the mailer then sends the first node's boss packet, as it may
// with no flag up. The repair must not take the sent packet for a boss file
// changed behind its back: later runs end with exit 0 and move the next
// node's mail, and every message is in one place.
TEST(RecordGuard, MailerSendsAfterTheNodeFlagWentDown) {
    RAVLO_REQUIRE(have_seam(), "the seam preloads a library into the run");
    Scratch node;
    write_two_nodes(node.root(), "out");
    const MailCount before = count_mail(node.root(), {});
    const std::string first = first_point_directory(node.path("out"));
    const std::string first_base = "out/" + first.substr(0, 8);
    const std::string next_directory =
        "out/" + std::string(first.substr(0, 8) == "00f00123" ? "00f00124" : "00f00123") + ".pnt";
    kill_with_seam(node.root(), {"unlink", first.substr(0, 8) + ".bsy", 1, true, ""});
    ASSERT_TRUE(node.exists("out/.ravlo-undo"));
    ASSERT_FALSE(node.exists(first_base + ".bsy"));
    ASSERT_TRUE(node.exists(next_directory + "/00000001.cut"));
    Taken taken;
    mailer_sends(node.root(), first_base, taken);
    expect_settled(node.root(), taken, before);
    EXPECT_FALSE(node.exists(next_directory)) << node.tree();
}

// A step that failed (a full disk) is undone and its flags lowered; the run
// is killed before it removes its record. The tracker then appends a netmail
// to the boss packet, as it may with no flag up. The next run must not cut
// the boss packet back to the failed step's length: the tracker's netmail
// stays, the point's mail moves once. A repair killed the same way, after
// its flag is down and before the record goes, must leave the same.
TEST(RecordGuard, TrackerAppendsAfterAnUndoneStepsFlagWentDown) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make a write fail and kill the run");
    struct Row {
        const char* what;
        bool repair_killed;  // the step cut by a kill, its repair killed at the record's removal
    };
    for (const Row& row : {Row{"a step undone after a full disk", false}, Row{"a repair", true}}) {
        SCOPED_TRACE(row.what);
        Scratch node;
        const std::string boss = node.path("out/00f00123.cut");
        const std::string record = node.path("out/.ravlo-undo");
        write_file_bytes(node.path("SQUISH.CFG"), "Address 2:240/1\nOutbound " + node.path("out") + "\n");
        write_file_bytes(boss, subject_packet(boss_291, {"2:240/291 boss"}));
        // Longer than the tracker's netmail, so that the boss packet with it
        // still lies within the failed step's lengths.
        std::string point =
            packet_header(sweep_own_address, {2, 240, 291, 1}, "") +
            packed_message(sweep_own_address, {2, 240, 291, 1}, "2:240/291.1", std::string(4000, 'p') + "\r") +
            std::string(2, '\0');
        write_file_bytes(node.path("out/00f00123.pnt/00000001.cut"), point);
        const MailCount before = count_mail(node.root(), {});
        const Words traced = {"strace", "-f", "-qq", "-o", "/dev/null", "-P", boss, "-P", record};
        Words cut = traced;
        if (row.repair_killed) {
            // At the copy's write into the boss packet, behind the step block's.
            cut.insert(cut.end(), {"-e", "inject=pwrite64:signal=KILL:when=2"});
        } else {
            cut.insert(cut.end(), {"-e", "inject=pwrite64:error=ENOSPC:when=2", "-e", "inject=unlink:signal=KILL"});
        }
        ASSERT_NE(run_ravlo(node.root(), {}, cut).exit_code, 0);
        if (row.repair_killed) {
            Words repair = traced;
            repair.insert(repair.end(), {"-e", "inject=unlink:signal=KILL"});
            ASSERT_NE(run_ravlo(node.root(), {}, repair).exit_code, 0);
        }
        ASSERT_TRUE(node.exists("out/.ravlo-undo"));
        ASSERT_FALSE(node.exists("out/00f00123.bsy")) << node.tree();
        ASSERT_EQ(packed_message_count(file_bytes(boss)), 1) << "the step should be undone";
        pack_netmail(boss, boss_291, "Tracker 2:240/291");
        expect_settled(node.root(), {}, with_subject(before, "Tracker 2:240/291"));
    }
}

// A blank in a point directory's or a point file's name, which the record
// must read back as written. Killed just before the point file's delete
// (its mail already in the boss packet): later runs end with exit 0, leave
// no flag, and move the mail once; and once a flag left would have gone
// (the mailer's age rule), one more run still does not move it again.
TEST(RecordGuard, NamesWithBlanksReadBackFromTheRecord) {
    RAVLO_REQUIRE(have_seam(), "the seam preloads a library into the run");
    struct Row {
        const char* what;
        std::string point_file;  // below out/
    };
    const std::vector<Row> rows = {
        {"a point directory", "00f00123 x.pnt/00000001.cut"},
        {"a point file", "00f00123.pnt/00000001 x.cut"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scratch node;
        node.write("SQUISH.CFG", "Address 2:240/1\nOutbound out\n");
        node.write("out/00f00123.cut", subject_packet(boss_291, {"2:240/291 boss"}));
        node.write("out/" + row.point_file, subject_packet({2, 240, 291, 1}, {"2:240/291.1"}));
        const MailCount before = count_mail(node.root(), {});
        kill_with_seam(node.root(), {"unlink", row.point_file, 1, false, ""});
        ASSERT_TRUE(node.exists("out/" + row.point_file));
        ASSERT_EQ(packed_message_count(node.read("out/00f00123.cut")), 2) << "the mail should be in the boss packet";
        expect_settled(node.root(), {}, before);
        shell(node.root(), "find out -name '*.bsy' -delete");
        RunResult later = run_ravlo(node.root(), {});
        EXPECT_EQ(later.exit_code, 0) << later.output;
        EXPECT_EQ(mail_differences(count_mail(node.root(), {}), before), "") << later.output;
    }
}

namespace {

// A small ext4 image whose 128-byte inodes keep no birth time, loop-mounted
// on `directory`; unmounted (and its loop device freed) at the end.
class NoBirthTimeDisk {
public:
    explicit NoBirthTimeDisk(const std::string& directory) : directory_(directory) {
        const std::string image = directory + ".img";
        std::filesystem::create_directories(directory);
        mounted_ = shell("/", "truncate -s 8M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                                  "' && mount -o loop '" + image + "' '" + directory + "'")
                       .exit_code == 0;
    }
    ~NoBirthTimeDisk() {
        if (mounted_) shell("/", "umount -d '" + directory_ + "' || umount -l '" + directory_ + "'");
    }
    NoBirthTimeDisk(const NoBirthTimeDisk&) = delete;
    NoBirthTimeDisk& operator=(const NoBirthTimeDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string directory_;
    bool mounted_ = false;
};

std::string inode_of(const std::string& path) { return shell("/", "stat -c %i '" + path + "'").output; }

}  // namespace

// Where the file system keeps no birth time, a file's identity is its inode
// alone. Killed between two points' steps (the first point's file deleted,
// its step still in the record, so its point flag still up), a tracker that
// takes no point flag packs new mail for the first point, and its new file
// takes the freed inode. The repair must not take the finished step for an
// open one and cut the first point's mail out of the boss packet.
TEST(RecordGuard, ReusedInodeIsNoProofWithoutBirthTime) {
    RAVLO_REQUIRE(running_as_root(), "a loop mount of an ext4 image needs root");
    RAVLO_REQUIRE(have_seam() && have_program("mkfs.ext4") && have_program("mount"),
                  "the seam, mkfs.ext4 and mount are needed");
    Scratch scratch;
    NoBirthTimeDisk disk(scratch.path("disk"));
    RAVLO_REQUIRE(disk.mounted(), "this host cannot mount an ext4 image on a loop device");
    const std::string root = scratch.path("disk");
    write_file_bytes(root + "/SQUISH.CFG", "Address 2:240/1\nOutbound out\n");
    write_file_bytes(root + "/out/00f00123.cut", subject_packet(boss_291, {"2:240/291 boss"}));
    for (int point : {1, 2}) {
        write_file_bytes(root + "/out/00f00123.pnt/" + hex_name(0, point) + ".cut",
                         subject_packet({2, 240, 291, point}, {"2:240/291." + std::to_string(point)}));
    }
    RAVLO_REQUIRE(shell(root, "stat -c %W out/00f00123.cut").output == "0\n", "this ext4 keeps birth times");
    const MailCount before = count_mail(root, {});
    std::vector<std::string> order;
    for (const std::string& name : directory_order(root + "/out/00f00123.pnt")) order.push_back(name.substr(0, 8));
    ASSERT_EQ(order.size(), 2u);
    const std::string first = root + "/out/00f00123.pnt/" + order[0] + ".cut";
    const std::string freed = inode_of(first);
    // Before the second point's flag, a second name of the node's flag.
    kill_with_seam(root, {"linkat", order[1] + ".bsy", 1, false, ""});
    ASSERT_FALSE(entry_exists(first));
    ASSERT_TRUE(entry_exists(root + "/out/00f00123.pnt/" + order[0] + ".bsy"))
        << "the point flag goes only once the record's step block names another step";
    const int first_point = std::stoi(order[0], nullptr, 16);
    pack_netmail(first, {2, 240, 291, first_point}, "Tracker 2:240/291." + std::to_string(first_point));
    ASSERT_EQ(inode_of(first), freed) << "the tracker's new packet did not get the freed inode";
    expect_settled(root, {}, with_subject(before, "Tracker 2:240/291." + std::to_string(first_point)));
}

// A record, a flag or a temporary name that is a symbolic link to nowhere
// is no file of Ravlo's, nor a flag another program holds: the run stops
// with exit 255 and a message naming it, and neither follows the link nor
// writes or removes it; the point mail waits.
TEST(RecordGuard, DanglingLinksAreNeverFollowed) {
    struct Row {
        const char* what;
        std::string link;    // below the root
        bool links_refused;  // the run makes no second name of a flag, as on FAT
    };
    const std::vector<Row> rows = {
        {"the record", "out/.ravlo-undo", false},
        {"the record's temporary name", "out/..ravlo-undo.new", false},
        {"the node's flag", "out/00f00123.bsy", false},
        // A flag is made under a temporary name only where no nameless file can be linked into place.
        {"the node flag's temporary name", "out/.00f00123.bsy.new", true},
        {"the point's flag", "out/00f00123.pnt/00000001.bsy", false},
        {"the point's flag, placed whole", "out/00f00123.pnt/00000001.bsy", true},
        // A point flag is made under a temporary name only where no link of the node's flag can be.
        {"the point flag's temporary name", "out/00f00123.pnt/.00000001.bsy.new", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.links_refused && !have_program("strace")) continue;
        Scratch node;
        node.write("SQUISH.CFG", "Address 2:240/1\nOutbound out\n");
        const std::string point = subject_packet({2, 240, 291, 1}, {"2:240/291.1"});
        node.write("out/00f00123.pnt/00000001.cut", point);
        const std::string target = node.path("target");
        RAVLO_REQUIRE(make_symlink(target, node.path(row.link)), "this host makes no symbolic links");
        std::vector<std::string> wrapper;
        if (row.links_refused) {
            wrapper = {
                "strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=linkat", "-e", "inject=linkat:error=EPERM"};
        }
        RunResult run = run_ravlo(node.root(), {}, wrapper);
        EXPECT_EQ(run.exit_code, 255) << run.output;
        const std::string name = row.link.substr(row.link.rfind('/') + 1);
        EXPECT_TRUE(mentions(run.output, name)) << "no line names " << name << ":\n" << run.output;
        EXPECT_EQ(std::filesystem::read_symlink(node.path(row.link)).string(), target);
        EXPECT_FALSE(entry_exists(target));
        EXPECT_EQ(node.read("out/00f00123.pnt/00000001.cut"), point);
    }
}

// The tracker, taking no point flag, appends a netmail to the point packet
// after Ravlo has copied it. The point file then holds mail the boss packet
// does not: it is kept, the step undone (the boss packet as it was), and a
// line says so; the next run moves it, each message once.
TEST(RecordGuard, PointFileThatGrewAfterTheCopyIsKept) {
    RAVLO_REQUIRE(have_seam(), "the seam preloads a library into the run");
    Scratch node;
    node.write("SQUISH.CFG", "Address 2:240/1\nOutbound out\n");
    const std::string boss = subject_packet(boss_291, {"2:240/291 boss"});
    const std::string point = subject_packet({2, 240, 291, 1}, {"2:240/291.1"});
    const std::string more = packed_message(sweep_own_address, {2, 240, 291, 1}, "Tracker 2:240/291.1", "T\r");
    node.write("out/00f00123.cut", boss);
    node.write("out/00f00123.pnt/00000001.cut", point);
    node.write("more.bin", more + std::string(2, '\0'));
    const MailCount before = count_mail(node.root(), {});
    const std::string grow =
        "f=out/00f00123.pnt/00000001.cut; truncate -s $(($(stat -c %s $f) - 2)) $f; cat more.bin >> $f";
    // Once the copy is written into the boss packet.
    RunResult run = run_ravlo_with(node.root(), {}, {"pwrite", "00f00123.cut", 1, true, grow});
    const std::string grown = point.substr(0, point.size() - 2) + more + std::string(2, '\0');
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(node.read("out/00f00123.pnt/00000001.cut"), grown) << run.output;
    EXPECT_EQ(node.read("out/00f00123.cut"), boss) << "the step was not undone:\n" << run.output;
    // A line besides the remap line names the point file or its point.
    int naming = 0;
    for (const std::string& line : split_lines(run.output)) {
        naming += line.find("Remapping") == std::string::npos &&
                  (mentions(line, "00000001.cut") || line.find("2:240/291.1") != std::string::npos);
    }
    EXPECT_GE(naming, 1) << run.output;
    expect_settled(node.root(), {}, with_subject(before, "Tracker 2:240/291.1"));
}

// While a live run repairs the zone of a killed one, a second run says the
// zone is held by the live run, not by the dead run named in the record.
TEST(RecordGuard, HeldLineNamesTheRepairingRun) {
    RAVLO_REQUIRE(have_seam() && have_program("strace"), "the seam and strace are needed");
    Scratch node;
    write_file_bytes(node.path("SQUISH.CFG"), "Address 2:240/1\nOutbound " + node.path("out") + "\n");
    node.write("out/00f00123.cut", subject_packet(boss_291, {"2:240/291 boss"}));
    node.write("out/00f00123.pnt/00000001.cut", subject_packet({2, 240, 291, 1}, {"2:240/291.1"}));
    const MailCount before = count_mail(node.root(), {});
    ASSERT_NE(run_ravlo(node.root(), {},
                        {"strace", "-f", "-qq", "-o", "/dev/null", "-P", node.path("out/00f00123.cut"), "-e",
                         "inject=pwrite64:signal=KILL"})
                  .exit_code,
              0);
    const std::string record = node.read("out/.ravlo-undo");
    ASSERT_EQ(record.compare(0, 22, "Ravlo undo record\npid "), 0);
    const std::string dead = record.substr(22, record.find('\n', 22) - 22);
    // The second run, started while the repair puts the boss packet back.
    const std::string second = "echo $PPID > repairing.txt; " + std::string(RAVLO_BINARY) + " > second.txt";
    RunResult repair = run_ravlo_with(node.root(), {}, {"ftruncate", "00f00123.cut", 1, false, second});
    EXPECT_EQ(repair.exit_code, 0) << repair.output;
    EXPECT_NE(repair.output.find("Interrupted run repaired"), std::string::npos) << repair.output;
    std::string repairing = node.read("repairing.txt");
    repairing = repairing.substr(0, repairing.find('\n'));
    const std::string said = node.read("second.txt");
    EXPECT_NE(said.find("Outbound held by Ravlo run " + repairing + " "), std::string::npos)
        << "the repairing run is " << repairing << ", the dead one " << dead << ":\n"
        << said;
    EXPECT_EQ(said.find("Ravlo run " + dead + " "), std::string::npos) << said;
    expect_settled(node.root(), {}, before);
}

// Point directories that differ only in case, one written by hpt, one by an
// upper-case tracker, each with a file that keeps it: a run killed inside
// either twin's step is repaired in that twin, whose point flag goes; every
// netmail ends once. The zone's listing is read before the repair, and the
// repair must not find its point directory by the twin the listing is at.
TEST(RecordGuard, CaseTwinIsRepairedWhereTheStepWas) {
    RAVLO_REQUIRE(have_seam(), "the seam kills the run at the chosen call");
    // Each twin killed in, each made first (and so, on most file systems, listed first).
    for (const char* killed : {"00F00123.PNT/00000002.CUT", "00f00123.pnt/00000002.cut"})
    for (bool lower_first : {true, false}) {
        SCOPED_TRACE(std::string(killed) + (lower_first ? ", lower case made first" : ", upper case made first"));
        Scratch node;
        node.write("SQUISH.CFG", "Address 2:240/1\nOutbound out\n");
        node.write("out/00f00123.cut", subject_packet(boss_291, {"2:240/291 boss"}));
        // The same point in both: a repair in the wrong twin would find a point file there.
        for (int twin = 0; twin < 2; ++twin) {
            if ((twin == 0) == lower_first) {
                node.write("out/00f00123.pnt/00000002.cut", subject_packet({2, 240, 291, 2}, {"2:240/291.2 lower"}));
                node.write("out/00f00123.pnt/readme.txt", "kept\n");
            } else {
                node.write("out/00F00123.PNT/00000002.CUT", subject_packet({2, 240, 291, 2}, {"2:240/291.2 upper"}));
                node.write("out/00F00123.PNT/README.TXT", "kept\n");
            }
        }
        const MailCount before = count_mail(node.root(), {});
        kill_with_seam(node.root(), {"unlink", killed, 1, false, ""});
        const std::string twin = std::string(killed).substr(0, 12);
        ASSERT_TRUE(node.exists("out/" + std::string(killed)));
        ASSERT_TRUE(node.exists("out/" + twin + "/00000002.bsy")) << node.tree();
        RunResult repair = run_ravlo(node.root(), {});
        EXPECT_EQ(repair.exit_code, 0) << repair.output;
        EXPECT_NE(repair.output.find("Interrupted run repaired for 2:240/291 - step undone\n"), std::string::npos)
            << repair.output;
        expect_settled(node.root(), {}, before);
        EXPECT_EQ(node.tree().find(".bsy"), std::string::npos) << node.tree();
    }
}

// Where the file system keeps no birth time, an empty boss packet filled in
// place by the step is judged by its bytes behind the rewritten header: a
// run killed at the point packet's delete is undone once, not taken for
// finished with its point packet moved a second time.
TEST(RecordGuard, EmptyBossPacketFilledInPlaceWithoutBirthTime) {
    RAVLO_REQUIRE(running_as_root(), "a loop mount of an ext4 image needs root");
    RAVLO_REQUIRE(have_program("strace") && have_program("mkfs.ext4") && have_program("mount"),
                  "strace, mkfs.ext4 and mount are needed");
    Scratch scratch;
    NoBirthTimeDisk disk(scratch.path("disk"));
    RAVLO_REQUIRE(disk.mounted(), "this host cannot mount an ext4 image on a loop device");
    const std::string root = scratch.path("disk");
    write_file_bytes(root + "/SQUISH.CFG", "Address 2:240/1\nOutbound " + root + "/out\n");
    write_file_bytes(root + "/out/00f00123.cut", "");
    const std::string point = root + "/out/00f00123.pnt/00000001.cut";
    write_file_bytes(point, subject_packet({2, 240, 291, 1}, {"2:240/291.1"}));
    RAVLO_REQUIRE(shell(root, "stat -c %W out/00f00123.cut").output == "0\n", "this ext4 keeps birth times");
    MailCount before = count_mail(root, {});
    ASSERT_NE(
        run_ravlo(root, {}, {"strace", "-f", "-qq", "-o", "/dev/null", "-P", point, "-e", "inject=unlink:signal=KILL"})
            .exit_code,
        0);
    ASSERT_TRUE(entry_exists(point));
    expect_settled(root, {}, before);
}

// A repair that stops before the dead record says "step none" (a look that
// fails) keeps the flag it raised to guard the step, so that no mailer sends
// the boss packet the record still judges.
TEST(RecordGuard, StoppedRepairKeepsItsGuard) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to kill the run and make a look fail");
    Scratch node;
    const std::string point = node.path("out/00f00123.pnt/00000001.cut");
    write_file_bytes(node.path("SQUISH.CFG"), "Address 2:240/1\nOutbound " + node.path("out") + "\n");
    write_file_bytes(point, subject_packet({2, 240, 291, 1}, {"2:240/291.1"}));
    const MailCount before = count_mail(node.root(), {});
    ASSERT_NE(run_ravlo(node.root(), {},
                        {"strace", "-f", "-qq", "-o", "/dev/null", "-P", point, "-e", "inject=unlink:signal=KILL"})
                  .exit_code,
              0);
    // The dead run's flag gone (an age rule): the repair raises its own.
    std::filesystem::remove(node.path("out/00f00123.bsy"));
    RunResult stopped = run_ravlo(
        node.root(), {},
        {"strace", "-f", "-qq", "-o", "/dev/null", "-P", point, "-e", "trace=statx", "-e", "inject=statx:error=EIO"});
    EXPECT_EQ(stopped.exit_code, 255) << stopped.output;
    EXPECT_NE(stopped.output.find("Unable to tell whether"), std::string::npos) << stopped.output;
    EXPECT_TRUE(node.exists("out/00f00123.bsy")) << node.tree();
    EXPECT_NE(node.read("out/.ravlo-undo").find("\nstep 00F00123 CUT"), std::string::npos);
    expect_settled(node.root(), {}, before);
}
