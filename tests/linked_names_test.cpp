// Names and links that lead elsewhere: a name holding a backslash, which a
// joined path would split into another file, and a point file that is its
// boss file under another name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/packets.h"
#include "support/scratch.h"

using namespace ravlo_test;

namespace {

const std::string config = "Address 1:1/1\nOutbound out\n";

std::string point_packet(int node, int point) { return packet({1, 1, 1, 0}, {1, 1, node, point}, "", 1); }

std::string remap(int node, int point) { return remap_line(Mail::packet, {1, 1, node, point}); }

}  // namespace

// ---- Backslashes ----------------------------------------------------------------

// "sub\00000001.cut" is one name on this host; a path joined from it would
// name sub/00000001.cut, a file the pass never sees. Neither is moved, and
// the point directory stays since it is not empty.
TEST(LinkedNames, PointFileNameWithABackslashIsPassedOver) {
    RAVLO_REQUIRE(backslash_in_names(), "a backslash separates names on this host");
    Scratch node;
    node.write("SQUISH.CFG", config);
    node.write("out/00010002.pnt/sub\\00000001.cut", point_packet(2, 1));
    node.write("out/00010002.pnt/sub/00000001.cut", point_packet(2, 1) + "nested");
    node.write("out/00010002.pnt/sub\\00000003.clo", "C:\\FILE.ZIP\r\n");
    node.write("out/00010002.pnt/00000002.cut", point_packet(2, 2));
    const std::string passed_over =
        tree_of({"out/00010002.pnt/", sized("out/00010002.pnt/sub\\00000001.cut", point_packet(2, 1)),
                 sized("out/00010002.pnt/sub\\00000003.clo", "C:\\FILE.ZIP\r\n"), "out/00010002.pnt/sub/",
                 sized("out/00010002.pnt/sub/00000001.cut", point_packet(2, 1) + "nested")});

    RunResult first = run_ravlo(node.root(), {});
    expect_run(first, banner() + scanning_line("out") + remap(2, 2) + "\n" + summary(1, 0), 0);
    const std::string after =
        tree_of({sized("SQUISH.CFG", config), "out/", sized("out/00010002.cut", point_packet(2, 2))}) + passed_over;
    EXPECT_EQ(node.tree(), tree_of(split_lines(after)));
    EXPECT_EQ(node.read("out/00010002.pnt/sub/00000001.cut"), point_packet(2, 1) + "nested");

    // The next run is not blocked by anything the first one left.
    RunResult second = run_ravlo(node.root(), {});
    expect_run(second, banner() + "Scanning outbound: out\n\nNothing to do\n\n", 0);
    EXPECT_EQ(node.tree(), tree_of(split_lines(after)));
}

// An empty directory "00010002\x.pnt" is no point directory: the packet in
// 00010002/x.pnt stays, and so do both directories; the point directory
// after it is handled as ever.
TEST(LinkedNames, PointDirectoryNameWithABackslashIsPassedOver) {
    RAVLO_REQUIRE(backslash_in_names(), "a backslash separates names on this host");
    Scratch node;
    node.write("SQUISH.CFG", config);
    node.make_directory("out/00010002\\x.pnt");
    node.write("out/00010002/x.pnt/00000001.cut", point_packet(2, 1));
    node.write("out/00010003.pnt/00000001.cut", point_packet(3, 1));
    const std::string after = tree_of(
        {sized("SQUISH.CFG", config), "out/", "out/00010002\\x.pnt/", "out/00010002/", "out/00010002/x.pnt/",
         sized("out/00010002/x.pnt/00000001.cut", point_packet(2, 1)), sized("out/00010003.cut", point_packet(3, 1))});

    RunResult first = run_ravlo(node.root(), {});
    expect_run(first, banner() + scanning_line("out") + remap(3, 1) + "\n" + summary(1, 0), 0);
    EXPECT_EQ(node.tree(), after);

    RunResult second = run_ravlo(node.root(), {});
    expect_run(second, banner() + "Scanning outbound: out\nNothing to do\n\n", 0);
    EXPECT_EQ(node.tree(), after);
}

// ---- Links to the boss file -------------------------------------------------------

// A point file that is its boss file would be copied into itself without
// end. The run stops before it writes anything, in test mode too, since a
// real run would refuse the move.
TEST(LinkedNames, PointFileThatIsItsBossFileStopsTheRun) {
    std::string long_flow;
    while (long_flow.size() < 5000) long_flow += "C:\\FILES\\A_FILE_ATTACHED_FOR_THE_POINT.ZIP\r\n";
    const std::string flow_line = "Remapping file attach 1:1/2.1 \xC4\x10 1:1/2\n";
    enum Link { point_links_to_boss, boss_links_to_point, hard_link };
    const struct {
        const char* name;
        const char* extension;
        Link link;
        std::string bytes;
        std::string remap_line;
    } cases[] = {
        {"packet, symbolic link", "cut", point_links_to_boss, point_packet(2, 0), remap(2, 1)},
        {"packet, symbolic link from the boss", "cut", boss_links_to_point, point_packet(2, 1), remap(2, 1)},
        {"packet, hard link", "cut", hard_link, point_packet(2, 0), remap(2, 1)},
        {"flow file, symbolic link", "clo", point_links_to_boss, long_flow, flow_line},
        {"flow file, hard link", "clo", hard_link, "C:\\A.ZIP\r\n", flow_line},
    };
    const std::string stop = "Point file is its own Bossnode file - aborted !\a\n\n";
    for (const auto& c : cases) {
        for (bool test_mode : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (test_mode ? ", test mode" : ""));
            Scratch node;
            node.write("SQUISH.CFG", config);
            const std::string boss = std::string("out/00010002.") + c.extension;
            const std::string point = std::string("out/00010002.pnt/00000001.") + c.extension;
            node.make_directory("out/00010002.pnt");
            bool made;
            if (c.link == boss_links_to_point) {
                node.write(point, c.bytes);
                made = make_symlink("00010002.pnt/00000001." + std::string(c.extension), node.path(boss));
            } else {
                node.write(boss, c.bytes);
                made = c.link == hard_link ? make_hard_link(node.path(boss), node.path(point))
                                           : make_symlink("../00010002." + std::string(c.extension), node.path(point));
            }
            // Windows test hosts make no symbolic links; hard links they do.
            if (!made && c.link != hard_link && drive_letter_paths()) continue;
            ASSERT_TRUE(made);
            const std::string before = node.tree();
            RunResult run = run_ravlo(
                node.root(), test_mode ? std::vector<std::string>{"-t", "-lravlo.log"} : std::vector<std::string>{});
            expect_run(run,
                       banner() + (test_mode ? test_mode_notice() : "") + scanning_line("out") + c.remap_line + stop,
                       255);
            EXPECT_EQ(node.tree(), before);
            EXPECT_EQ(node.read(boss), c.bytes);
            EXPECT_EQ(node.read(point), c.bytes);
        }
    }
}
