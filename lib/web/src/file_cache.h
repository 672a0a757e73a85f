#pragma once

// Opening files for replies: the path rules that keep a request inside its root, and the
// open-file cache (entries live 10 seconds, so a changed file may be served in its old form for
// that long).

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace web::detail {

// An open regular file. Small files are read whole; larger ones are sent from `fd` with sendfile(2).
struct CachedFile {
  CachedFile() = default;
  CachedFile(const CachedFile&) = delete;
  CachedFile& operator=(const CachedFile&) = delete;
  ~CachedFile();

  int fd = -1;
  std::uint64_t size = 0;
  std::string contentType;
  std::shared_ptr<const std::string> data;  // the whole content when small, else null
  std::string realPath;                     // the resolved path it was opened from
  std::int64_t modifiedNs = 0;              // its modification time, nanoseconds since the epoch
  std::string etag;                         // a strong entity tag made of size and modification time
};

// The relative path `decoded` (already percent-decoded) as a safe relative path below a root:
// segments joined by '/', "" for the root itself. Null when it holds "..", a back-slash or NUL.
std::optional<std::string> CleanRelativePath(std::string_view decoded);

class FileCache {
 public:
  static constexpr std::chrono::seconds kLifetime{10};
  static constexpr std::uint64_t kWholeReadLimit = 64 * 1024;
  static constexpr std::size_t kMaxEntries = 1024;

  // Opens `relative` (as cleaned by CleanRelativePath) below `root`; a directory gives its
  // `index` file. Symbolic links may be used only when they resolve inside `root`. Null when
  // not found, not a regular file or not readable.
  std::shared_ptr<const CachedFile> OpenUnder(const std::string& root, const std::string& relative,
                                              const std::string& index);
  // Opens `file`'s path with `suffix` added ("app.js" + ".gz"), when it lies inside `root` too.
  std::shared_ptr<const CachedFile> OpenSibling(const std::string& root, const CachedFile& file,
                                                std::string_view suffix);
  // Opens `path` as given (relative to the working directory); no containment.
  std::shared_ptr<const CachedFile> OpenPath(const std::string& path);

 private:
  std::shared_ptr<const CachedFile> Lookup(const std::string& key);
  void Store(const std::string& key, std::shared_ptr<const CachedFile> file);

  struct Entry {
    std::shared_ptr<const CachedFile> file;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// Opens the regular file at `path` (no containment checks); null on any failure.
std::shared_ptr<const CachedFile> OpenRegularFile(const std::string& path, std::string_view nameForType);

}  // namespace web::detail
