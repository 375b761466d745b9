// Reads an application package for installation: a regular, non-empty file read in full.
#include "Package.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

std::string checkPackage(const std::string& path)
{
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return "package not found: " + path;
    if (!fs::is_regular_file(status))
        return "package is not a regular file: " + path;
    const auto size = fs::file_size(path, ec);
    if (ec)
        return "package size unknown: " + path;
    if (size == 0)
        return "package is empty: " + path;
    return {};
}

PackageRead readPackage(const std::string& path)
{
    if (auto error = checkPackage(path); !error.empty())
        return {nullptr, error};
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in)
        return {nullptr, "cannot open package: " + path};
    auto bytes = std::make_shared<std::string>(static_cast<std::size_t>(size), '\0');
    in.read(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // A file that shrank or grew while being read is not the package that was chosen.
    if (static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::ifstream::traits_type::eof())
        return {nullptr, "package changed while reading: " + path};
    return {std::move(bytes), {}};
}
