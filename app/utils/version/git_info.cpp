#include "utils/version/git_info.h"

#include <git2.h>

#include <memory>
#include <mutex>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

namespace utils::version {
namespace {

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Repo = std::unique_ptr<git_repository, Freer<git_repository, git_repository_free>>;
using Commit = std::unique_ptr<git_commit, Freer<git_commit, git_commit_free>>;
using Ref = std::unique_ptr<git_reference, Freer<git_reference, git_reference_free>>;
using RefIter = std::unique_ptr<git_reference_iterator, Freer<git_reference_iterator, git_reference_iterator_free>>;

constexpr std::string_view kTagPrefix = "refs/tags/";

// The library keeps process-wide state; it is set up once and left for the life of the process.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { git_libgit2_init(); });
}

std::string Hex(const git_oid* id) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, id);
  return buf;
}

std::string WorkingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  return cwd ? std::string(cwd.get()) : std::string();
}

Commit Lookup(git_repository* repo, const git_oid* id) {
  git_commit* commit = nullptr;
  if (git_commit_lookup(&commit, repo, id) != 0) return nullptr;
  return Commit(commit);
}

Commit FirstParent(const git_commit* commit) {
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, commit, 0) != 0) return nullptr;
  return Commit(parent);
}

// HEAD and every commit reached from it by first parents, as 40-character hashes.
std::unordered_set<std::string> FirstParentLine(Commit commit) {
  std::unordered_set<std::string> line;
  while (commit) {
    // A commit already seen means a cycle (only possible with grafts); stop rather than loop.
    if (!line.insert(Hex(git_commit_id(commit.get()))).second) break;
    commit = FirstParent(commit.get());
  }
  return line;
}

// Whether the first-parent chain starting at `commit` itself meets `line`.
bool MeetsLine(Commit commit, const std::unordered_set<std::string>& line) {
  std::unordered_set<std::string> seen;
  while (commit) {
    std::string id = Hex(git_commit_id(commit.get()));
    if (line.contains(id)) return true;
    if (!seen.insert(std::move(id)).second) return false;
    commit = FirstParent(commit.get());
  }
  return false;
}

}  // namespace

std::pair<std::string, std::string> getGitInfo() {
  std::string cwd = WorkingDirectory();
  if (cwd.empty()) return {};

  InitLibrary();
  git_repository* rawRepo = nullptr;
  if (git_repository_open_ext(&rawRepo, cwd.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) != 0) return {};
  Repo repo(rawRepo);

  git_oid head;
  if (git_reference_name_to_id(&head, repo.get(), "HEAD") != 0) return {};
  std::string shortHash = Hex(&head).substr(0, 7);

  git_reference_iterator* rawIter = nullptr;
  if (git_reference_iterator_glob_new(&rawIter, repo.get(), "refs/tags/*") != 0) return {shortHash, shortHash};
  RefIter refs(rawIter);

  Commit headCommit = Lookup(repo.get(), &head);
  if (!headCommit) return {shortHash, shortHash};
  const std::unordered_set<std::string> line = FirstParentLine(std::move(headCommit));

  std::string best;
  for (;;) {
    git_reference* rawRef = nullptr;
    int rc = git_reference_next(&rawRef, refs.get());
    if (rc == GIT_ITEROVER) break;
    if (rc != 0) return {shortHash, shortHash};
    Ref ref(rawRef);

    // The glob's "*" also matches "/", so nested tag names are listed too.
    std::string_view name = git_reference_name(ref.get());
    if (!name.starts_with(kTagPrefix)) continue;
    // Only the direct target counts: a tag object (annotated tag) is not a commit and is not peeled.
    const git_oid* target = git_reference_target(ref.get());
    if (target == nullptr) continue;
    Commit tagged = Lookup(repo.get(), target);
    if (!tagged) continue;
    if (!MeetsLine(std::move(tagged), line)) continue;

    std::string tagName(name.substr(kTagPrefix.size()));
    if (best.empty() || tagName > best) best = std::move(tagName);
  }

  if (best.empty()) return {shortHash, shortHash};
  return {best, shortHash};
}

}  // namespace utils::version
