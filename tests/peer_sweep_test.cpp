// A run killed at one system call on a small live node, then one peer acting
// as the flags left on disk let it (the mailer sending the boss files, the
// tracker packing mail for the boss or a point, a point's session taking its
// files), then two more runs: every netmail and every flow line ends exactly
// once, in a boss packet that reads to its end, in a point file still
// waiting, or with the peer that took it; the last run ends with exit 0 and
// leaves no record, flag or temporary name of Ravlo's.
//
// Which calls. A kill before a call leaves the disk as the calls before it
// left it, so every call that changes no file (a look, a read, a sync,
// which no power loss follows here) leaves the state that a kill at the next
// changing call leaves. The sweep kills at every call that changes a file,
// which gives each state a kill can leave once, at the calls on both sides
// of each flag's or record's removal, and at every 5th of the other calls,
// which checks that these add nothing. No randomness: the same calls on
// every host, in order.
//
// Which peers. Each action a peer may take on a boss node named by the
// record (or the record being made) at the kill, and on that node's points:
// the repair judges that node alone, and a node of a zone without a record
// is as no run left it. Kills where no record is there have no peer act.
//
// The kill points are dealt to a few shards by their place, so that the
// test runner spreads them over its workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/host_support.h"
#include "support/kill_node.h"
#include "support/scratch.h"
#include "support/sweep_node.h"

using namespace ravlo_test;

namespace {

using Words = std::vector<std::string>;

constexpr int shard_count = 6;
constexpr std::size_t other_call_stride = 5;

struct KillPoint {
    std::size_t at;  // its place among the calls of a clean run, from 1
    std::string syscall;
    int when;          // which call of that name, from 1
    std::string what;  // the call and the file it names, below the root
};

// "name(<path>" of a strace line made with -y, the path below `root`.
std::string call_text(const std::string& name, const std::string& line, const std::string& root) {
    std::size_t start = line.find(root + "/");
    std::string path;
    if (start != std::string::npos) {
        start += root.size() + 1;
        std::size_t end = line.find_first_of("\">", start);
        path = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    return name + "(" + path + ")";
}

bool changes_files(const std::string& name, const std::string& line) {
    static const char* const changing[] = {
        "pwrite64", "write", "copy_file_range", "ftruncate", "renameat2", "rename",    "renameat", "unlink",
        "unlinkat", "rmdir", "mkdir",           "mkdirat",   "utimensat", "fallocate", "linkat",   "link"};
    for (const char* call : changing) {
        if (name == call) return true;
    }
    return (name == "openat" || name == "open") && line.find("O_CREAT") != std::string::npos;
}

bool removes_flag_or_record(const std::string& name, const std::string& line) {
    if (name != "unlink" && name != "unlinkat") return false;
    return line.find(".bsy\"") != std::string::npos || line.find(".ravlo-undo\"") != std::string::npos;
}

// The calls a clean run makes on the node's files, and those the sweep kills at.
std::vector<KillPoint> kill_points(std::size_t& all_calls) {
    Scratch clean;
    write_sweep_node(clean.root());
    const std::string record = clean.path("calls.record");
    Words wrapper = {"strace", "-f", "-qq", "-y", "-o", record};
    for (const std::string& word : sweep_traced_paths(clean.root())) wrapper.push_back(word);
    RunResult run = run_ravlo(clean.root(), {}, wrapper);
    if (run.exit_code != 0) return {};
    const SyscallRecord calls = read_syscall_record(record);
    all_calls = calls.in_order.size();
    std::vector<bool> chosen(calls.in_order.size(), false);
    std::map<std::string, int> seen;
    std::vector<KillPoint> points;
    for (std::size_t i = 0; i < calls.in_order.size(); ++i) {
        const auto& [name, line] = calls.in_order[i];
        if (changes_files(name, line) || i % other_call_stride == 0) chosen[i] = true;
        if (removes_flag_or_record(name, line)) {
            for (std::size_t near = i > 0 ? i - 1 : 0; near <= i + 1 && near < chosen.size(); ++near)
                chosen[near] = true;
        }
    }
    for (std::size_t i = 0; i < calls.in_order.size(); ++i) {
        const auto& [name, line] = calls.in_order[i];
        int when = ++seen[name];
        if (chosen[i]) points.push_back({i + 1, name, when, call_text(name, line, clean.root())});
    }
    return points;
}

Words kill_words(const std::string& root, const KillPoint& kill) {
    Words words = {"strace",
                   "-f",
                   "-qq",
                   "-o",
                   "/dev/null",
                   "-e",
                   "inject=" + kill.syscall + ":signal=KILL:when=" + std::to_string(kill.when)};
    for (const std::string& word : sweep_traced_paths(root)) words.push_back(word);
    return words;
}

// The boss nodes the record (or the record being made) names in its node block.
std::vector<std::size_t> recorded_bosses(const std::string& root) {
    std::vector<std::size_t> bosses;
    for (const char* zone : {"out", "out.003"}) {
        for (const char* name : {"/.ravlo-undo", "/..ravlo-undo.new"}) {
            const std::string bytes = file_bytes(root + "/" + zone + name);
            if (bytes.size() < 512 + 13 || bytes.compare(512, 5, "node ") != 0) continue;
            const std::string node = lower_case(bytes.substr(517, 8));
            for (std::size_t b = 0; b < sweep_bosses().size(); ++b) {
                const SweepBoss& boss = sweep_bosses()[b];
                if (boss.zone_directory == zone && hex_name(boss.address.net, boss.address.node) == node &&
                    std::find(bosses.begin(), bosses.end(), b) == bosses.end()) {
                    bosses.push_back(b);
                }
            }
        }
    }
    return bosses;
}

// The last line a run printed that says something.
std::string last_line(const std::string& output) {
    std::vector<std::string> lines = split_lines(output);
    while (!lines.empty() && (lines.back().empty() || lines.back() == "\a")) lines.pop_back();
    if (lines.empty()) return "";
    std::string line = lines.back();
    line.erase(std::remove(line.begin(), line.end(), '\a'), line.end());
    return line;
}

struct Outcome {
    bool killed = false;
    std::vector<PeerAction> may_act;  // the actions the flags let happen, with work to do
    std::string wrong;                // "" when every piece ended once and nothing is left
};

// Killed at `kill`, then `action` if the flags allow it, then two runs.
Outcome run_case(const KillPoint& kill, const PeerAction* action) {
    Outcome outcome;
    Scratch node;
    write_sweep_node(node.root());
    RunResult killed = run_ravlo(node.root(), {}, kill_words(node.root(), kill));
    if (killed.exit_code == 0) return outcome;  // never reached: another path than the clean run's
    outcome.killed = true;
    if (!action) {
        for (std::size_t boss : recorded_bosses(node.root())) {
            for (const PeerAction& each : every_peer_action()) {
                if (each.boss == boss && peer_may_act(node.root(), each) && peer_has_work(node.root(), each)) {
                    outcome.may_act.push_back(each);
                }
            }
        }
    }
    Taken taken;
    if (action) {
        if (!peer_may_act(node.root(), *action)) return outcome;
        peer_act(node.root(), *action, taken);
    }
    RunResult first = run_ravlo(node.root(), {});
    RunResult second = run_ravlo(node.root(), {});
    if (second.exit_code != 0) {
        outcome.wrong +=
            " second run exit " + std::to_string(second.exit_code) + " (" + last_line(second.output) + ");";
    }
    outcome.wrong += mail_differences(count_mail(node.root(), taken), mail_after(action));
    if (!outcome.wrong.empty() && second.exit_code == 0 && first.exit_code != 0) {
        outcome.wrong += " first run exit " + std::to_string(first.exit_code) + " (" + last_line(first.output) + ");";
    }
    return outcome;
}

class KilledRunThenEachPeer : public testing::TestWithParam<int> {};

TEST_P(KilledRunThenEachPeer, EveryPieceEndsOnceAndNothingIsLeft) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to kill a run at a chosen system call");
    std::size_t all_calls = 0;
    const std::vector<KillPoint> points = kill_points(all_calls);
    ASSERT_GT(points.size(), 80u) << "strace recorded too little";
    // A clean run, for a start: the node moves whole.
    {
        Scratch node;
        write_sweep_node(node.root());
        ASSERT_EQ(run_ravlo(node.root(), {}).exit_code, 0);
        const MailCount moved = count_mail(node.root(), {});
        ASSERT_EQ(mail_differences(moved, sweep_mail()), "");
    }

    int kills = 0;
    int cases = 0;
    std::vector<std::string> failures;
    std::map<std::string, std::vector<std::size_t>> failing_calls;  // by peer, the kill points' places
    for (std::size_t p = static_cast<std::size_t>(GetParam()); p < points.size(); p += shard_count) {
        const KillPoint& kill = points[p];
        const Outcome alone = run_case(kill, nullptr);
        if (!alone.killed) continue;
        ++kills;
        ++cases;
        const std::string where = "#" + std::to_string(kill.at) + " " + kill.what;
        if (!alone.wrong.empty()) {
            failures.push_back(where + " | no peer:" + alone.wrong);
            failing_calls["no peer"].push_back(kill.at);
        }
        for (const PeerAction& action : alone.may_act) {
            const Outcome outcome = run_case(kill, &action);
            ++cases;
            if (outcome.wrong.empty()) continue;
            failures.push_back(where + " | " + peer_text(action) + ":" + outcome.wrong);
            // By the kind of action, without its address.
            std::string peer = peer_text(action);
            peer = peer.substr(0, peer.rfind(' ')) + (action.point ? " of a point" : "");
            failing_calls[peer].push_back(kill.at);
        }
    }
    std::string report;
    constexpr std::size_t shown = 25;
    for (std::size_t i = 0; i < failures.size() && i < shown; ++i) report += failures[i] + "\n";
    if (failures.size() > shown) report += "... and " + std::to_string(failures.size() - shown) + " more\n";
    for (const auto& [peer, places] : failing_calls) {
        report += peer + " fails after the kill at #";
        for (std::size_t i = 0; i < places.size(); ++i) report += (i ? "," : "") + std::to_string(places[i]);
        report += "\n";
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << cases << " cases (" << kills << " kills of "
                                  << all_calls << " calls) fail:\n"
                                  << report;
    EXPECT_GT(kills, 5);
    // The peers act on the nodes the record names: none acting means the
    // record's node block no longer reads here, and the sweep would be idle.
    EXPECT_GT(cases - kills, kills) << "few peers acted: does recorded_bosses still read the record?";
}

INSTANTIATE_TEST_SUITE_P(Shards, KilledRunThenEachPeer, testing::Range(0, shard_count));

}  // namespace
