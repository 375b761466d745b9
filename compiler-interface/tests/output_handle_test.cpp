// Output handle: directory life cycle, clear, zip with checksum (the same
// output gives the same checksum), failure and move semantics.
#include "tavrinocompilerinterface/output_handle.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lumeko/server/HostInterface.h"

namespace ci = lumeko::devices::tavrinocompilerinterface;
namespace fs = std::filesystem;
using lumeko::server::HostInterface;

namespace {

// The temporary directory: directory() without "output/".
std::string temp_dir_of(const ci::output_handle& h) {
    // Cuts the eight characters of "/output/" from the end, so "/tmp/abc/output/" gives
    // "/tmp/abc"; this relies on directory() ending in "/output/", as the first test checks.
    const std::string dir = h.directory();
    return dir.substr(0, dir.size() - std::string("/output/").size());
}

void write_output(const ci::output_handle& h) {
    // Fixed file contents give a fixed checksum; the binary file includes 0xFF so that raw bytes
    // pass through the zip.
    HostInterface::writeAll(h.directory() + "dsp_ovl.json", std::string("null"));
    HostInterface::writeAll(h.directory() + "Overlay_DSP_0.ldr", std::vector<std::uint8_t>{0, 1, 2, 0xFF});
}

}  // namespace

TEST(OutputHandle, NewHandleHasAnEmptyOutputDirectory) {
    const ci::output_handle h;
    const std::string dir = h.directory();
    // The size check keeps the substr start below from underflowing.
    ASSERT_GE(dir.size(), 8u);
    EXPECT_EQ(dir.substr(dir.size() - 8), "/output/");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
    // Before any zip is made, the checksum is empty and no resource usage is recorded.
    EXPECT_EQ(h.md5sum(), "");
    EXPECT_TRUE(h.resource_usage.empty());
}

TEST(OutputHandle, DestructorRemovesTheTemporaryDirectory) {
    std::string temp;
    {
        ci::output_handle h;
        temp = temp_dir_of(h);
        write_output(h);
        // A zip is also made, so the destructor must remove the output.zip that sits beside
        // output/, not only the output directory.
        h.make_zip_file();
    }
    EXPECT_FALSE(fs::exists(temp));
}

TEST(OutputHandle, ZipChecksumIsStoredAndRepeatable) {
    ci::output_handle first;
    write_output(first);
    const auto [zip, sum] = first.make_zip_file();
    EXPECT_EQ(zip, temp_dir_of(first) + "/output.zip");
    EXPECT_TRUE(fs::is_regular_file(zip));
    // 32 characters is the hex length of an MD5 digest.
    EXPECT_EQ(sum.size(), 32u);
    EXPECT_EQ(first.md5sum(), sum);
    EXPECT_EQ(sum, HostInterface::checkSumFile(zip));

    // Another handle with the same output, written later, gives the same zip.
    ci::output_handle second;
    write_output(second);
    // Backdating a file by 50 hours shows that modification times do not reach the checksum, so
    // equal contents give equal sums.
    fs::last_write_time(second.directory() + "dsp_ovl.json", fs::file_time_type::clock::now() - std::chrono::hours(50));
    EXPECT_EQ(std::get<1>(second.make_zip_file()), sum);
    // Changing a file's contents does change the sum.
    HostInterface::writeAll(second.directory() + "dsp_ovl.json", std::string("[]"));
    EXPECT_NE(std::get<1>(second.make_zip_file()), sum);

    // The zip holds the output files.
    const std::string unpacked = temp_dir_of(first) + "/unpacked";
    HostInterface::unzip(zip, unpacked);
    // The zip holds exactly the two written files; output.zip lives in the temporary directory,
    // not inside output/, so it does not pack itself.
    EXPECT_EQ(HostInterface::ls(unpacked, false), (std::vector<std::string>{"Overlay_DSP_0.ldr", "dsp_ovl.json"}));
    EXPECT_EQ(HostInterface::readAllAsString(unpacked + "/dsp_ovl.json"), "null");
}

TEST(OutputHandle, FailedZipReturnsEmptyStringsAndKeepsTheChecksum) {
    ci::output_handle h;
    // With the output directory gone, zipping fails and returns two empty strings while md5sum is
    // left untouched: empty here, and the last good sum after the second failure.
    HostInterface::remove(h.directory());
    EXPECT_EQ(h.make_zip_file(), std::make_tuple(std::string(), std::string()));
    EXPECT_EQ(h.md5sum(), "");
    HostInterface::mkdir_p(h.directory());
    write_output(h);
    const std::string sum = std::get<1>(h.make_zip_file());
    ASSERT_FALSE(sum.empty());
    HostInterface::remove(h.directory());
    EXPECT_EQ(h.make_zip_file(), std::make_tuple(std::string(), std::string()));
    EXPECT_EQ(h.md5sum(), sum);
}

TEST(OutputHandle, EmptyOutputGivesAnEmptyZip) {
    ci::output_handle h;
    // With no files, a zip still exists and its checksum matches the file.
    const auto [zip, sum] = h.make_zip_file();
    EXPECT_EQ(sum, HostInterface::checkSumFile(zip));
    const std::string unpacked = temp_dir_of(h) + "/unpacked";
    HostInterface::unzip(zip, unpacked);
    EXPECT_TRUE(fs::is_empty(unpacked));
}

TEST(OutputHandle, ClearRemovesFilesButKeepsDirectories) {
    ci::output_handle h;
    write_output(h);
    HostInterface::mkdir_p(h.directory() + "sub/deeper");
    HostInterface::writeAll(h.directory() + "sub/deeper/x.txt", std::string("x"));
    const std::string zip = std::get<0>(h.make_zip_file());
    // resource_usage is indexed by number, like a map; clear must keep this entry.
    h.resource_usage[0] = {1.0, 2.0, 3.0};
    // clear deletes the zip and every file under output/ at any depth, but keeps subdirectories,
    // the stored checksum and resource_usage.
    h.clear();
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_TRUE(fs::is_directory(h.directory() + "sub/deeper"));
    EXPECT_TRUE(fs::is_empty(h.directory() + "sub/deeper"));
    EXPECT_EQ(HostInterface::ls(h.directory(), false), (std::vector<std::string>{"sub"}));
    EXPECT_FALSE(h.md5sum().empty());
    EXPECT_EQ(h.resource_usage.size(), 1u);
}

TEST(OutputHandle, MovedFromHandleRemovesNothing) {
    auto source = std::make_unique<ci::output_handle>();
    source->resource_usage[2] = {5.0};
    write_output(*source);
    source->make_zip_file();
    const std::string temp = temp_dir_of(*source);
    const std::string sum = source->md5sum();
    {
        // The new handle takes the directory, checksum and resource usage, and the source is left
        // with an empty map and an empty checksum.
        ci::output_handle target(std::move(*source));
        EXPECT_EQ(temp_dir_of(target), temp);
        EXPECT_EQ(target.md5sum(), sum);
        EXPECT_EQ(target.resource_usage.at(2), std::vector<double>{5.0});
        EXPECT_TRUE(source->resource_usage.empty());
        EXPECT_EQ(source->md5sum(), "");
        // The moved-from handle's destructor must not touch any directory.
        const fs::path cwd = fs::current_path();
        source.reset();
        EXPECT_TRUE(fs::is_directory(cwd));
        EXPECT_TRUE(fs::is_directory(temp));
    }
    // Only the target's destructor, at the end of the block, removes the temporary directory.
    EXPECT_FALSE(fs::exists(temp));
}

TEST(OutputHandle, MoveAssignmentLeavesTheTargetsFormerDirectory) {
    ci::output_handle target;
    const std::string former = temp_dir_of(target);
    std::string taken;
    {
        ci::output_handle source;
        taken = temp_dir_of(source);
        // Move assignment takes over the source's directory but does not remove the target's
        // former one.
        target = std::move(source);
    }
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_EQ(temp_dir_of(target), taken);
    EXPECT_TRUE(fs::is_directory(former));
    // The test removes the directory that was left behind itself.
    HostInterface::remove(former);
}
