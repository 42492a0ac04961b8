// Builds a synthetic BinkleyTerm-style outbound for the benchmark:
//
//   make_outbound DIR POINTS PACKETS UNRELATED CASE SIZES [FLOWS]
//
// DIR/SQUISH.CFG names DIR/outbound (zone 2). The outbound holds POINTS point
// directories, each with PACKETS point packets and FLOWS (0 or 1, default 1)
// point flow files, and
// UNRELATED mail files of other nodes per point directory. Every tenth boss
// node already has its own crash packet and flow file, so both the create and
// the append path run. CASE is "lower" or "upper" for every name written.
// SIZES picks the point packet sizes: "small" 2-16 KB, "mixed" 2 KB-4 MB
// (log-uniform, most of them small), "large" 512 KB-4 MB.
//
// Prints one line: points packets flows unrelated packet_bytes.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

bool upper_case = false;

std::string named(const char* format, unsigned a, unsigned b, const char* extension) {
    char name[64];
    std::snprintf(name, sizeof name, format, a, b);
    std::string text = std::string(name) + "." + extension;
    for (char& c : text) c = static_cast<char>(upper_case ? std::toupper(c) : std::tolower(c));
    return text;
}

void put16(std::string& bytes, unsigned value) {
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>((value >> 8) & 0xFF));
}

// A type 2+ header from the point to its boss node.
std::string header(unsigned net, unsigned node, unsigned point) {
    std::string h;
    put16(h, node);
    put16(h, node);
    for (unsigned v : {2026u, 11u, 22u, 12u, 0u, 0u, 0u, 2u}) put16(h, v);
    put16(h, net);
    put16(h, net);
    h += "\xFE\x01";
    h += std::string("point\0\0\0", 8);
    put16(h, 2);
    put16(h, 2);
    put16(h, 0);
    put16(h, 0x0100);
    h += std::string(2, '\0');
    put16(h, 1);
    put16(h, 2);
    put16(h, 2);
    put16(h, point);
    put16(h, 0);
    h += std::string(4, '\0');
    return h;
}

// One packed netmail message whose text makes the packet `size` bytes long.
std::string packet(unsigned net, unsigned node, unsigned point, std::size_t size, std::mt19937& random) {
    std::string p = header(net, node, point);
    put16(p, 2);
    put16(p, node);
    put16(p, node);
    put16(p, net);
    put16(p, net);
    put16(p, 0x0002);
    put16(p, 0);
    p += std::string("22 Dec 26  12:00:00\0", 20);
    p += std::string("Point User\0Node Sysop\0Benchmark\0", 32);
    static const char words[] = "the quick brown fox jumps over the lazy dog ";
    std::size_t text_size = size > p.size() + 3 ? size - p.size() - 3 : 0;
    std::size_t start = random() % (sizeof words - 1);
    for (std::size_t i = 0; i < text_size; ++i) {
        p.push_back((i % 72 == 71) ? '\r' : words[(start + i) % (sizeof words - 1)]);
    }
    p.push_back('\0');
    p += std::string(2, '\0');
    return p;
}

std::size_t packet_size(const std::string& sizes, std::mt19937& random) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    if (sizes == "small") return 2048 + random() % (14 * 1024);
    if (sizes == "large") return 512 * 1024 + random() % (3584 * 1024);
    return static_cast<std::size_t>(2048.0 * std::pow(2048.0, unit(random)));  // mixed: 2 KB .. 4 MB
}

void write_file(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() || std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

void make_directory(const std::string& path) {
    if (mkdir(path.c_str(), 0777) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: make_outbound DIR POINTS PACKETS UNRELATED lower|upper small|mixed|large [0|1]\n");
        return 2;
    }
    std::string root = argv[1];
    unsigned points = static_cast<unsigned>(std::atoi(argv[2]));
    unsigned packets = static_cast<unsigned>(std::atoi(argv[3]));
    unsigned unrelated = static_cast<unsigned>(std::atoi(argv[4]));
    upper_case = std::strcmp(argv[5], "upper") == 0;
    std::string sizes = argv[6];
    const bool flows = argc == 7 || std::strcmp(argv[7], "0") != 0;
    std::mt19937 random(points * 7919u + packets);

    std::string outbound = upper_case ? "OUTBOUND" : "outbound";
    write_file(root + "/SQUISH.CFG", "Address 2:100/1\nOutbound " + outbound + "\nPassword 2:100/1 secret\n");
    std::string base = root + "/" + outbound + "/";
    make_directory(root + "/" + outbound);

    unsigned long long packet_bytes = 0;
    unsigned long long unrelated_files = 0;
    for (unsigned i = 0; i < points; ++i) {
        unsigned net = 0x100 + i / 1000;  // boss nodes 256/1 .. in nets of a thousand nodes
        unsigned node = 1 + i % 1000;
        std::string directory = base + named("%04x%04x", net, node, "pnt") + "/";
        make_directory(directory);
        for (unsigned j = 1; j <= packets; ++j) {
            std::string bytes = packet(net, node, j, packet_size(sizes, random), random);
            packet_bytes += bytes.size();
            write_file(directory + named("%04x%04x", 0, j, "cut"), bytes);
        }
        if (flows) {
            std::string flow;
            for (unsigned j = 1; j <= 3; ++j) flow += "^/var/spool/files/point" + std::to_string(j) + "/file.zip\r\n";
            write_file(directory + named("%04x%04x", 0, 1, "clo"), flow);
        }

        if (i % 10 == 0) {  // a boss node with crash mail of its own
            write_file(base + named("%04x%04x", net, node, "cut"), packet(net, node, 0, 4096, random));
            write_file(base + named("%04x%04x", net, node, "clo"), "^/var/spool/files/own.zip\r\n");
        }
        // Mail of nodes that have no points: other flavours and flow files.
        static const char* const flavours[] = {"hut", "out", "flo", "dut", "hlo", "dlo", "req", "try"};
        for (unsigned k = 0; k < unrelated; ++k) {
            unsigned other = i * unrelated + k;
            write_file(base + named("%04x%04x", 0x4000 + other / 8000, other % 8000, flavours[k % 8]), "x\r\n");
            ++unrelated_files;
        }
    }
    std::printf("%u %llu %u %llu %llu\n", points, static_cast<unsigned long long>(points) * packets, flows ? points : 0,
                unrelated_files, packet_bytes);
    return 0;
}
