// What the reader targets share: the fuzz input written as a file that a reader opens by name,
// and a way to stop with a message when a property of a reader's result does not hold.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kelvor::fuzz {

// A directory of this process for the files the readers read; removed at exit.
inline const std::filesystem::path& scratchDirectory() {
  static const std::filesystem::path dir = [] {
    char pattern[] = "/tmp/kelvor_fuzz_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(scratchDirectory(), ignored);
    });
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// Writes the bytes as the file `name` in the scratch directory and returns its path.
inline std::string asFile(std::string_view bytes, const std::string& name) {
  const std::filesystem::path path = scratchDirectory() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that must hold for every input: otherwise the input is reported as a finding.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace kelvor::fuzz
