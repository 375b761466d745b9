// Memory of a compile measured from outside: a large netlist is compiled in a
// child process and the child's peak resident set size must stay in proportion
// to the netlist (a distance matrix of n x n entries would take gigabytes).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "pipeline_test_util.h"
#include "tavrinocompiler/compile.h"
#include "tavrinocompilerinterface/dsp_overlay.h"
#include "tavrinocompilerinterface/output_handle.h"

#if defined(__SANITIZE_ADDRESS__)
#define LUMEKO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMEKO_TEST_ASAN 1
#endif
#endif

namespace pipeline_test {
namespace {

// Generous bounds: about 30 MB are needed (500 MB under AddressSanitizer, whose
// quarantine keeps freed blocks); the n x n matrix alone took 1.6 GB.
#ifdef LUMEKO_TEST_ASAN
constexpr long PEAK_LIMIT_MB = 1200;
#else
constexpr long PEAK_LIMIT_MB = 400;
#endif

struct child_outcome {
    int exitCode = -1;
    long peakMb = 0;
};

// Compiles the netlist in a child process; waits at most two minutes.
child_outcome compile_in_child(const std::string& netlist) {
    const pid_t pid = fork();
    if (pid == 0) {
        int code = 3;
        try {
            tci::output_handle handle;
            tci::dsp_overlay::overlay overlay;
            code = tc::compile(netlist, handle, overlay) == 0 ? 0 : 1;
        } catch (...) {
            code = 2;
        }
        _exit(code);
    }
    child_outcome out;
    if (pid < 0) return out;
    int status = 0;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pid_t done = 0;
    while ((done = wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
        return out;
    }
    out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    out.peakMb = usage.ru_maxrss / 1024;
    return out;
}

class CompileMemoryTest : public PipelineTest {};

TEST_F(CompileMemoryTest, TwentyThousandUnconnectedModulesStayWithinHundredsOfMegabytes) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "MODULE, GainSISD, g" + std::to_string(i) + ", 1, 1, -, -\n";
    const child_outcome r = compile_in_child(write_netlist(text));
    EXPECT_EQ(r.exitCode, 0) << "the compile did not end with 0 within two minutes";
    RecordProperty("peak_mb", static_cast<int>(r.peakMb));
    EXPECT_GT(r.peakMb, 0);
    EXPECT_LT(r.peakMb, PEAK_LIMIT_MB);
}

}  // namespace
}  // namespace pipeline_test
