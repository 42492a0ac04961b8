// A power loss at any instant of a run, on a real ext4 file system: the disk
// keeps only what the kernel had written to it, and the next run must still
// move every message and every attach line exactly once.
//
// The run is killed at one system call, and the image is copied at once,
// before the kernel writes back on its own (its journal commits every few
// seconds, its writeback later still): the copy holds what the syncs forced
// out and little else, as a disk does after the power goes. The copy is then
// mounted, which replays the journal as a reboot would, and run on again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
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

bool run_quietly(const Words& words) { return run_program("/", words, {}).exit_code == 0; }

// One worker's disk: an image file on a loop device, mounted on a directory,
// and a second device for the image as the power loss left it: a disk may
// come back under another device number after a reboot.
class LoopDisk {
public:
    LoopDisk(std::string directory, const std::string& template_image) : directory_(std::move(directory)) {
        std::filesystem::create_directories(mount_point());
        std::ofstream(configuration(), std::ios::binary) << kill_node_config(mount_point() + "/out");
        for (int which = 0; which < 2; ++which) {
            const std::string image = directory_ + "/device" + std::to_string(which) + ".img";
            if (!run_quietly({"cp", template_image, image})) return;
            // Workers that look for a free device at once may want the same one.
            for (int attempt = 0; devices_[which].empty() && attempt < 10; ++attempt) {
                RunResult attached = run_program("/", {"losetup", "--find", "--show", image}, {});
                if (attached.exit_code == 0) devices_[which] = attached.output.substr(0, attached.output.find('\n'));
                if (devices_[which].empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
    ~LoopDisk() {
        unmount();
        for (const std::string& device : devices_) {
            if (!device.empty()) run_quietly({"losetup", "-d", device});
        }
    }
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    // The image under the first device, as the kernel has written it.
    std::string image() const { return directory_ + "/device0.img"; }
    std::string mount_point() const { return directory_ + "/m"; }
    // The node's configuration for this mount point, beside the image.
    std::string configuration() const { return directory_ + "/SQUISH.CFG"; }
    Words configured() const { return {"-c" + configuration()}; }
    // Puts the bytes of `image_path` on device 0 or 1 and mounts it.
    bool mount(const std::string& image_path, int which = 0) {
        const std::string& device = devices_[which];
        if (device.empty()) return false;
        // Past the device's cache, which would keep what the last mount read.
        mounted_ = run_quietly({"dd", "if=" + image_path, "of=" + device, "bs=1M", "oflag=direct", "status=none"}) &&
                   run_quietly({"mount", "-t", "ext4", device, mount_point()});
        return mounted_;
    }
    void unmount() {
        // A program another worker starts may hold one of our files for a moment.
        for (int attempt = 0; mounted_ && attempt < 50; ++attempt) {
            if (run_quietly({"umount", mount_point()})) mounted_ = false;
            if (mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    std::string directory_;
    std::string devices_[2];
    bool mounted_ = false;
};

struct KillPoint {
    std::string syscall;
    int when;
};

// What one killed run and the run on the disk it left give: "" when the
// outbound ends as `reference` says, else what went wrong.
std::string lose_power_at(LoopDisk& disk, const std::string& template_image, const KillPoint& kill,
                          const Tree& reference, bool& killed) {
    killed = false;
    const std::string copy = disk.image() + ".after";
    if (!disk.mount(template_image)) return "no mount";
    RunResult run = run_ravlo(disk.mount_point(), disk.configured(),
                              signal_at(disk.mount_point(), kill.syscall, kill.when, "KILL"));
    if (run.exit_code == 0) {  // the call came after the run's last change
        disk.unmount();
        return "";
    }
    killed = true;
    // At once: what the disk holds now is what survives the power loss.
    bool copied = run_quietly({"cp", disk.image(), copy});
    disk.unmount();
    if (!copied || !disk.mount(copy, 1)) return "the image after the kill does not mount";
    RunResult next = run_ravlo(disk.mount_point(), disk.configured());
    Tree after = tree_with_bytes(disk.mount_point());
    disk.unmount();
    if (next.exit_code != 0 || !next.errors.empty()) return "the next run failed:\n" + next.output + next.errors;
    if (after != reference)
        return "the outbound differs in" + tree_differences(after, reference) + "\nnext run:\n" + next.output;
    return "";
}

}  // namespace

// Killed at every system call of a run on the node's files, the image copied
// at once and mounted, one more run: the outbound is byte for byte what one
// uninterrupted run leaves, so no message and no line is lost or doubled.
TEST(PowerLoss, RunCutByPowerLossIsFinishedByTheNext) {
    RAVLO_REQUIRE(running_as_root(), "a loop mount of an ext4 image needs root");
    RAVLO_REQUIRE(have_program("strace") && have_program("mkfs.ext4") && have_program("mount"),
                  "strace, mkfs.ext4 and mount are needed");
    Scratch scratch;
    const std::string template_image = scratch.path("template.img");
    RAVLO_REQUIRE(
        run_quietly({"truncate", "-s", "8M", template_image}) && run_quietly({"mkfs.ext4", "-q", "-F", template_image}),
        "mkfs.ext4 cannot make an image here");
    {
        LoopDisk setup(scratch.path("setup"), template_image);
        RAVLO_REQUIRE(setup.mount(template_image), "this host cannot mount an ext4 image on a loop device");
        write_kill_node(setup.mount_point());
        setup.unmount();  // the node itself is on disk before any run
        ASSERT_TRUE(run_quietly({"cp", setup.image(), template_image}));
    }

    // The reference, and the system calls a clean run makes on the node.
    Tree reference;
    std::vector<KillPoint> kills;
    {
        LoopDisk disk(scratch.path("reference"), template_image);
        ASSERT_TRUE(disk.mount(template_image));
        std::map<std::string, int> calls =
            node_calls(disk.mount_point(), scratch.path("calls.record"), disk.configured());
        reference = tree_with_bytes(disk.mount_point());
        for (const auto& [syscall, count] : calls) {
            for (int when = 1; when <= count; ++when) kills.push_back({syscall, when});
        }
    }
    ASSERT_GT(kills.size(), 50u) << "strace recorded too little";
    ASSERT_EQ(reference.count("out/00f00123.pnt"), 0u);

    // Workers take the kill points in turn, each on its own disk.
    const unsigned workers = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::string> failures(kills.size());
    std::vector<int> killed_runs(workers, 0);
    std::vector<std::thread> threads;
    for (unsigned w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            LoopDisk disk(scratch.path("worker" + std::to_string(w)), template_image);
            for (std::size_t i = w; i < kills.size(); i += workers) {
                bool killed = false;
                failures[i] = lose_power_at(disk, template_image, kills[i], reference, killed);
                killed_runs[w] += killed;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    int killed = 0;
    for (int count : killed_runs) killed += count;
    for (std::size_t i = 0; i < kills.size(); ++i) {
        EXPECT_EQ(failures[i], "") << "power lost at " << kills[i].syscall << " #" << kills[i].when;
    }
    EXPECT_GT(killed, 50);
}

// A point file deleted whose directory then cannot be synced may come back
// after a power loss: the run stops with the delete's message and leaves its
// flag and its record, which name that step for the next run.
TEST(PowerLoss, DeleteNotMadeDurableKeepsFlagAndRecord) {
    RAVLO_REQUIRE(have_program("strace"), "strace is needed to make a directory sync fail");
    Scratch node;
    write_kill_node(node.root());
    Scratch reference_node;
    write_kill_node(reference_node.root());
    ASSERT_EQ(run_ravlo(reference_node.root(), {}).exit_code, 0);

    Words failing = inject_failure(node.path("out/00f00123.pnt"), "fsync", "EIO", "1");
    failing.insert(failing.begin() + 1, {"-P", node.path("out/00f00124.pnt")});
    RunResult failed = run_ravlo(node.root(), {}, failing);
    EXPECT_EQ(failed.exit_code, 255);
    const std::string stop = stop_text("DELETE error of original Pointmessage");
    EXPECT_EQ(failed.output.substr(failed.output.size() - std::min(failed.output.size(), stop.size())), stop)
        << failed.output;
    const Tree left = tree_with_bytes(node.root());
    EXPECT_EQ(left.count("out/.ravlo-undo"), 1u);
    EXPECT_EQ(left.count("out/00f00123.bsy") + left.count("out/00f00124.bsy"), 1u);

    RunResult next = run_ravlo(node.root(), {});
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_NE(next.output.find("Interrupted run repaired"), std::string::npos) << next.output;
    // The configurations differ only in the scratch path they name.
    Tree after = tree_with_bytes(node.root());
    Tree expected = tree_with_bytes(reference_node.root());
    after.erase("SQUISH.CFG");
    expected.erase("SQUISH.CFG");
    EXPECT_EQ(tree_differences(after, expected), "");
}
