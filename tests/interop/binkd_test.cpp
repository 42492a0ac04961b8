// A real mailer next to Ravlo: binkd sends every file of the boss node's
// crash flow file as Ravlo leaves it; while binkd is in session with a boss
// node or a point, Ravlo leaves that node's or that point's mail for the next
// run; and binkd keeps away from a point whose flag Ravlo holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/crashmail.h"
#include "support/driver_node.h"
#include "support/packets.h"
#include "support/scratch.h"
#include "support/seam.h"

using namespace ravlo_test;

namespace {

// A port on 127.0.0.1 that nothing listens on just now.
int free_loopback_port() {
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    int port = -1;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(probe);
    return port;
}

// A program run in the background, stopped by its process id at the latest
// when the test ends.
class Process {
public:
    Process(const std::vector<std::string>& words, const std::string& directory) {
        std::vector<std::string> copy = words;
        std::vector<char*> argv;
        for (std::string& word : copy) argv.push_back(word.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int nothing = open("/dev/null", O_RDWR);
            dup2(nothing, 0);
            dup2(nothing, 1);
            dup2(nothing, 2);
            if (chdir(directory.c_str()) != 0) _exit(126);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Process() { stop(); }

    // The exit code once the program ends within `seconds`; -1 if it was
    // still running and had to be stopped.
    int wait(int seconds) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        stop();
        return -1;
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::string binkd_config(const Scratch& place, const std::string& side, const std::string& address, int listen_port) {
    const std::string root = place.path(side);
    return "domain fidonet " + root +
           "/out 2\n"
           "address " +
           address +
           "@fidonet\n"
           "sysname \"" +
           side +
           "\"\nsysop \"test\"\nlocation \"test\"\nnodeinfo 300,TCP,BINKP\n"
           "inbound " +
           root + "/in\ninbound-nonsecure " + root + "/in\ntemp-inbound " + root +
           "/tmp\n"
           "log " +
           root +
           "/binkd.log\nloglevel 4\nconlog 0\n"
           "bindaddr 127.0.0.1\nlisten 127.0.0.1:" +
           std::to_string(listen_port) + "\n";
}

// Until `condition` holds, for `seconds` at most; whether it held.
template <typename Condition>
bool wait_until(Condition condition, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One side of a binkd pair: its directory under the scratch root, which
// holds its in, tmp and out (the outbound of zone 2), its address, and lines
// added to its configuration.
struct BinkdSide {
    std::string name;
    std::string address;
    std::string lines;
};

// A binkd pair on 127.0.0.1 under `place`, `calling` knowing `answering` as a
// link with `password` ("-" for none).
void configure_binkd_sides(const Scratch& place, const BinkdSide& answering, const BinkdSide& calling,
                           const std::string& password) {
    const int answering_port = free_loopback_port();
    const int calling_port = free_loopback_port();
    ASSERT_GT(answering_port, 0);
    ASSERT_GT(calling_port, 0);
    for (const std::string& side : {answering.name, calling.name}) {
        for (const char* directory : {"/in", "/tmp", "/out"}) place.make_directory(side + directory);
    }
    place.write(answering.name + "/binkd.cfg",
                binkd_config(place, answering.name, answering.address, answering_port) + answering.lines);
    place.write(calling.name + "/binkd.cfg", binkd_config(place, calling.name, calling.address, calling_port) +
                                                 calling.lines + "node " + answering.address + "@fidonet 127.0.0.1:" +
                                                 std::to_string(answering_port) + " " + password + "\n");
}

// "receiver" is the boss node 2:240/291, "sender" the node `sender_address`
// that calls it, with `sender_lines` added to its configuration.
void configure_binkd_pair(const Scratch& place, const std::string& sender_address, const std::string& sender_lines) {
    configure_binkd_sides(place, {"receiver", "2:240/291", ""}, {"sender", sender_address, sender_lines}, "-");
}

bool listening(const Scratch& place, const std::string& side = "receiver") {
    const std::string line = "listen on 127.0.0.1:";
    return wait_until([&] { return place.read(side + "/binkd.log").find(line) != std::string::npos; }, 10);
}

const std::vector<std::string> receiver_server = {"binkd", "-s", "receiver/binkd.cfg"};
// One call, client only, then the sender quits.
const std::vector<std::string> sender_poll = {"binkd", "-p", "-c", "sender/binkd.cfg"};

// Bytes compared, with only their sizes and the first difference shown: a
// packet is too long to print.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected) return ::testing::AssertionSuccess();
    std::size_t at =
        std::mismatch(got.begin(), got.begin() + std::min(got.size(), expected.size()), expected.begin()).first -
        got.begin();
    return ::testing::AssertionFailure() << got.size() << " bytes instead of " << expected.size()
                                         << ", the first difference at offset " << at;
}

// The files binkd received, taken out of the receiver's inbound.
std::vector<std::string> take_received(const Scratch& place) {
    std::vector<std::string> files;
    for (const std::string& name : directory_order(place.path("receiver/in"))) {
        files.push_back(place.read("receiver/in/" + name));
        std::remove(place.path("receiver/in/" + name).c_str());
    }
    return files;
}

// One session: the receiver listens, the sender calls it once and quits.
void one_session(const Scratch& place) {
    Process receiver(receiver_server, place.root());
    ASSERT_TRUE(listening(place)) << place.read("receiver/binkd.log");
    Process sender(sender_poll, place.root());
    EXPECT_EQ(sender.wait(60), 0) << place.read("sender/binkd.log");
}

}  // namespace

TEST(BinkdInterop, SendsEveryFileOfTheRemappedFlowFile) {
    RAVLO_REQUIRE(have_program("binkd"), "binkd is not installed (apt-get install -y binkd)");
    Scratch place;

    // The sending node 2:240/100 holds crash file attaches for points of its
    // boss link 2:240/291: a boss flow file ending in 0x1A, and a point flow
    // file with LF-only lines.
    const std::vector<std::string> names = {"old.zip", "first.zip", "second.tic"};
    for (const std::string& name : names) place.write("files/" + name, "bytes of " + name + "\n");
    const std::string sender_out = place.path("sender/out");
    place.write("sender/out/00f00123.clo", place.path("files/old.zip") + "\r\n\x1A");
    place.write("sender/out/00f00123.pnt/00000001.clo",
                place.path("files/first.zip") + "\n" + place.path("files/second.tic") + "\n");
    place.write("SQUISH.CFG", "Address 2:240/100\nOutbound " + sender_out + "\n");

    RunResult run = run_ravlo(place.root(), {});
    ASSERT_EQ(run.output, banner() + "Scanning outbound: " + sender_out +
                              "\nRemapping file attach 2:240/291.1 \xC4\x10 2:240/291\n\n"
                              "1 file attach(s) successfully remapped\n\n");
    ASSERT_EQ(run.errors, "");
    ASSERT_EQ(run.exit_code, 0);
    ASSERT_EQ(place.read("sender/out/00f00123.clo"), place.path("files/old.zip") + "\r\n" +
                                                         place.path("files/first.zip") + "\r\n" +
                                                         place.path("files/second.tic") + "\r\n");

    ASSERT_NO_FATAL_FAILURE(configure_binkd_pair(place, "2:240/100", ""));
    ASSERT_NO_FATAL_FAILURE(one_session(place));

    for (const std::string& name : names) {
        EXPECT_EQ(place.read("receiver/in/" + name), "bytes of " + name + "\n")
            << place.read("sender/binkd.log") << place.read("receiver/binkd.log");
    }
}

// While binkd sends the boss node's packet, slowed down so that the session
// lasts some ten seconds with binkd's busy flag up, a run leaves that node's
// point mail alone and says so. After the session the next run moves it, a
// second session sends it, and the boss node's crashmail tosses every message:
// the first packet's and the point's.
TEST(BinkdInterop, LeavesABossNodeInSessionAlone) {
    RAVLO_REQUIRE(have_program("binkd"), "binkd is not installed (apt-get install -y binkd)");
    RAVLO_REQUIRE(have_program("crashmail"),
                  "Debian's crashmail package is not installed (apt-get install -y crashmail)");
    Scratch place;
    const Address node{2, 240, 1, 0};
    const Address boss{2, 240, 291, 0};
    const Address point{2, 240, 291, 1};
    std::string long_text;
    for (int i = 0; i < 20; ++i) long_text += "A line of netmail that makes the packet take its time.\r";
    const std::string boss_packet = packet(node, boss, "SECRET", 28, long_text);
    ASSERT_GT(boss_packet.size(), 30000u);
    const std::string point_mail = packet(node, point, "POINTPW1", 3);
    const std::string sender_out = place.path("sender/out");
    place.write("sender/out/00f00123.cut", boss_packet);
    place.write("sender/out/00f00123.pnt/00000001.cut", point_mail);
    place.write("SQUISH.CFG", "Address 2:240/1\nOutbound " + sender_out + "\nPassword 2:240/291 SECRET\n");

    ASSERT_NO_FATAL_FAILURE(configure_binkd_pair(place, "2:240/1", "limit-rate all 3k *\n"));
    Process receiver(receiver_server, place.root());
    ASSERT_TRUE(listening(place)) << place.read("receiver/binkd.log");
    Process first_session(sender_poll, place.root());
    const std::string flag = "sender/out/00f00123.bsy";
    ASSERT_TRUE(wait_until([&] { return place.read("sender/binkd.log").find("sending ") != std::string::npos; }, 20))
        << place.read("sender/binkd.log");
    ASSERT_TRUE(place.exists(flag)) << place.read("sender/binkd.log");
    const std::string binkd_flag = place.read(flag);

    const std::string busy_line = "Bossnode 2:240/291 busy - point mail left for the next run\n";
    RunResult busy_run = run_ravlo(place.root(), {"-lravlo.log"});
    // Had the session ended during the run, the run would prove nothing.
    ASSERT_EQ(place.read(flag), binkd_flag) << "the session ended too soon:\n" << place.read("sender/binkd.log");
    expect_run(busy_run, banner() + "Scanning outbound: " + sender_out + "\n" + busy_line + "\n" + normal_summary(0, 0),
               0);
    // Nothing moved, so no closing entry.
    EXPECT_EQ(mask_log_times(place.read("ravlo.log")), masked_begin_line() + log_entry('#', busy_line));
    EXPECT_TRUE(same_bytes(place.read("sender/out/00f00123.cut"), boss_packet));
    EXPECT_TRUE(same_bytes(place.read("sender/out/00f00123.pnt/00000001.cut"), point_mail));
    // binkd's busy and call flags, its packet and the point directory.
    std::vector<std::string> names = directory_order(sender_out);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"00f00123.bsy", "00f00123.csy", "00f00123.cut", "00f00123.pnt"}));

    ASSERT_EQ(first_session.wait(60), 0) << place.read("sender/binkd.log");
    EXPECT_FALSE(place.exists(flag));
    EXPECT_FALSE(place.exists("sender/out/00f00123.cut")) << "binkd did not send the packet";
    std::vector<std::string> received = take_received(place);
    ASSERT_EQ(received.size(), 1u) << place.read("sender/binkd.log");
    EXPECT_TRUE(same_bytes(received[0], boss_packet));

    RunResult moving_run = run_ravlo(place.root(), {"-lravlo.log"});
    expect_run(moving_run,
               banner() + "Scanning outbound: " + sender_out + "\n" + message_line() + "\n" + normal_summary(1, 0), 0);
    EXPECT_FALSE(place.exists("sender/out/00f00123.pnt"));
    names = directory_order(sender_out);
    EXPECT_EQ(names, std::vector<std::string>{"00f00123.cut"});

    Process second_session(sender_poll, place.root());
    ASSERT_EQ(second_session.wait(60), 0) << place.read("sender/binkd.log");
    receiver.stop();
    EXPECT_FALSE(place.exists("sender/out/00f00123.cut")) << "binkd did not send the packet";
    for (const std::string& file : take_received(place)) received.push_back(file);
    EXPECT_EQ(received.size(), 2u) << place.read("sender/binkd.log");
    Toss tossed = toss(received, "SECRET");
    EXPECT_TRUE(accepted(tossed, 28 + 3)) << tossed.output;
}

namespace {

// The node 2:240/1 under `place`, its own binkd answering, and its point
// directory for 2:240/291 holding `point_mail`; the point 2:240/291.1 polls.
void configure_point_session(const Scratch& place, const std::string& point_mail) {
    ASSERT_NO_FATAL_FAILURE(configure_binkd_sides(
        place, {"node", "2:240/1", "limit-rate all 3k *\nnode 2:240/291.1@fidonet -\n"}, {"point", "2:240/291.1", ""},
        "-"));
    place.write("node/out/00f00123.pnt/00000001.cut", point_mail);
    place.write("SQUISH.CFG", "Address 2:240/1\nOutbound " + place.path("node/out") + "\n");
}

const std::vector<std::string> node_server = {"binkd", "-s", "node/binkd.cfg"};
const std::vector<std::string> point_poll = {"binkd", "-p", "-c", "-P", "2:240/1@fidonet", "point/binkd.cfg"};

std::vector<std::string> point_received(const Scratch& place) {
    std::vector<std::string> received;
    for (const std::string& name : directory_order(place.path("point/in"))) {
        received.push_back(place.read("point/in/" + name));
    }
    return received;
}

std::string slow_point_mail() {
    std::string long_text;
    for (int i = 0; i < 20; ++i) long_text += "A line of netmail that makes the packet take its time.\r";
    return packet({2, 240, 1, 0}, {2, 240, 291, 1}, "", 28, long_text);
}

// A point outbound exactly as hpt leaves it at the node 2:240/1 for points of
// its boss link 2:240/291: in the zone outbound, lower-case names
// 00f00123.pnt/0000pppp.cut and .clo; type 2+ packets (capability word 0x0001
// at offset 44, its byte-swapped copy at 40) addressed to the point (offset
// 52) with an all-NUL password; a flow file with LF line ends and absolute
// paths.
struct HptPointMail {
    std::vector<std::string> packets;  // of points 1 and 2
    std::vector<std::string> files;    // attached to point 1
};

HptPointMail write_hpt_point_outbound(const Scratch& place, const std::string& outbound) {
    HptPointMail mail;
    const Address node{2, 240, 1, 0};
    for (int point : {1, 2}) {
        const std::string bytes = packet(node, {2, 240, 291, point}, "", point + 1);
        EXPECT_EQ(bytes.substr(40, 2), std::string("\x00\x01", 2));
        EXPECT_EQ(bytes.substr(44, 2), std::string("\x01\x00", 2));
        EXPECT_EQ(bytes.substr(52, 2), std::string(1, static_cast<char>(point)) + '\0');
        EXPECT_EQ(password_field(bytes), std::string(8, '\0'));
        place.write(outbound + "/00f00123.pnt/0000000" + std::to_string(point) + ".cut", bytes);
        mail.packets.push_back(bytes);
    }
    std::string flow;
    for (const std::string name : {"report.zip", "nodelist.z26"}) {
        place.write("files/" + name, "bytes of " + name + "\n");
        flow += place.path("files/" + name) + "\n";
        mail.files.push_back(name);
    }
    place.write(outbound + "/00f00123.pnt/00000001.clo", flow);
    return mail;
}

}  // namespace

// A point calls in while a run would move its packet: binkd serves the
// point's directory under the point's own flag, so the run leaves that
// packet and says so, and the point gets it whole from binkd, once.
TEST(BinkdInterop, LeavesAPointInSessionAlone) {
    RAVLO_REQUIRE(have_program("binkd"), "binkd is not installed (apt-get install -y binkd)");
    Scratch place;
    const std::string point_mail = slow_point_mail();
    ASSERT_GT(point_mail.size(), 30000u);
    ASSERT_NO_FATAL_FAILURE(configure_point_session(place, point_mail));
    const std::string node_out = place.path("node/out");
    Process server(node_server, place.root());
    ASSERT_TRUE(listening(place, "node")) << place.read("node/binkd.log");
    Process session(point_poll, place.root());
    const std::string flag = "node/out/00f00123.pnt/00000001.bsy";
    ASSERT_TRUE(wait_until([&] { return place.read("node/binkd.log").find("sending ") != std::string::npos; }, 20))
        << place.read("node/binkd.log");
    ASSERT_TRUE(place.exists(flag)) << place.read("node/binkd.log");
    const std::string binkd_flag = place.read(flag);

    RunResult run = run_ravlo(place.root(), {});
    ASSERT_EQ(place.read(flag), binkd_flag) << "the session ended too soon:\n" << place.read("node/binkd.log");
    expect_run(run,
               banner() + "Scanning outbound: " + node_out + "\n" +
                   "Point 2:240/291.1 busy - 00000001.CUT left for the next run\n\n" + normal_summary(0, 0),
               0);
    EXPECT_TRUE(same_bytes(place.read("node/out/00f00123.pnt/00000001.cut"), point_mail));
    EXPECT_FALSE(place.exists("node/out/00f00123.cut"));

    ASSERT_EQ(session.wait(60), 0) << place.read("point/binkd.log");
    server.stop();
    std::vector<std::string> received = point_received(place);
    ASSERT_EQ(received.size(), 1u) << place.read("node/binkd.log");
    EXPECT_TRUE(same_bytes(received[0], point_mail));
    EXPECT_FALSE(place.exists("node/out/00f00123.pnt/00000001.cut")) << "binkd did not send the packet";
    RunResult after = run_ravlo(place.root(), {});
    EXPECT_EQ(after.exit_code, 0) << after.output;
    EXPECT_FALSE(place.exists("node/out/00f00123.cut"));
}

// And the other way round: a point that calls in while the run moves its
// packet finds the point's flag Ravlo holds, and binkd sends it nothing; the
// packet reaches the boss packet once.
TEST(BinkdInterop, HonoursThePointFlagOfAMove) {
    RAVLO_REQUIRE(have_program("binkd"), "binkd is not installed (apt-get install -y binkd)");
    RAVLO_REQUIRE(have_seam(), "the test seam preloads a library into the run");
    Scratch place;
    const std::string point_mail = slow_point_mail();
    ASSERT_NO_FATAL_FAILURE(configure_point_session(place, point_mail));
    Process server(node_server, place.root());
    ASSERT_TRUE(listening(place, "node")) << place.read("node/binkd.log");
    std::string poll;
    for (const std::string& word : point_poll) poll += word + " ";
    // At the boss packet's sync, with the move's copy made and the point packet not yet deleted.
    RunResult run = run_ravlo_with(place.root(), {}, {"fdatasync", "node/out/00f00123.cut", 1, false, poll});
    server.stop();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(place.read("point/binkd.log").find("2:240/1"), std::string::npos) << "the point never called";
    EXPECT_TRUE(point_received(place).empty()) << place.read("node/binkd.log");
    // binkd's own word for a link whose flag is up.
    EXPECT_NE(place.read("node/binkd.log").find("2:240/291.1@fidonet (n/a or busy)"), std::string::npos)
        << place.read("node/binkd.log");
    EXPECT_EQ(packed_message_count(place.read("node/out/00f00123.cut")), 28);
    EXPECT_FALSE(place.exists("node/out/00f00123.pnt"));
}

// hpt's point outbound through Ravlo: binkd sends the boss packet and the
// attached files in one session with the boss node, whose crashmail, checking
// the password and that the packet is addressed to it, tosses every message.
TEST(BinkdInterop, HptPointOutboundReachesTheBossNode) {
    RAVLO_REQUIRE(have_program("binkd"), "binkd is not installed (apt-get install -y binkd)");
    RAVLO_REQUIRE(have_program("crashmail"),
                  "Debian's crashmail package is not installed (apt-get install -y crashmail)");
    Scratch place;
    const std::string sender_out = place.path("sender/out");
    HptPointMail mail = write_hpt_point_outbound(place, "sender/out");
    place.write("ravlo.cfg", "Address 2:240/1\nOutbound " + sender_out + "\nPassword 2:240/291 SECRET\n");

    std::string remaps;
    for (const std::string& name : directory_order(place.path("sender/out/00f00123.pnt"))) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".cut") {
            remaps += remap_line(Mail::packet, {2, 240, 291, name[7] - '0'});
        }
    }
    remaps += remap_line(Mail::flow_file, {2, 240, 291, 1});
    RunResult run = run_ravlo(place.root(), {"-cravlo.cfg", "-lravlo.log"});
    expect_run(run, banner() + scanning_line(sender_out) + remaps + "\n" + normal_summary(2, 1), 0);
    EXPECT_FALSE(place.exists("sender/out/00f00123.pnt"));
    EXPECT_EQ(place.read("sender/out/00f00123.clo"),
              place.path("files/report.zip") + "\r\n" + place.path("files/nodelist.z26") + "\r\n");

    ASSERT_NO_FATAL_FAILURE(configure_binkd_pair(place, "2:240/1", ""));
    ASSERT_NO_FATAL_FAILURE(one_session(place));
    EXPECT_EQ(directory_order(sender_out), std::vector<std::string>{}) << place.read("sender/binkd.log");

    for (const std::string& name : mail.files) {
        EXPECT_EQ(place.read("receiver/in/" + name), "bytes of " + name + "\n") << place.read("receiver/binkd.log");
        std::remove(place.path("receiver/in/" + name).c_str());
    }
    std::vector<std::string> received = take_received(place);
    ASSERT_EQ(received.size(), 1u) << place.read("receiver/binkd.log");
    EXPECT_EQ(password_field(received[0]), std::string("SECRET\0\0", 8));
    EXPECT_EQ(packed_message_count(received[0]), 2 + 3);
    Toss tossed = toss(received, "SECRET", true);
    EXPECT_TRUE(accepted(tossed, 2 + 3)) << tossed.output;
}

// The node 2:240/100 serves its own point 2:240/100.1: a run leaves the
// point's directory as it is, and when the point polls, binkd sends it that
// directory's mail in a point session.
TEST(BinkdInterop, OwnPointDirectoryIsDeliveredToThePollingPoint) {
    RAVLO_REQUIRE(have_program("binkd"), "binkd is not installed (apt-get install -y binkd)");
    Scratch place;
    const Address node{2, 240, 100, 0};
    const Address own_point{2, 240, 100, 1};
    const std::string node_out = place.path("node/out");
    const std::string own_mail = packet(node, own_point, "", 2);
    place.write("node/out/00f00064.pnt/00000001.cut", own_mail);
    place.write("node/out/00f00064.pnt/00000001.clo", place.path("files/for-point.zip") + "\n");
    place.write("files/for-point.zip", "bytes of for-point.zip\n");
    // A boss link's point mail beside it is remapped as always.
    place.write("node/out/00f00123.pnt/00000001.cut", packet(node, {2, 240, 291, 1}, "", 1));
    place.write("ravlo.cfg", "Address 2:240/100\nOutbound " + node_out + "\n");

    RunResult run = run_ravlo(place.root(), {"-cravlo.cfg", "-lravlo.log"});
    expect_run(run, banner() + scanning_line(node_out) + message_line() + "\n" + normal_summary(1, 0), 0);
    EXPECT_EQ(place.read("node/out/00f00064.pnt/00000001.cut"), own_mail);
    EXPECT_EQ(place.read("node/out/00f00064.pnt/00000001.clo"), place.path("files/for-point.zip") + "\n");
    EXPECT_EQ(mask_log_times(place.read("ravlo.log")),
              masked_begin_line() + log_entry('#', message_line()) + log_removed() + log_end(1, 0));

    ASSERT_NO_FATAL_FAILURE(configure_binkd_sides(place, {"node", "2:240/100", "node 2:240/100.1@fidonet - POINTPW\n"},
                                                  {"point", "2:240/100.1", ""}, "POINTPW"));
    Process server({"binkd", "-s", "node/binkd.cfg"}, place.root());
    ASSERT_TRUE(listening(place, "node")) << place.read("node/binkd.log");
    Process point_poll({"binkd", "-p", "-P", "2:240/100@fidonet", "point/binkd.cfg"}, place.root());
    EXPECT_EQ(point_poll.wait(60), 0) << place.read("point/binkd.log");
    server.stop();

    EXPECT_FALSE(place.exists("node/out/00f00064.pnt/00000001.cut")) << place.read("node/binkd.log");
    EXPECT_EQ(place.read("point/in/for-point.zip"), "bytes of for-point.zip\n") << place.read("point/binkd.log");
    std::remove(place.path("point/in/for-point.zip").c_str());
    std::vector<std::string> received = point_received(place);
    ASSERT_EQ(received.size(), 1u) << place.read("point/binkd.log");
    EXPECT_TRUE(same_bytes(received[0], own_mail));
    // Served as the point's own, under its flag in the point directory.
    EXPECT_NE(place.read("node/binkd.log").find("00f00064.pnt"), std::string::npos) << place.read("node/binkd.log");
}
