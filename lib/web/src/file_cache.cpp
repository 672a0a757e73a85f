#include "file_cache.h"

#include "mime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

namespace web::detail {

CachedFile::~CachedFile() {
  if (fd >= 0) ::close(fd);
}

// Rebuilds the path segment by segment: "a//./b/" becomes "a/b", while "a/../b" is refused
// outright rather than resolved.
std::optional<std::string> CleanRelativePath(std::string_view decoded) {
  if (decoded.find('\0') != std::string_view::npos || decoded.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  while (!decoded.empty()) {
    const auto slash = decoded.find('/');
    const std::string_view segment = decoded.substr(0, slash);
    decoded = slash == std::string_view::npos ? std::string_view{} : decoded.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") return std::nullopt;
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

namespace {

std::optional<std::string> RealPath(const std::string& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return std::string(buffer);
}

// Both paths must already be resolved. The character after the prefix matters: with root
// "/srv/www", "/srv/www2/x" shares the prefix but has '2' at index 8, so it is outside.
bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

bool ReadAll(int fd, std::uint64_t size, std::string& out) {
  out.resize(size);
  std::uint64_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before `size` is reached means the file shrank after it was measured; a short
    // read just goes round again.
    if (n <= 0) return false;
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::shared_ptr<const CachedFile> OpenRegularFile(const std::string& path, std::string_view nameForType) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return nullptr;
  auto file = std::make_shared<CachedFile>();
  file->fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  file->size = static_cast<std::uint64_t>(st.st_size);
  file->realPath = path;
  file->modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  file->etag = fmt::format("\"{:x}-{:x}\"", file->size, file->modifiedNs);
  file->contentType = std::string(ContentTypeFor(nameForType));
  if (file->size <= FileCache::kWholeReadLimit) {
    auto data = std::make_shared<std::string>();
    if (!ReadAll(fd, file->size, *data)) return nullptr;
    file->data = std::move(data);
    ::close(file->fd);
    file->fd = -1;
  }
  return file;
}

std::shared_ptr<const CachedFile> FileCache::OpenUnder(const std::string& root, const std::string& relative,
                                                       const std::string& index) {
  std::string key = root;
  // NUL cannot occur in a path, so root "/a" with "b/c" and root "/a/b" with "c" get different
  // keys.
  key.push_back('\0');
  key += relative;
  if (auto hit = Lookup(key)) return hit;

  const auto realRoot = RealPath(root);
  if (!realRoot) return nullptr;
  std::string name = relative.empty() ? *realRoot : *realRoot + "/" + relative;
  auto real = RealPath(name);
  if (!real || !Inside(*real, *realRoot)) return nullptr;
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0) return nullptr;
  if (S_ISDIR(st.st_mode)) {
    if (index.empty() || !CleanRelativePath(index) || index.find('/') != std::string::npos) return nullptr;
    name = *real + "/" + index;
    real = RealPath(name);
    if (!real || !Inside(*real, *realRoot)) return nullptr;
  }
  // Opens the resolved path but takes the content type from the requested name, so a link "a.css"
  // counts as CSS whatever its target is called.
  auto file = OpenRegularFile(*real, name);
  if (file) Store(key, file);
  return file;
}

std::shared_ptr<const CachedFile> FileCache::OpenSibling(const std::string& root, const CachedFile& file,
                                                         std::string_view suffix) {
  std::string key = root;
  key.push_back('\0');
  key.push_back('\0');
  key += file.realPath;
  key += suffix;
  if (auto hit = Lookup(key)) return hit;
  const auto realRoot = RealPath(root);
  if (!realRoot) return nullptr;
  const std::string name = file.realPath + std::string(suffix);
  const auto real = RealPath(name);
  if (!real || !Inside(*real, *realRoot)) return nullptr;
  auto sibling = OpenRegularFile(*real, file.realPath);
  if (sibling) Store(key, sibling);
  return sibling;
}

std::shared_ptr<const CachedFile> FileCache::OpenPath(const std::string& path) {
  // The leading NUL keeps these keys apart from those that begin with a root.
  std::string key(1, '\0');
  key += path;
  if (auto hit = Lookup(key)) return hit;
  auto file = OpenRegularFile(path, path);
  if (file) Store(key, file);
  return file;
}

std::shared_ptr<const CachedFile> FileCache::Lookup(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (it->second.expires <= std::chrono::steady_clock::now()) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second.file;
}

void FileCache::Store(const std::string& key, std::shared_ptr<const CachedFile> file) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
    // When the cache is full of live entries the file is simply not kept; the caller still serves
    // it.
    if (entries_.size() >= kMaxEntries) return;
  }
  entries_[key] = Entry{std::move(file), now + kLifetime};
}

}  // namespace web::detail
