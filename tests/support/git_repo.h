#pragma once

// Git repositories built object by object for tests, in fresh temporary directories. Commits carry
// a fixed author and empty trees, so no user or system git configuration is consulted.

#include <string>
#include <vector>

struct git_repository;

namespace testsupport {

class GitRepo {
 public:
  // A new non-bare repository (HEAD names the unborn branch "main") in a new temporary directory.
  GitRepo();
  ~GitRepo();
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  // The work tree (absolute path).
  const std::string& Dir() const { return dir_; }

  // A commit with an empty tree and the given parents (40-character hashes, first parent first);
  // returns its hash. No reference is moved.
  std::string Commit(const std::vector<std::string>& parents, const std::string& message = "commit");
  // refs/heads/<name> -> commit (created or moved).
  void Branch(const std::string& name, const std::string& commit);
  // HEAD -> refs/heads/<name>.
  void CheckoutBranch(const std::string& name);
  // HEAD -> commit directly.
  void Detach(const std::string& commit);
  // A lightweight tag: refs/tags/<name> -> any object.
  void Tag(const std::string& name, const std::string& target);
  // An annotated tag: a tag object for `commit`, named by refs/tags/<name>.
  void AnnotatedTag(const std::string& name, const std::string& commit);
  // The hash of the empty tree (an object that is not a commit).
  std::string EmptyTree();

 private:
  std::string dir_;
  ::git_repository* repo_ = nullptr;
};

// A fresh empty temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Makes `dir` the process's working directory for the guard's lifetime.
class WorkingDir {
 public:
  explicit WorkingDir(const std::string& dir);
  ~WorkingDir();
  WorkingDir(const WorkingDir&) = delete;
  WorkingDir& operator=(const WorkingDir&) = delete;

 private:
  std::string previous_;
};

// The 7-character short form of a 40-character hash.
inline std::string Short(const std::string& hash) { return hash.substr(0, 7); }

}  // namespace testsupport
