// The cost of a run, counted in system calls: over an outbound of one-case
// names it reads each directory a fixed number of times, finding a boss file
// absent never reads the outbound again, and each further point directory
// costs as many calls as the ones before it.
#include <gtest/gtest.h>

#include <algorithm>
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

// The calls of each kind in a record: all of them, the looks at a name, the
// opens, the directory reads.
struct Counts {
    double total = 0;
    double stats = 0;
    double opens = 0;
    double reads = 0;
};

Counts counts_of(SyscallRecord& record) {
    Counts counts;
    for (const auto& call : record.calls) counts.total += call.second;
    counts.stats = record.calls["newfstatat"] + record.calls["statx"] + record.calls["stat"] + record.calls["lstat"];
    counts.opens = record.calls["openat"] + record.calls["open"];
    counts.reads = record.calls["getdents64"];
    return counts;
}

// The most looks at any one name.
int most_looks_at_a_name(const SyscallRecord& record) {
    int most = 0;
    for (const auto& named : record.path_stats) most = std::max(most, named.second);
    return most;
}

TEST(HostLookupCost, ConstantPerPointDirectory) {
    RAVLO_REQUIRE(ravlo_test::have_program("strace"), "strace is not installed");
    const Outbound outbounds[] = {
        {"lower case", "out", false},
        {"upper case", "OUT", true},
    };
    constexpr int small = 20;
    for (const Outbound& outbound : outbounds) {
        SCOPED_TRACE(outbound.name);
        SyscallRecord few = run_counted(outbound, small);
        SyscallRecord more = run_counted(outbound, 2 * small);
        SyscallRecord many = run_counted(outbound, 4 * small);
        ASSERT_GT(few.calls["getdents64"], 0) << "strace recorded nothing";

        // What each further point directory costs, of each kind of call, is
        // the same however many there are already: the cost is linear in the
        // outbound, whatever it is.
        const Counts one = counts_of(few);
        const Counts two = counts_of(more);
        const Counts four = counts_of(many);
        auto per_directory = [](double from, double to, int added) { return (to - from) / added; };
        const struct {
            const char* kind;
            double first, then;
        } growth[] = {
            {"all calls", per_directory(one.total, two.total, small), per_directory(two.total, four.total, 2 * small)},
            {"looks", per_directory(one.stats, two.stats, small), per_directory(two.stats, four.stats, 2 * small)},
            {"opens", per_directory(one.opens, two.opens, small), per_directory(two.opens, four.opens, 2 * small)},
            {"reads", per_directory(one.reads, two.reads, small), per_directory(two.reads, four.reads, 2 * small)},
        };
        for (const auto& kind : growth) EXPECT_LE(kind.then, kind.first + 0.25) << kind.kind;

        // The outbound itself is read the same few times, however many boss
        // files are looked for and found absent.
        const std::string directory = outbound.directory;
        EXPECT_GT(few.directory_reads[directory], 0);
        EXPECT_LE(many.directory_reads[directory], few.directory_reads[directory] + 2);
        // Read through once, by the scan's search: the lookups of the record,
        // the flags and the boss files take their index of mixed-case names
        // from that read (one read with entries, one that finds the end).
        EXPECT_LE(few.directory_reads[directory], 2);

        // Each point directory is read once, for its four searches (busy flags,
        // packets, flow files, emptiness), and nothing else.
        for (int i = 1; i <= 4 * small; ++i) {
            char point_directory[32];
            std::snprintf(point_directory, sizeof point_directory,
                          outbound.upper ? "%s/00F0%04X.PNT" : "%s/00f0%04x.pnt", outbound.directory, i);
            EXPECT_LE(many.directory_reads[point_directory], 2) << point_directory;
        }
        // No name is looked at more often in a larger outbound.
        EXPECT_EQ(most_looks_at_a_name(many), most_looks_at_a_name(few));
    }
}

}  // namespace
