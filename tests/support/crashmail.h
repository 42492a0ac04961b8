// Test support: Debian's crashmail as the boss node 2:240/291 tosses the
// packets it got. crashmail exits 0 even when it rejects a packet, so its
// verdict is read from its output and from what it leaves in the inbound.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/scratch.h"

namespace ravlo_test {

inline std::string quoted(const std::string& word) { return "'" + word + "'"; }

// Runs a shell command; its standard output and error together.
inline std::string shell(const std::string& command, int* exit_code = nullptr) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, got);
    int status = pclose(pipe);
    if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
}

inline bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Toss {
    std::string output;      // crashmail's console output
    long imported = -1;      // its "Imported messages" count
    std::size_t stored = 0;  // *.msg files in the netmail area
    bool renamed_bad = false;
    bool inbound_empty = false;
};

// Tosses packets at the boss node 2:240/291, whose crashmail knows the
// sending node 2:240/1 with `link_password` and imports netmail for its
// points 1 and 2. With `check_destination` it refuses a packet that is not
// addressed to it.
inline Toss toss(const std::vector<std::string>& packets, const std::string& link_password,
                 bool check_destination = false) {
    Scratch boss;
    for (const char* directory : {"inbound", "outbound", "netmail", "bad", "tmp"}) boss.make_directory(directory);
    const std::string prefs = "SYSOP \"Boss Sysop\"\n"
                              "LOGFILE \"" +
                              boss.path("crashmail.log") +
                              "\"\n"
                              "LOGLEVEL 3\n"
                              "DEFAULTZONE 2\n"
                              "INBOUND \"" +
                              boss.path("inbound") +
                              "\"\n"
                              "OUTBOUND \"" +
                              boss.path("outbound") +
                              "\"\n"
                              "TEMPDIR \"" +
                              boss.path("tmp") +
                              "\"\n"
                              "CREATEPKTDIR \"" +
                              boss.path("tmp") +
                              "\"\n"
                              "PACKETDIR \"" +
                              boss.path("tmp") +
                              "\"\n"
                              "STATSFILE \"" +
                              boss.path("crashmail.stats") +
                              "\"\n"
                              "DUPEFILE \"" +
                              boss.path("crashmail.dupes") +
                              "\" 200\n"
                              "DUPEMODE BAD\n" +
                              std::string(check_destination ? "CHECKPKTDEST\n" : "") +
                              "AKA 2:240/291\n"
                              "NODE 2:240/1 \"\" \"" +
                              link_password +
                              "\"\n"
                              "NETMAIL \"NETMAIL\" 2:240/291 MSG \"" +
                              boss.path("netmail") +
                              "\"\n"
                              "IMPORT 2:240/291.1 2:240/291.2\n"
                              "AREA \"BAD\" 2:240/291 MSG \"" +
                              boss.path("bad") + "\"\n";
    boss.write("crashmail.prefs", prefs);
    // Only ????????.pkt names are tossed as packets.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "inbound/%08zx.pkt", i + 1);
        boss.write(name, packets[i]);
    }

    Toss result;
    result.output = shell("cd " + quoted(boss.root()) + " && crashmail SETTINGS crashmail.prefs TOSS");
    const std::string label = "Imported messages:";
    std::size_t at = result.output.find(label);
    if (at != std::string::npos) result.imported = std::strtol(result.output.c_str() + at + label.size(), nullptr, 10);
    for (const std::string& name : directory_order(boss.path("netmail"))) {
        result.stored += ends_with(name, ".msg") ? 1 : 0;
    }
    std::vector<std::string> left = directory_order(boss.path("inbound"));
    for (const std::string& name : left) result.renamed_bad = result.renamed_bad || ends_with(name, ".bad");
    result.inbound_empty = left.empty();
    return result;
}

inline Toss toss(const std::string& packet_bytes, const std::string& link_password, bool check_destination = false) {
    return toss(std::vector<std::string>{packet_bytes}, link_password, check_destination);
}

// Every message imported and stored, the password taken, no packet refused.
inline bool accepted(const Toss& result, long messages) {
    return result.imported == messages && result.stored == static_cast<std::size_t>(messages) &&
           result.output.find("Wrong password") == std::string::npos && !result.renamed_bad && result.inbound_empty;
}

}  // namespace ravlo_test
