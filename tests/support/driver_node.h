// Test support for whole runs: a small node whose outbound "out" holds crash
// mail of points of the boss node 2:240/291, and the lines a run prints for it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "support/packets.h"
#include "support/scratch.h"

namespace ravlo_test {

inline const std::string node_config = "Address 2:250/100\nOutbound out\n";
inline const std::string point_directory = "out/00f00123.pnt";

inline std::string point_packet() { return packet({2, 240, 291, 1}, {2, 240, 291, 0}, "", 1); }

// Point files named "00000001" and "1" both stand for point 1, so the remap
// lines of a run read the same whatever order the directory delivers them in.
inline std::string point_file_name(int index, const std::string& extension) {
    return (index == 1 ? std::string("00000001") : std::string(static_cast<std::size_t>(index - 2), '0') + "1") + "." +
           extension;
}

inline std::string flow_line(int index) { return "C:\\FILES\\POINT" + std::to_string(index) + ".ZIP\r\n"; }

// SQUISH.CFG and one point directory with `packets` crash packets and
// `flow_files` crash flow files, all for point 1.
inline void write_node(const Scratch& node, int packets, int flow_files) {
    node.write("SQUISH.CFG", node_config);
    node.make_directory("out");
    if (packets == 0 && flow_files == 0) return;
    node.make_directory(point_directory);
    for (int i = 1; i <= packets; ++i) node.write(point_directory + "/" + point_file_name(i, "cut"), point_packet());
    for (int i = 1; i <= flow_files; ++i) node.write(point_directory + "/" + point_file_name(i, "clo"), flow_line(i));
}

inline std::string scanning_line() { return scanning_line("out"); }
inline std::string message_line() { return remap_line(Mail::packet, {2, 240, 291, 1}); }
inline std::string attach_line() { return remap_line(Mail::flow_file, {2, 240, 291, 1}); }

// What the scan prints for the node of write_node, up to the summary.
inline std::string scan_output(int packets, int flow_files) {
    std::string text = scanning_line();
    if (packets == 0 && flow_files == 0) return text;
    for (int i = 0; i < packets; ++i) text += message_line();
    for (int i = 0; i < flow_files; ++i) text += attach_line();
    return text + "\n";
}

// The outbound after a complete run outside test mode: every point file
// merged into the boss files, the point directory removed.
inline std::string tree_after_move(int packets, int flow_files) {
    std::string tree = "SQUISH.CFG " + std::to_string(node_config.size()) + "\nout/\n";
    std::size_t flow_bytes = 0;
    for (int i = 1; i <= flow_files; ++i) flow_bytes += flow_line(i).size();
    if (flow_files > 0) tree += "out/00f00123.clo " + std::to_string(flow_bytes) + "\n";
    if (packets > 0) {
        // The first packet is copied whole; each further one loses its header
        // and replaces the boss packet's final 00 00.
        std::size_t size = point_packet().size();
        std::size_t bytes = size + static_cast<std::size_t>(packets - 1) * (size - 58 - 2);
        tree += "out/00f00123.cut " + std::to_string(bytes) + "\n";
    }
    return tree;
}

// The Begin line as it stands in a log masked by mask_log_times.
inline std::string masked_begin_line() { return log_begin(); }

// The summary of a real run and of a test-mode run.
inline std::string normal_summary(int messages, int attaches) { return summary(messages, attaches); }
inline std::string test_summary(int messages, int attaches) { return summary(messages, attaches, true); }

}  // namespace ravlo_test
