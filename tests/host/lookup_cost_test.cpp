// The cost of a run, counted in system calls: over an outbound of one-case
// names it reads each directory a fixed number of times, finding a boss file
// absent never reads the outbound again, and each point directory costs the
// same number of calls however many there are.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/host_support.h"
#include "support/packets.h"
#include "support/scratch.h"

namespace {

using ravlo_test::Scratch;
using ravlo_test::SyscallRecord;

struct Outbound {
    const char* name;
    const char* directory;  // as on disk
    bool upper;             // point directories and files in upper case
};

// Runs ravlo on `points` point directories, each with one packet and one
// flow file and no boss files yet, and returns strace's record.
SyscallRecord run_counted(const Outbound& outbound, int points) {
    Scratch scratch;
    scratch.write("SQUISH.CFG", "Address 2:240/100\nOutbound out\n");
    const std::string packet = ravlo_test::packet({2, 240, 1, 1}, {2, 240, 1, 0}, "", 1);
    for (int i = 1; i <= points; ++i) {
        char point_directory[32];
        std::snprintf(point_directory, sizeof point_directory, outbound.upper ? "%s/00F0%04X.PNT" : "%s/00f0%04x.pnt",
                      outbound.directory, i);
        scratch.write(std::string(point_directory) + (outbound.upper ? "/00000001.CUT" : "/00000001.cut"), packet);
        scratch.write(std::string(point_directory) + (outbound.upper ? "/00000001.CLO" : "/00000001.clo"),
                      "^c:\\file.txt\r\n");
    }
    const std::string trace = scratch.path("strace.record");
    ravlo_test::RunResult run = ravlo_test::run_ravlo(scratch.root(), {}, {"strace", "-f", "-qq", "-o", trace});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.errors, "");
    EXPECT_NE(run.output.find(std::to_string(points) + " message(s) successfully remapped"), std::string::npos);
    // Every point directory was emptied and removed, its mail at the boss.
    std::string tree = scratch.tree();
    EXPECT_EQ(tree.find(".pnt"), std::string::npos);
    EXPECT_EQ(tree.find(".PNT"), std::string::npos);
    EXPECT_NE(tree.find("/00f00001.cut"), std::string::npos);
    return ravlo_test::read_syscall_record(trace);
}

TEST(HostLookupCost, ConstantPerPointDirectory) {
    RAVLO_REQUIRE(ravlo_test::have_program("strace"), "strace is not installed");
    const Outbound outbounds[] = {
        {"lower case", "out", false},
        {"upper case", "OUT", true},
    };
    constexpr int small = 20;
    constexpr int large = 4 * small;
    for (const Outbound& outbound : outbounds) {
        SCOPED_TRACE(outbound.name);
        SyscallRecord few = run_counted(outbound, small);
        SyscallRecord many = run_counted(outbound, large);
        ASSERT_GT(few.calls["getdents64"], 0) << "strace recorded nothing";

        // Per point directory, a small fixed number of calls of each kind.
        const int added = large - small;
        const int stats_few = few.calls["newfstatat"] + few.calls["statx"] + few.calls["stat"] + few.calls["lstat"];
        const int stats_many =
            many.calls["newfstatat"] + many.calls["statx"] + many.calls["stat"] + many.calls["lstat"];
        // One listing of the point directory serves its four searches.
        EXPECT_LE(many.calls["getdents64"] - few.calls["getdents64"], 2 * added);
        // The node's flag, a point flag for each file, the created boss
        // files and the point directory's sync after each delete add a few
        // of their own: a flag is made beside its name, and before a point
        // file goes, the boss file and both flags are asked whether they are
        // still the run's.
        EXPECT_LE(many.calls["openat"] + many.calls["open"] - few.calls["openat"] - few.calls["open"], 9 * added);
        EXPECT_LE(stats_many - stats_few, 31 * added);
        // And all calls together: each point directory's two files cost 90
        // calls here in lower case and 92 in upper case (more spellings
        // asked), its three console lines one write each, however many
        // there are.
        int total_few = 0;
        int total_many = 0;
        for (const auto& call : few.calls) total_few += call.second;
        for (const auto& call : many.calls) total_many += call.second;
        EXPECT_LE(total_many - total_few, 93 * added);

        // The outbound itself is read the same few times, however many boss
        // files are looked for and found absent.
        const std::string directory = outbound.directory;
        EXPECT_GT(few.directory_reads[directory], 0);
        EXPECT_LE(many.directory_reads[directory], few.directory_reads[directory] + 2);
        EXPECT_LE(many.directory_reads[directory], 8);

        // Each point directory is read once, for its four searches (busy flags,
        // packets, flow files, emptiness), and nothing else.
        for (int i = 1; i <= large; ++i) {
            char point_directory[32];
            std::snprintf(point_directory, sizeof point_directory,
                          outbound.upper ? "%s/00F0%04X.PNT" : "%s/00f0%04x.pnt", outbound.directory, i);
            EXPECT_LE(many.directory_reads[point_directory], 2) << point_directory;
        }
        // No file is asked about more than a few times by name: a boss file
        // at its lookup, its step's open and before its point file goes; a
        // point flag before its point file goes and at its removal, twice.
        for (const auto& named : many.path_stats) EXPECT_LE(named.second, 4) << named.first;
    }
}

}  // namespace
