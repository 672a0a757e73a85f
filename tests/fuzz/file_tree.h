#pragma once

// A small directory tree in a fresh temporary directory, for the targets that serve files: the
// tree the static mounts serve, and next to it a file that must never be served.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

struct FileTree {
  std::string root;    // served
  std::string secret;  // beside the root; its content is kSecret
};

inline constexpr const char* kSecret = "outside-the-root";

inline FileTree MakeFileTree() {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/kelvra-fuzz-XXXXXX";
  const char* base = ::mkdtemp(pattern);
  if (base == nullptr) std::abort();
  const fs::path top(base);
  static std::string created;
  created = top.string();
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(created, ignored);
  });
  const fs::path root = top / "public";
  fs::create_directories(root / "assets" / "img");
  fs::create_directories(root / "empty");
  const auto write = [](const fs::path& path, const std::string& text) { std::ofstream(path) << text; };
  write(root / "index.html", "<!doctype html><title>index</title>");
  write(root / "assets" / "app.js", "console.log(1)");
  write(root / "assets" / "site.css", "body{}");
  write(root / "assets" / "img" / "logo.svg", "<svg/>");
  write(root / "a b%.txt", "odd name");
  write(top / "secret.txt", kSecret);
  fs::create_symlink(top / "secret.txt", root / "link-out.txt");
  fs::create_symlink(root / "assets" / "app.js", root / "link-in.js");
  fs::create_directory_symlink(top, root / "up");
  return {root.string(), (top / "secret.txt").string()};
}

}  // namespace fuzz
