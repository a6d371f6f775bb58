#pragma once
// A temporary directory removed with its content when the fixture ends.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvo::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

    // Writes a file (creating its parents) and returns its path.
    std::filesystem::path write(std::string_view rel, std::string_view content) const;

    // Writes a file at an absolute path (creating its parents).
    static void write_file(const std::filesystem::path& p, std::string_view content);

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);

}  // namespace korvo::testing
