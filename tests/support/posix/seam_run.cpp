// Runs of the built ravlo with the seam library preloaded.
#include <cstdlib>

#include "support/host_support.h"
#include "support/seam.h"

namespace ravlo_test {

bool have_seam() { return true; }

RunResult run_ravlo_with(const std::string& directory, const std::vector<std::string>& arguments,
                         const SeamAction& action) {
    std::vector<std::string> words = {RAVLO_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // A sanitizer build wants its runtime first among the libraries; the seam
    // comes first here, and is built without it.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    std::string sanitizer_options = std::string(sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
    std::vector<std::string> environment = {
        std::string("LD_PRELOAD=") + RAVLO_SEAM_LIBRARY,
        "ASAN_OPTIONS=" + sanitizer_options,
        "RAVLO_SEAM_CALL=" + action.call,
        "RAVLO_SEAM_PATH=" + action.path,
        "RAVLO_SEAM_NTH=" + std::to_string(action.nth),
        std::string("RAVLO_SEAM_WHEN=") + (action.after ? "after" : "before"),
    };
    // An empty command leaves the variable unset: the seam then does nothing.
    environment.push_back(action.command.empty() ? "RAVLO_SEAM_RUN" : "RAVLO_SEAM_RUN=" + action.command);
    environment.push_back(action.no_nameless ? "RAVLO_SEAM_NO_NAMELESS=1" : "RAVLO_SEAM_NO_NAMELESS");
    RunResult run = run_program(directory, words, environment);
    run.output = from_host_lines(run.output);
    return run;
}

}  // namespace ravlo_test
