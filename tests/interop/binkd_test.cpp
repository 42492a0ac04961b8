// A real mailer reads the boss node's crash flow file as Ravlo leaves it:
// binkd sends every listed file to the boss node in one session.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch.h"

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

std::string binkd_config(const Scratch& place, const std::string& side, const std::string& address,
                         int listen_port) {
    const std::string root = place.path(side);
    return "domain fidonet " + root + "/out 2\n"
           "address " + address + "@fidonet\n"
           "sysname \"" + side + "\"\nsysop \"test\"\nlocation \"test\"\nnodeinfo 300,TCP,BINKP\n"
           "inbound " + root + "/in\ninbound-nonsecure " + root + "/in\ntemp-inbound " + root + "/tmp\n"
           "log " + root + "/binkd.log\nloglevel 4\nconlog 0\n"
           "bindaddr 127.0.0.1\nlisten 127.0.0.1:" + std::to_string(listen_port) + "\n";
}

}  // namespace

TEST(BinkdInterop, SendsEveryFileOfTheRemappedFlowFile) {
    RAVLO_REQUIRE(have_program("binkd"), "binkd is not installed (apt-get install -y binkd)");
    Scratch place;
    const int receiver_port = free_loopback_port();
    const int sender_port = free_loopback_port();
    ASSERT_GT(receiver_port, 0);
    ASSERT_GT(sender_port, 0);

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

    for (const std::string& side : {std::string("sender"), std::string("receiver")}) {
        for (const char* directory : {"/in", "/tmp", "/out"}) place.make_directory(side + directory);
    }
    place.write("receiver/binkd.cfg", binkd_config(place, "receiver", "2:240/291", receiver_port));
    place.write("sender/binkd.cfg", binkd_config(place, "sender", "2:240/100", sender_port) +
                                        "node 2:240/291@fidonet 127.0.0.1:" + std::to_string(receiver_port) +
                                        " -\n");

    Process receiver({"binkd", "-s", place.path("receiver/binkd.cfg")}, place.root());
    bool listening = false;
    for (int i = 0; i < 200 && !listening; ++i) {
        listening = place.read("receiver/binkd.log").find("listen on 127.0.0.1:") != std::string::npos;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening) << place.read("receiver/binkd.log");

    // One call, client only, then the sender quits.
    Process sender({"binkd", "-p", "-c", place.path("sender/binkd.cfg")}, place.root());
    EXPECT_EQ(sender.wait(60), 0) << place.read("sender/binkd.log");
    receiver.stop();

    for (const std::string& name : names) {
        EXPECT_EQ(place.read("receiver/in/" + name), "bytes of " + name + "\n")
            << place.read("sender/binkd.log") << place.read("receiver/binkd.log");
    }
}
