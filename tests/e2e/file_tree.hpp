// Everything under a directory, recorded so that two moments can be compared byte for byte: each
// entry's kind, permission bits and owner, a file's content, a link's target (never followed).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kelvor::e2e {

struct TreeEntry {
  char kind = '?';  // 'f' file, 'd' directory, 'l' link, 'o' other
  unsigned mode = 0;
  unsigned owner = 0;
  std::string content;  // a file's bytes, a link's target
  bool operator==(const TreeEntry&) const = default;
};

using FileTree = std::map<std::string, TreeEntry>;  // by path relative to the root

// A file that a run of this process's user creates, under the process's umask.
inline TreeEntry createdFile(const std::string& content, unsigned owner = ::geteuid()) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return TreeEntry{'f', 0666u & ~static_cast<unsigned>(mask), owner, content};
}

inline std::string bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline FileTree fileTree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  FileTree tree;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none); it != fs::end(it); ++it) {
    const fs::path& path = it->path();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    TreeEntry entry;
    entry.mode = info.st_mode & 07777;
    entry.owner = info.st_uid;
    if (S_ISLNK(info.st_mode)) {
      entry.kind = 'l';
      entry.content = fs::read_symlink(path).string();
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = 'd';
      if ((info.st_mode & 0500) != 0500) it.disable_recursion_pending();
    } else if (S_ISREG(info.st_mode)) {
      entry.kind = 'f';
      entry.content = bytesOf(path);
    } else {
      entry.kind = 'o';
    }
    tree[path.lexically_relative(root).string()] = entry;
  }
  return tree;
}

// Whether two records are the same, listing every entry that was added, removed or changed.
inline ::testing::AssertionResult sameTree(const FileTree& before, const FileTree& after) {
  std::ostringstream differences;
  for (const auto& [name, entry] : before) {
    const auto found = after.find(name);
    if (found == after.end()) differences << "  removed: " << name << "\n";
    else if (!(found->second == entry)) differences << "  changed: " << name << "\n";
  }
  for (const auto& [name, entry] : after)
    if (!before.count(name)) differences << "  added: " << name << "\n";
  if (differences.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the files differ:\n" << differences.str();
}

}  // namespace kelvor::e2e
