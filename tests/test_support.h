// Fixtures shared by the tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test {

// A fresh directory for one test's files, removed with everything in it at
// the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // Path of `name` inside the directory.
    std::string file(std::string_view name) const;
    // Writes `bytes` to `name` inside the directory and returns its path.
    std::string write(std::string_view name, const std::vector<uint8_t> &bytes) const;
    std::string write(std::string_view name, std::string_view text) const;

private:
    std::string path_;
};

// The names of the entries of `dir`, sorted.
std::vector<std::string> names_in(const std::string &dir);

// Bytes from a text of hex pairs; spaces are ignored ("2E 16 EF").
std::vector<uint8_t> hex_bytes(std::string_view hex);
// "2E 16 EF ..." for failure messages.
std::string hex_text(const uint8_t *bytes, size_t n);
inline std::string hex_text(const std::vector<uint8_t> &bytes) {
    return hex_text(bytes.data(), bytes.size());
}

}  // namespace ostrel::test
