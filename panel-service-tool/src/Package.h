// Reads an application package for installation: a regular, non-empty file read in full.
#pragma once

#include <memory>
#include <string>

struct PackageRead {
    std::shared_ptr<const std::string> bytes;  // null on failure
    std::string error;                         // why it failed; empty on success
};

// Quick test before anything starts: the reason the path cannot be a package, or "".
std::string checkPackage(const std::string& path);

// Reads the whole file and checks that every byte the file system reported arrived.
PackageRead readPackage(const std::string& path);
