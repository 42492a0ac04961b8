// Another program writing in the outbound while a run works there: what the
// platform layer saw a moment ago must not hide what that program did. A
// tracker's new boss packet is appended to, not doubled; a boss packet the
// mailer has sent and deleted is made again, not assumed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/packets.h"
#include "support/scratch.h"
#include "support/seam.h"

using namespace ravlo_test;

namespace {

std::string point_packet(int net, int node, int point) { return packet({2, 240, 1, 0}, {2, net, node, point}, "", 1); }

std::string boss_packet(int net, int node) { return packet({2, 240, 1, 0}, {2, net, node, 0}, "", 1); }

struct Case {
    const char* what;
    std::vector<std::string> point_files;  // below out/, one packet each, for point 1, 2, ... in turn
    SeamAction other;                      // what the other program does, and when
    std::string boss;                      // the boss packet left behind, below out/
    int boss_messages;
};

TEST(OtherWriter, IsSeenByTheRun) {
    RAVLO_REQUIRE(have_seam(), "the seam preloads a library into the run");
    const std::vector<Case> cases = {
        // The zone outbound was read while its names were all lower case.
        {"a tracker writes an upper-case boss packet after the run has read the outbound",
         {"00f00002.pnt/00000001.cut"},
         {"open", "out/00f00002.pnt", 1, false, "cp tracker.cut out/00F00002.CUT"},
         "00F00002.CUT",
         2},
        // The first point directory's mail made the boss packet.
        {"the mailer sends and deletes the boss packet the run made, between two case twins",
         {"00f00123.pnt/00000001.cut", "00F00123.PNT/00000002.CUT"},
         {"rmdir", ".pnt", 1, true, "rm -f out/00f00123.cut"},
         "00f00123.cut",
         1},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.what);
        Scratch node;
        node.write("squish.cfg", "Address 2:240/1\nOutbound out\n");
        const std::string boss_directory = one.boss.substr(0, 8);
        const int net = std::stoi(boss_directory.substr(0, 4), nullptr, 16);
        const int boss_node = std::stoi(boss_directory.substr(4), nullptr, 16);
        node.write("tracker.cut", boss_packet(net, boss_node));
        int point = 0;
        for (const std::string& file : one.point_files)
            node.write("out/" + file, point_packet(net, boss_node, ++point));
        // The remap lines come in the order the run meets the point directories.
        std::string remaps;
        std::vector<std::string> met = directory_order(node.path("out"));
        for (const std::string& directory : met) {
            for (std::size_t i = 0; i < one.point_files.size(); ++i) {
                if (one.point_files[i].compare(0, directory.size() + 1, directory + "/") != 0) continue;
                remaps += remap_line(Mail::packet, {2, net, boss_node, static_cast<int>(i) + 1}) + "\n";
            }
        }
        RunResult run = run_ravlo_with(node.root(), {}, one.other);
        const int moved = static_cast<int>(one.point_files.size());
        expect_run(run, banner() + scanning_line("out") + remaps + summary(moved, 0), 0);
        EXPECT_EQ(node.tree(), tree_of({"out/", sized("out/" + one.boss, node.read("out/" + one.boss)),
                                        sized("squish.cfg", node.read("squish.cfg")),
                                        sized("tracker.cut", node.read("tracker.cut"))}));
        EXPECT_EQ(packed_message_count(node.read("out/" + one.boss)), one.boss_messages);
    }
}

}  // namespace
