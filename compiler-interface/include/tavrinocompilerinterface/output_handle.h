// Handle on one compilation's working area: a temporary directory with an
// "output" subdirectory, the per-DSP usage table, zip and checksum.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace lumeko::devices::tavrinocompilerinterface {

class output_handle {
public:
    // DSP id -> usage percentages appended by the compiler (cycles, program memory, delay memory).
    std::map<int, std::vector<double>> resource_usage;

    output_handle();
    output_handle(const output_handle&) = delete;
    output_handle& operator=(const output_handle&) = delete;
    output_handle(output_handle&& other) noexcept;
    output_handle& operator=(output_handle&& other) noexcept;
    ~output_handle();

    // The output directory, ending in "/output/".
    std::string directory() const;
    // Deletes every file below the temporary directory; the directories stay.
    void clear();
    // Zips the output directory; (zip path, checksum), or two empty strings on failure.
    std::tuple<std::string, std::string> make_zip_file();
    // Checksum of the last successful make_zip_file, "" before.
    std::string md5sum() const;

private:
    std::string temp_dir_;
    std::string checksum_;
};

}  // namespace lumeko::devices::tavrinocompilerinterface
