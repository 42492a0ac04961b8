// Test support: a small live node for sweeps of killed runs, and the peers
// that act on it once a run is dead, as far as the flags on disk let them:
// the mailer (binkd), the tracker (hpt) and a point's own session. Beside
// kill_node.h's node, this one has two zones, three boss nodes, boss files
// to create and to append to, and a netmail subject or a flow line of its
// own for every piece of mail, so that each can be found exactly once.
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/packets.h"

namespace ravlo_test {

struct SweepBoss {
    std::string zone_directory;  // below the root: "out" or "out.003"
    Address address;
    std::vector<int> points;  // the points whose files the node holds or may hold
};

// A node's last step is its last flow file's, or its last packet's where it
// has no flow file. Both nodes of zone 2 end with an append to a boss flow
// file, and of zone 3 one ends with an append to a boss packet and the other
// with a new flow file: whichever order the directories give, a node's last
// step whose boss file a peer can change once the node's flag is down comes
// before the next node's claim, and another at a zone's end.
inline const std::vector<SweepBoss>& sweep_bosses() {
    static const std::vector<SweepBoss> bosses = {
        {"out", {2, 240, 291, 0}, {1, 2}},      // appends to a boss packet and to a flow file
        {"out", {2, 240, 292, 0}, {1, 3}},      // creates a boss packet, appends behind a 0x1A tail
        {"out.003", {3, 240, 293, 0}, {1, 2}},  // creates a boss packet, then appends to it
        {"out.003", {3, 240, 294, 0}, {1}},     // creates a flow file
    };
    return bosses;
}

inline std::string hex_name(unsigned high, unsigned low) {
    char name[16];
    std::snprintf(name, sizeof name, "%04x%04x", high & 0xFFFF, low & 0xFFFF);
    return name;
}

// Paths below the root, in lower case as the peers spell them.
inline std::string boss_base(const SweepBoss& boss) {
    return boss.zone_directory + "/" + hex_name(boss.address.net, boss.address.node);
}
inline std::string point_directory_of(const SweepBoss& boss) { return boss_base(boss) + ".pnt"; }
inline std::string point_base(const SweepBoss& boss, int point) {
    return point_directory_of(boss) + "/" + hex_name(0, point);
}

inline std::string address_text(const Address& a) {
    std::string text = std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node);
    return a.point ? text + "." + std::to_string(a.point) : text;
}

inline Address point_address(const SweepBoss& boss, int point) {
    return {boss.address.zone, boss.address.net, boss.address.node, point};
}

inline const Address sweep_own_address = {2, 240, 1, 0};

// A packet from the node to `to`, one message for each subject.
inline std::string subject_packet(const Address& to, const std::vector<std::string>& subjects) {
    std::string bytes = packet_header(sweep_own_address, to, "");
    for (const std::string& subject : subjects) bytes += packed_message(sweep_own_address, to, subject, "Hi\r");
    return bytes + std::string(2, '\0');
}

inline std::string sweep_config(const std::string& root) {
    return "Address 2:240/1\nOutbound " + root + "/out\nPassword 2:240/292 SECRET\n";
}

// Every file of the node, below the root.
inline std::map<std::string, std::string> sweep_files(const std::string& root) {
    const std::vector<SweepBoss>& b = sweep_bosses();
    return {
        {"SQUISH.CFG", sweep_config(root)},
        {boss_base(b[0]) + ".cut", subject_packet(b[0].address, {"2:240/291 boss"})},
        {point_base(b[0], 1) + ".cut", subject_packet(point_address(b[0], 1), {"2:240/291.1 a", "2:240/291.1 b"})},
        {point_base(b[0], 2) + ".cut", subject_packet(point_address(b[0], 2), {"2:240/291.2"})},
        {point_base(b[0], 1) + ".clo", "C:\\FILES\\291-1A.ZIP\r\n^C:\\FILES\\291-1B.ZIP\r\n"},
        {boss_base(b[0]) + ".clo", "C:\\FILES\\291-OLD.ZIP\r\n"},
        {point_base(b[1], 1) + ".cut", subject_packet(point_address(b[1], 1), {"2:240/292.1"})},
        {point_base(b[1], 3) + ".clo", "C:\\FILES\\292-3.ZIP\r\n"},
        {boss_base(b[1]) + ".clo", std::string("C:\\FILES\\292-OLD.ZIP\r\n\x1A", 23)},
        {point_base(b[2], 1) + ".cut", subject_packet(point_address(b[2], 1), {"3:240/293.1"})},
        {point_base(b[2], 2) + ".cut", subject_packet(point_address(b[2], 2), {"3:240/293.2"})},
        {point_base(b[3], 1) + ".clo", "C:\\FILES\\294-1.ZIP\r\n"},
    };
}

inline void write_file_bytes(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string file_bytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

inline void write_sweep_node(const std::string& root) {
    for (const auto& [name, bytes] : sweep_files(root)) write_file_bytes(root + "/" + name, bytes);
}

// strace's -P words: every file the node has, and every name a run makes
// there (the flags, the record, and the temporary names both are made under).
inline std::vector<std::string> sweep_traced_paths(const std::string& root) {
    std::vector<std::string> paths;
    for (const char* zone : {"out", "out.003"}) {
        for (const char* name : {"", "/.ravlo-undo", "/..ravlo-undo.new"}) paths.push_back(zone + std::string(name));
    }
    for (const SweepBoss& boss : sweep_bosses()) {
        const std::string name = hex_name(boss.address.net, boss.address.node);
        for (const char* extension : {".cut", ".clo", ".bsy", ".pnt"}) paths.push_back(boss_base(boss) + extension);
        paths.push_back(boss.zone_directory + "/." + name + ".bsy.new");
        for (int point = 1; point <= 3; ++point) {
            for (const char* extension : {".cut", ".clo", ".bsy"}) paths.push_back(point_base(boss, point) + extension);
            paths.push_back(point_directory_of(boss) + "/." + hex_name(0, point) + ".bsy.new");
        }
    }
    std::vector<std::string> words;
    for (const std::string& path : paths) {
        words.push_back("-P");
        words.push_back(root + "/" + path);
    }
    return words;
}

// ---- The mail, wherever it is ---------------------------------------------------

// The lines of a flow file as a mailer reads them: trailing white space
// stripped, and the 0x1A bytes that end a list dropped.
inline std::vector<std::string> flow_lines(const std::string& bytes) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
        if (at < bytes.size() && bytes[at] != '\n') {
            if (bytes[at] != '\x1A') line += bytes[at];
            continue;
        }
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
        line.clear();
    }
    return lines;
}

// What the peers took away from the node: packets and flow files sent.
struct Taken {
    std::vector<std::pair<std::string, std::string>> packets;     // what it was, its bytes
    std::vector<std::pair<std::string, std::string>> flow_files;  // what it was, its bytes
};

// Every netmail and flow line of the node and of the peers, sorted.
struct MailCount {
    std::vector<std::string> subjects;
    std::vector<std::string> lines;
    std::vector<std::string> torn;  // packets that do not read to their end
    std::vector<std::string> ours;  // Ravlo's files left behind: records, flags, temporary names

    void add_packet(const std::string& what, const std::string& bytes) {
        std::vector<std::string> found;
        if (!packed_subjects(bytes, found)) torn.push_back(what);
        subjects.insert(subjects.end(), found.begin(), found.end());
    }
    void add_flow_file(const std::string& bytes) {
        std::vector<std::string> found = flow_lines(bytes);
        lines.insert(lines.end(), found.begin(), found.end());
    }
    void sort() {
        std::sort(subjects.begin(), subjects.end());
        std::sort(lines.begin(), lines.end());
    }
};

inline std::string lower_case(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// The mail below the root's zone directories and with the peers.
inline MailCount count_mail(const std::string& root, const Taken& taken) {
    MailCount count;
    for (const char* zone : {"out", "out.003"}) {
        const std::filesystem::path directory = root + "/" + zone;
        std::error_code error;
        if (!std::filesystem::exists(directory, error)) continue;
        for (auto it = std::filesystem::recursive_directory_iterator(directory, error);
             it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            const std::string where = it->path().generic_string().substr(root.size() + 1);
            const std::string lower = lower_case(name);
            auto ends_with = [&](const char* tail) {
                std::string t = tail;
                return lower.size() >= t.size() && lower.compare(lower.size() - t.size(), t.size(), t) == 0;
            };
            if (lower == ".ravlo-undo" || name[0] == '.' || ends_with(".bsy") || ends_with(".new")) {
                count.ours.push_back(where);
            } else if (ends_with(".cut")) {
                count.add_packet(where, file_bytes(it->path().string()));
            } else if (ends_with(".clo")) {
                count.add_flow_file(file_bytes(it->path().string()));
            }
        }
    }
    for (const auto& [what, bytes] : taken.packets) count.add_packet(what, bytes);
    for (const auto& [what, bytes] : taken.flow_files) count.add_flow_file(bytes);
    count.sort();
    return count;
}

// The node's own mail, before any run.
inline MailCount sweep_mail() {
    MailCount count;
    for (const auto& [name, bytes] : sweep_files("")) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".cut") == 0) count.add_packet(name, bytes);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".clo") == 0) count.add_flow_file(bytes);
    }
    count.sort();
    return count;
}

// ---- The peers -------------------------------------------------------------------

enum class Peer {
    mailer_sends,        // a session with the boss: its packet and flow file sent and deleted
    tracker_boss_mail,   // a netmail appended to the boss packet, or a new one made
    tracker_boss_line,   // a line appended to the boss flow file
    tracker_point_mail,  // a netmail packed for a point: appended, or a new packet at its name
    tracker_point_line,  // a line appended to a point's flow file, or a new one at its name
    point_session,       // a point's own session: its packet and flow file sent and deleted
};

struct PeerAction {
    Peer peer;
    std::size_t boss;  // index into sweep_bosses()
    int point = 0;     // for the point's actions
};

inline std::string peer_text(const PeerAction& action) {
    const SweepBoss& boss = sweep_bosses()[action.boss];
    const std::string node = address_text(boss.address);
    const std::string point = address_text(point_address(boss, action.point));
    switch (action.peer) {
        case Peer::mailer_sends:
            return "mailer sends " + node;
        case Peer::tracker_boss_mail:
            return "tracker mail " + node;
        case Peer::tracker_boss_line:
            return "tracker line " + node;
        case Peer::tracker_point_mail:
            return "tracker mail " + point;
        case Peer::tracker_point_line:
            return "tracker line " + point;
        case Peer::point_session:
            return "session " + point;
    }
    return "?";
}

// Every action a peer may take on the node.
inline std::vector<PeerAction> every_peer_action() {
    std::vector<PeerAction> actions;
    for (std::size_t b = 0; b < sweep_bosses().size(); ++b) {
        for (Peer peer : {Peer::mailer_sends, Peer::tracker_boss_mail, Peer::tracker_boss_line}) {
            actions.push_back({peer, b, 0});
        }
        for (int point : sweep_bosses()[b].points) {
            for (Peer peer : {Peer::tracker_point_mail, Peer::tracker_point_line, Peer::point_session}) {
                actions.push_back({peer, b, point});
            }
        }
    }
    return actions;
}

// The netmail subject or the flow line the action adds, or "".
inline std::string added_subject(const PeerAction& action) {
    if (action.peer != Peer::tracker_boss_mail && action.peer != Peer::tracker_point_mail) return "";
    return "Tracker " + peer_text(action).substr(13);
}
inline std::string added_line(const PeerAction& action) {
    if (action.peer != Peer::tracker_boss_line && action.peer != Peer::tracker_point_line) return "";
    std::string name = peer_text(action).substr(13);
    for (char& c : name) c = c == ':' || c == '/' || c == '.' ? '-' : c;
    return "/srv/ftn/files/tracker-" + name + ".zip";
}

inline bool entry_exists(const std::string& path) {
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found;
}

// Whether the flags on disk let the peer act: the mailer and the tracker
// keep away from a boss node with a lower-case flag in its zone directory
// (binkd honours no other spelling); the tracker and a point's session from
// a point with its flag in the point directory.
inline bool peer_may_act(const std::string& root, const PeerAction& action) {
    const SweepBoss& boss = sweep_bosses()[action.boss];
    if (action.point == 0) return !entry_exists(root + "/" + boss_base(boss) + ".bsy");
    return !entry_exists(root + "/" + point_base(boss, action.point) + ".bsy");
}

// Whether the action would change anything: a session with nothing to send does not.
inline bool peer_has_work(const std::string& root, const PeerAction& action) {
    const SweepBoss& boss = sweep_bosses()[action.boss];
    const std::string base = root + "/" + (action.point == 0 ? boss_base(boss) : point_base(boss, action.point));
    if (action.peer == Peer::mailer_sends || action.peer == Peer::point_session) {
        return entry_exists(base + ".cut") || entry_exists(base + ".clo");
    }
    return true;
}

// One netmail into the packet at `path`, as hpt packs it: in place of the
// packet's end, or in a new packet.
inline void pack_netmail(const std::string& path, const Address& to, const std::string& subject) {
    std::string bytes = entry_exists(path) ? file_bytes(path) : "";
    const std::string message = packed_message(sweep_own_address, to, subject, "Tracker\r");
    if (bytes.size() < 2) {
        bytes = packet_header(sweep_own_address, to, "") + message + std::string(2, '\0');
    } else {
        bytes = bytes.substr(0, bytes.size() - 2) + message + std::string(2, '\0');
    }
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Written in place, as a tracker does, so that the file keeps its identity.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    if (!file) file.open(path, std::ios::binary | std::ios::out);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The peer's action, done at once; what it sends is kept in `taken`.
inline void peer_act(const std::string& root, const PeerAction& action, Taken& taken) {
    const SweepBoss& boss = sweep_bosses()[action.boss];
    const bool of_point = action.point != 0;
    const std::string base = root + "/" + (of_point ? point_base(boss, action.point) : boss_base(boss));
    const Address to = of_point ? point_address(boss, action.point) : boss.address;
    switch (action.peer) {
        case Peer::mailer_sends:
        case Peer::point_session: {
            const std::string packet_path = base + ".cut";
            const std::string flow_path = base + ".clo";
            if (entry_exists(packet_path)) {
                std::string bytes = file_bytes(packet_path);
                // binkd deletes a packet of 60 bytes or less without sending it.
                if (bytes.size() > 60) taken.packets.emplace_back(peer_text(action), bytes);
                std::filesystem::remove(packet_path);
            }
            if (entry_exists(flow_path)) {
                taken.flow_files.emplace_back(peer_text(action), file_bytes(flow_path));
                std::filesystem::remove(flow_path);
            }
            break;
        }
        case Peer::tracker_boss_mail:
        case Peer::tracker_point_mail:
            pack_netmail(base + ".cut", to, added_subject(action));
            break;
        case Peer::tracker_boss_line:
        case Peer::tracker_point_line: {
            std::filesystem::create_directories(std::filesystem::path(base).parent_path());
            std::ofstream(base + ".clo", std::ios::binary | std::ios::app) << added_line(action) << "\n";
            break;
        }
    }
}

// The mail there must be once the action is done.
inline MailCount mail_after(const PeerAction* action) {
    MailCount count = sweep_mail();
    if (action && !added_subject(*action).empty()) count.subjects.push_back(added_subject(*action));
    if (action && !added_line(*action).empty()) count.lines.push_back(added_line(*action));
    count.sort();
    return count;
}

// What differs from `expected`, compactly: "" when every piece is there once
// and nothing of Ravlo's is left.
inline std::string mail_differences(const MailCount& found, const MailCount& expected) {
    std::string text;
    auto difference = [&](const char* what, const std::vector<std::string>& have,
                          const std::vector<std::string>& want) {
        std::vector<std::string> missing;
        std::vector<std::string> extra;
        std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
        std::set_difference(have.begin(), have.end(), want.begin(), want.end(), std::back_inserter(extra));
        for (const std::string& name : missing) text += std::string(" lost ") + what + " '" + name + "';";
        for (const std::string& name : extra) text += std::string(" doubled ") + what + " '" + name + "';";
    };
    difference("netmail", found.subjects, expected.subjects);
    difference("line", found.lines, expected.lines);
    for (const std::string& name : found.torn) text += " torn " + name + ";";
    for (const std::string& name : found.ours) text += " left " + name + ";";
    return text;
}

}  // namespace ravlo_test
