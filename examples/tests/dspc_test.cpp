// dspc as a user runs it: a working folder that cannot be made (TMPDIR naming a
// missing folder or a file) or a write past the file-size limit is reported on
// stderr with a non-zero exit, like any other failure, never by an abort or a signal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

struct run_result {
    int exitCode = -1;  // -1 when the program did not exit by itself
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class DspcTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("dspc-test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
                std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs dspc on the example netlist with the given TMPDIR, at most 60 s, under a file-size
    // limit in bytes when one is given (set in the child before dspc runs, as ulimit -f does).
    run_result run_with_tmpdir(const std::string& tmpdir, long fileSizeLimit = 0) {
        const std::string limit = fileSizeLimit > 0 ? "prlimit --fsize=" + std::to_string(fileSizeLimit) + " " : "";
        const std::string cmd = "TMPDIR='" + tmpdir + "' timeout 60 " + limit + "'" DSPC_PATH "' '" DSPC_NETLISTS
                                "/two-way-speaker.net' '" + (dir_ / "out").string() + "' >'" +
                                (dir_ / "stdout").string() + "' 2>'" + (dir_ / "stderr").string() + "'";
        const int status = std::system(cmd.c_str());
        run_result r;
        if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
        r.out = slurp(dir_ / "stdout");
        r.err = slurp(dir_ / "stderr");
        return r;
    }

    fs::path dir_;
};

TEST_F(DspcTest, WorkingFolderThatCannotBeMadeIsReported) {
    std::ofstream(dir_ / "a-file") << "x";
    for (const std::string& tmpdir : {(dir_ / "missing").string(), (dir_ / "a-file").string()}) {
        const run_result r = run_with_tmpdir(tmpdir);
        // 134 would be the shell's code for an abort; timeout gives 124.
        EXPECT_EQ(r.exitCode, 1) << tmpdir << "\n" << r.err;
        EXPECT_EQ(r.err.rfind("dspc: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("temp_directory_path"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out")) << "nothing is written";
    }
}

// Past the file-size limit a write fails: the compile names the file it could not write and why,
// and dspc exits 1, instead of being ended by SIGXFSZ (status 153 from timeout).
TEST_F(DspcTest, WritePastTheFileSizeLimitIsReported) {
    // The loader file of DSP 0 (4,642 bytes) is written before the control definitions (42,246).
    for (const auto& [limit, file] : {std::pair<long, std::string>{4096, "Overlay_DSP_0.ldr"},
                                      std::pair<long, std::string>{20000, "dsp_mod_Class_Control_def.json"}}) {
        const run_result r = run_with_tmpdir(dir_.string(), limit);
        EXPECT_EQ(r.exitCode, 1) << limit << "\n" << r.err;
        EXPECT_NE(r.out.find("FAILED (result -1)"), std::string::npos) << limit << "\n" << r.out;
        EXPECT_NE(r.err.find(file + ", error: File too large\n"), std::string::npos) << limit << "\n" << r.err;
        // The file cut short is not among the results.
        EXPECT_FALSE(fs::exists(dir_ / "out" / file)) << limit;
        EXPECT_EQ(r.out.find(file), std::string::npos) << limit << "\n" << r.out;
    }
}

TEST_F(DspcTest, CompilesTheExampleIntoTheFolder) {
    const run_result r = run_with_tmpdir(dir_.string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("all modules placed (result 0)"), std::string::npos) << r.out;
    for (const char* f : {"graph_orig.dot", "graph_new_fwd.dot", "dsp_ovl.json", "dsp_ovl.fb",
                          "dsp_mod_Class_Control_def.json", "Overlay_DSP_0.ldr", "Overlay_DSP_5.ldr"})
        EXPECT_TRUE(fs::exists(dir_ / "out" / f)) << f;
}

}  // namespace
