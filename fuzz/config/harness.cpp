// Fuzzing harness: the input is the tracker's configuration file, read by
// `ravlo -t -cfuzz.cfg` in a fixed outbound tree. Test mode must change
// nothing, whatever the configuration says.
//   config_harness INPUT
#include <string>

#include "../support.h"

using namespace ravlo_fuzz;

namespace {

// Two messages' worth of a packet: a header, some bytes, the end of packet.
std::string small_packet() { return std::string(58, '\x02') + "message" + std::string(2, '\0'); }

// Zone outbound directories of every kind the scan tells apart, point
// directories with mail, and names it must pass over.
void make_tree(const std::string& root) {
    const std::string packet = small_packet();
    make_file(root, "out/00F00123.PNT/00000001.CUT", packet);
    make_file(root, "out/00F00123.PNT/00000001.CLO", "C:\\FILES\\A.ZIP\r\n");
    make_file(root, "out/00f00123.cut", packet);
    make_file(root, "out/00010002.pnt/0001000a.cut", packet);
    make_file(root, "out/00010002.pnt/sub\\00000001.cut", packet);
    make_file(root, "out.002/00F00124.PNT/00000002.CUT", packet);
    make_file(root, "out.1f/00F00124.PNT/00000002.CLO", "^C:\\F\r\n");
    make_file(root, "out.sq/00F00124.PNT/00000002.CUT", packet);
    make_file(root, "OUT.003/0000FFFF.PNT/0000FFFF.CUT", packet);
    make_file(root, "other.005/00640064.PNT/00000003.CUT", packet);
    make_file(root, "other.005/00640064.PNT/.hidden.cut", packet);
    make_file(root, "x/y/z.00a/00010001.PNT/00000001.CLO", "A\r\nB\r\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage: config_harness INPUT");
    Workspace workspace;
    const std::string tree = workspace.root() + "/tree";
    make_tree(tree);
    if (!write_file(tree + "/fuzz.cfg", read_file(argv[1]))) fail("cannot write fuzz.cfg");
    const std::string before = listing(workspace.root());
    run_ravlo_checked(tree, {"-t", "-cfuzz.cfg"});
    if (listing(workspace.root()) != before) fail("test mode changed the tree");
    return 0;
}
