// compile-bench: times the DSP compiler on generated netlists of growing size.
//
//   compile-bench [--runs N] [--sizes 100,300,...] [--dsps 2|6] [--seed S] [--keep DIR]
//                 [--unconnected]
//   compile-bench --write PATH [--modules N] [--dsps 2|6] [--seed S] [--unconnected]
//
// Each size and DSP count runs in a child process of its own, so the peak resident
// set size it reports belongs to that compile alone. The child writes the netlist
// to a temporary file, compiles it on one thread N times through the library's
// path entry point and reports the best time, the result, how many modules stayed
// unplaced and any "could not compile" line the compiler logged. --dsps limits the
// table to one DSP count; --unconnected compiles netlists of modules without any
// connection instead of the generated matrix systems (the cheapest large input
// from outside: every module is pruned).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <lumeko/common/log/Logger.h>
#include <tavrinocompiler/compile.h>
#include <tavrinocompilerinterface/dsp_overlay.h>
#include <tavrinocompilerinterface/output_handle.h>

#include "netlist_generator.h"

namespace fs = std::filesystem;
namespace tci = lumeko::devices::tavrinocompilerinterface;
namespace clog = lumeko::common::log;

namespace {

// Counts the compiler's log lines instead of printing them: thousands of
// "not yet placed" lines on stderr would be timed along with the compile.
class counting_sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    unsigned failures = 0;  // "could not compile" lines
    unsigned unplaced = 0;  // "is not yet placed" lines
    unsigned other = 0;
    std::string firstFailure, firstOther;

    // Only the counters are cleared. A later run that logs a matching line overwrites firstFailure
    // or firstOther, but a run that logs none leaves the text from an earlier run in place.
    void reset() { failures = unplaced = other = 0; }

protected:
    // base_sink calls this with its std::mutex held, so lines logged from several compiler threads
    // cannot race on the counters.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a character range with no terminator, so it is copied into a string
        // before searching.
        const std::string text(msg.payload.begin(), msg.payload.end());
        // The checks run in this order, so a line that holds both phrases counts only as a
        // failure.
        if (text.find("could not compile") != std::string::npos) {
            if (failures++ == 0) firstFailure = text;
        } else if (text.find("is not yet placed") != std::string::npos) {
            ++unplaced;
        } else if (other++ == 0) {
            firstOther = text;
        }
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}
};

// A netlist of n gain modules with no connection at all.
lumeko::bench::netlist_summary write_unconnected(const std::string& path, const lumeko::bench::netlist_options& opt) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::runtime_error("cannot write " + path);
    // The header line carries the extension-board flag as 1 or 0 and the sample rate from the
    // options.
    std::fprintf(f, "HW_CONFIG, %d, %u\n", opt.extensionBoard ? 1 : 0, opt.sampleRateKHz);
    // There is one line per module, named g0, g1 and so on, so 3 modules give g0 to g2.
    for (unsigned i = 0; i < opt.modules; ++i) std::fprintf(f, "MODULE, GainSISD, g%u, 1, 1, -, -\n", i);
    // fclose is checked too, because buffered write errors may only show up when the file is
    // closed.
    const bool ok = std::fclose(f) == 0;
    if (!ok) throw std::runtime_error("cannot write " + path);
    // Only the module count is filled in; nodes and channel counts keep their default values.
    lumeko::bench::netlist_summary s;
    s.modules = opt.modules;
    return s;
}

lumeko::bench::netlist_summary write_case(const std::string& path, const lumeko::bench::netlist_options& opt,
                                          bool unconnected) {
    return unconnected ? write_unconnected(path, opt) : lumeko::bench::write_netlist(path, opt);
}

// What a child reports through its pipe; plain data only.
struct case_result {
    // This struct is sent through the pipe as raw bytes, so it must hold no pointers or owning
    // members; that is why the message is a fixed char array.
    unsigned modules = 0, nodes = 0, inputs = 0, outputs = 0;
    int result = 0;
    unsigned runs = 0, unplaced = 0, failures = 0, otherLines = 0;
    double bestMs = 0, worstMs = 0;
    long rssBeforeKb = 0, rssPeakKb = 0;
    // snprintf cuts longer lines down to 383 characters plus the terminator.
    char message[384] = {};  // first "could not compile" line, else first other error line
};

// ru_maxrss is the process's peak so far, in kilobytes on Linux, and it never falls; this is why
// each case needs a fresh child.
long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Runs in the child: generate, compile `runs` times, report.
case_result run_case(const lumeko::bench::netlist_options& opt, bool unconnected, unsigned runs,
                     const fs::path& netlist) {
    case_result r;
    // Console and file output are switched off, so the only place the compiler's lines reach is
    // the counting sink added below.
    clog::LoggerConfig config;
    config.logToConsole = false;
    config.logToFile = false;
    clog::initializeLogger(config);
    auto sink = std::make_shared<counting_sink>();
    // The sink joins the DspCompiler logger's sink list, so it sees every line that logger emits.
    clog::getLogger(clog::LoggerID::DspCompiler)->sinks().push_back(sink);

    // The netlist is written before the baseline is taken, so the generator's memory is part of
    // rssBeforeKb rather than of the delta.
    const auto summary = write_case(netlist.string(), opt, unconnected);
    r.modules = summary.modules;
    r.nodes = summary.nodes;
    r.inputs = summary.inputChannels;
    r.outputs = summary.outputChannels;
    r.rssBeforeKb = max_rss_kb();

    // Large cases stop repeating once they have used a fair share of the time.
    double spentMs = 0;
    // The first run always happens; later runs start only while the total stays under 20000 ms.
    // With runs=3 and 8 s per compile, runs 1 and 2 total 16 s, so run 3 starts and runs ends at
    // 3. A first compile of 25 s stops at runs=1.
    for (unsigned i = 0; i < runs && (i == 0 || spentMs < 20000); ++i) {
        // The counts are reset for each run, so unplaced and failures describe the last run only.
        sink->reset();
        // A fresh handle and overlay for each run keep output from one compile out of the next.
        tci::output_handle handle;
        tci::dsp_overlay::overlay overlay;
        const auto start = std::chrono::steady_clock::now();
        const int result = lumeko::devices::tavrinocompiler::compile(netlist.string(), handle, overlay);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        spentMs += ms;
        r.bestMs = i == 0 ? ms : std::min(r.bestMs, ms);
        r.worstMs = std::max(r.worstMs, ms);
        // result and runs come from the last run that was made.
        r.result = result;
        r.runs = i + 1;
    }
    r.rssPeakKb = max_rss_kb();
    r.unplaced = sink->unplaced;
    r.failures = sink->failures;
    r.otherLines = sink->other;
    // A "could not compile" line is preferred; otherwise the first other line is used, which may
    // be empty.
    const std::string& msg = sink->failures ? sink->firstFailure : sink->firstOther;
    std::snprintf(r.message, sizeof r.message, "%s", msg.c_str());
    // The logger is shut down before the child reports and exits.
    clog::terminateLogger();
    return r;
}

// This returns false only when the pipe or the fork cannot be made. Any failure inside the child
// still returns true, with out.result set to -2 or -3.
bool run_in_child(const lumeko::bench::netlist_options& opt, bool unconnected, unsigned runs,
                  const fs::path& netlist, case_result& out) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    // stdout is flushed before forking, so the child does not start with a copy of pending table
    // output.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        // In the child, any exception from generating or compiling becomes result -2 with its
        // text, so the parent still gets a full report.
        case_result r;
        try {
            r = run_case(opt, unconnected, runs, netlist);
        } catch (const std::exception& e) {
            r.result = -2;
            std::snprintf(r.message, sizeof r.message, "bench: %s", e.what());
        }
        // The struct is a few hundred bytes, below PIPE_BUF, so one write delivers it whole or
        // fails.
        const bool ok = write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        close(fds[1]);
        // _exit skips atexit handlers, static destructors and stdio flushing that the child
        // inherited from the parent.
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&out);
    // Reads go on until the whole struct has arrived or until end of file or an error; a child
    // that dies early gives a short count.
    while (got < sizeof out) {
        const ssize_t n = read(fds[0], bytes + got, sizeof out - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    // The child is reaped only after its report is read, so no zombie stays behind and its wait
    // status is known.
    waitpid(pid, &status, 0);
    // A short report is replaced by a zeroed one with result -3 and the raw wait status in its
    // message.
    if (got != sizeof out) {
        out = case_result{};
        out.result = -3;
        std::snprintf(out.message, sizeof out.message, "bench: child ended without a report (status %d)", status);
    }
    return true;
}

// Empty items are skipped, so "100,,300," gives {100, 300}. A non-number makes stoul throw, which
// main turns into the usage message.
std::vector<unsigned> parse_sizes(const std::string& text) {
    std::vector<unsigned> sizes;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) sizes.push_back(static_cast<unsigned>(std::stoul(item)));
    return sizes;
}

int usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s [--runs N] [--sizes a,b,...] [--dsps 2|6] [--seed S] [--keep DIR] [--unconnected]\n"
                 "       %s --write PATH [--modules N] [--dsps 2|6] [--seed S] [--unconnected]\n",
                 self, self);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // dsps=0 means both DSP counts, 2 and 6.
    unsigned runs = 3, seed = 1, modules = 300, dsps = 0;
    bool unconnected = false;
    std::vector<unsigned> sizes{100, 300, 1000, 3000, 5000};
    std::string keepDir, writePath;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // An option given as the last argument with no value falls through to usage.
            const bool hasValue = i + 1 < argc;
            // The run count is at least 1, so "--runs 0" gives one run.
            if (arg == "--runs" && hasValue) runs = std::max(1u, static_cast<unsigned>(std::stoul(argv[++i])));
            else if (arg == "--sizes" && hasValue) sizes = parse_sizes(argv[++i]);
            else if (arg == "--seed" && hasValue) seed = static_cast<unsigned>(std::stoul(argv[++i]));
            else if (arg == "--keep" && hasValue) keepDir = argv[++i];
            else if (arg == "--write" && hasValue) writePath = argv[++i];
            else if (arg == "--modules" && hasValue) modules = static_cast<unsigned>(std::stoul(argv[++i]));
            else if (arg == "--dsps" && hasValue) dsps = static_cast<unsigned>(std::stoul(argv[++i]));
            else if (arg == "--unconnected") unconnected = true;
            else return usage(argv[0]);
        }
    } catch (const std::exception&) {
        return usage(argv[0]);
    }
    if (dsps != 0 && dsps != 2 && dsps != 6) return usage(argv[0]);

    if (!writePath.empty()) {
        try {
            // The flag after the module count is dsps != 2, so the default of 0 writes the same
            // variant as --dsps 6.
            const auto s = write_case(writePath, {modules, dsps != 2, 48, seed, true}, unconnected);
            std::printf("%s: %u modules, %u nodes, %u inputs, %u outputs, %u zones\n", writePath.c_str(), s.modules,
                        s.nodes, s.inputChannels, s.outputChannels, s.zones);
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "compile-bench: %s\n", e.what());
            return 1;
        }
    }

    // Without --keep, netlists go to the system temp directory and are removed after each case.
    const fs::path dir = keepDir.empty() ? fs::temp_directory_path() : fs::path(keepDir);
    if (!keepDir.empty()) fs::create_directories(dir);

    std::printf("DSP compiler, one thread, best of up to %u runs, seed %u%s\n\n", runs, seed,
                unconnected ? ", unconnected modules" : "");
    const std::vector<unsigned> dspCounts = dsps == 0 ? std::vector<unsigned>{2, 6} : std::vector<unsigned>{dsps};
    std::printf("%4s %7s %6s %7s %6s %8s %10s %10s %4s %9s %9s\n", "DSPs", "modules", "nodes", "result", "placed",
                "unplaced", "best ms", "worst ms", "runs", "peak MB", "delta MB");
    std::map<std::pair<unsigned, unsigned>, case_result> results;
    std::vector<std::string> notes;
    for (unsigned dspCount : dspCounts) {
        for (unsigned size : sizes) {
            // The pid in the file name keeps benches running at the same time from sharing a file,
            // for example compile-bench-4242-6dsp-3000.net.
            const lumeko::bench::netlist_options opt{size, dspCount == 6, 48, seed, false};
            const fs::path netlist =
                dir / ("compile-bench-" + std::to_string(getpid()) + "-" + std::to_string(dspCount) + "dsp-" +
                       std::to_string(size) + ".net");
            case_result r;
            // Only a failure to start a child stops the table; a failed case is still printed.
            if (!run_in_child(opt, unconnected, runs, netlist, r)) {
                std::fprintf(stderr, "compile-bench: cannot start a child process\n");
                return 1;
            }
            if (keepDir.empty()) fs::remove(netlist);
            results[{dspCount, size}] = r;
            // A result of 0 shows as "0". A result of -1 shows as "error" if a "could not compile"
            // line was seen, else as "-1". Every other value, including the bench's own -2 and -3,
            // shows as "bench".
            const char* verdict = r.result == 0 ? "0" : r.result == -1 ? (r.failures ? "error" : "-1") : "bench";
            // The placed count is modules minus unplaced, held at zero if unplaced is larger.
            // Delta MB is the peak minus the peak measured just before the first compile.
            std::printf("%4u %7u %6u %7s %6u %8u %10.1f %10.1f %4u %9.1f %9.1f\n", dspCount, r.modules, r.nodes,
                        verdict, r.modules >= r.unplaced ? r.modules - r.unplaced : 0, r.unplaced, r.bestMs,
                        r.worstMs, r.runs, r.rssPeakKb / 1024.0, (r.rssPeakKb - r.rssBeforeKb) / 1024.0);
            std::fflush(stdout);
            if (r.message[0])
                notes.push_back(std::to_string(dspCount) + " DSPs, " + std::to_string(size) + " modules: " + r.message);
        }
    }

    std::printf("\n");
    for (unsigned dspCount : dspCounts) {
        // The scaling ratio is printed only when both 300 and 3000 are among the sizes.
        const auto small = results.find({dspCount, 300u});
        const auto large = results.find({dspCount, 3000u});
        // The bestMs > 0 check keeps a case with no report, whose time is zero, from becoming a
        // divisor.
        if (small != results.end() && large != results.end() && small->second.bestMs > 0) {
            const double ratio = large->second.bestMs / small->second.bestMs;
            std::printf("%u DSPs: time(3000)/time(300) = %.1f (target <= 15: %s)\n", dspCount, ratio,
                        ratio <= 15 ? "met" : "missed");
        }
    }
    const auto target = results.find({6u, 3000u});
    if (target != results.end()) {
        const auto& r = target->second;
        std::printf("6 DSPs, 3000 modules: %.0f ms (target < 1000: %s), peak %.1f MB (target < 200: %s)\n", r.bestMs,
                    r.bestMs < 1000 ? "met" : "missed", r.rssPeakKb / 1024.0, r.rssPeakKb < 200 * 1024 ? "met" : "missed");
    }
    // Memory in proportion to the design: 5,000 modules under 40 MB, 30,000 under
    // 300 MB and 5 s (6 DSPs).
    struct target_t {
        unsigned size;
        double mb, ms;
    };
    // An ms of 0 means the size has a memory target only.
    for (const target_t t : {target_t{5000, 40, 0}, target_t{30000, 300, 5000}}) {
        const auto it = results.find({6u, t.size});
        if (it == results.end()) continue;
        const auto& r = it->second;
        const double mb = r.rssPeakKb / 1024.0;
        std::printf("6 DSPs, %u modules: peak %.1f MB (target < %.0f: %s)", t.size, mb, t.mb,
                    mb < t.mb ? "met" : "missed");
        if (t.ms > 0)
            std::printf(", %.0f ms (target < %.0f: %s)", r.bestMs, t.ms, r.bestMs < t.ms ? "met" : "missed");
        std::printf("\n");
    }
    for (const auto& n : notes) std::printf("note: %s\n", n.c_str());
    return 0;
}
