/*
 * Each GitRepo owns a temporary directory and a libgit2 handle, and writes objects and references
 * directly, without touching the index or work tree. Commit and EmptyTree return hashes as hex
 * text, and Branch, Detach and the tag methods parse such text with Oid, so a test builds a
 * history by feeding one result into the next call. TempDir and WorkingDir undo their effect on
 * destruction; a WorkingDir inside a TempDir must be declared after it, so that the process leaves
 * the directory before it is removed.
 */
#include "support/git_repo.h"

#include <git2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace testsupport {
namespace {

void Check(int rc, const char* what) {
  if (rc == 0) return;
  const git_error* e = git_error_last();
  throw std::runtime_error(std::string(what) + ": " + (e != nullptr ? e->message : "unknown error"));
}

git_oid Oid(const std::string& hex) {
  git_oid id;
  Check(git_oid_fromstr(&id, hex.c_str()), "parse hash");
  return id;
}

std::string Hex(const git_oid& id) {
  // The extra byte holds the terminating NUL that the conversion to std::string relies on.
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &id);
  return buf;
}

std::unique_ptr<git_signature, decltype(&git_signature_free)> Signature() {
  git_signature* sig = nullptr;
  // A fixed time keeps the objects independent of the clock.
  Check(git_signature_new(&sig, "Test", "test@example.invalid", 1700000000, 0), "signature");
  return {sig, &git_signature_free};
}

std::string MakeTempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so pattern must be writable and holds the real
  // name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // Resolve symbolic links so the path equals what getcwd reports.
  return std::filesystem::canonical(pattern).string();
}

}  // namespace

GitRepo::GitRepo() : dir_(MakeTempDir("kelvra-git-")) {
  git_libgit2_init();
  // Keep this machine's system, user and XDG git configuration out of the repositories we build and read.
  for (int level :
       {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL, GIT_CONFIG_LEVEL_PROGRAMDATA}) {
    Check(git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, ""), "config search path");
  }
  git_repository_init_options opts = GIT_REPOSITORY_INIT_OPTIONS_INIT;
  opts.flags = GIT_REPOSITORY_INIT_MKPATH;
  opts.initial_head = "main";
  Check(git_repository_init_ext(&repo_, dir_.c_str(), &opts), "init repository");
}

// The repository is freed before the library shuts down. Init and shutdown calls are counted, so
// another GitRepo alive at the same time keeps working. remove_all gets an error code because an
// exception must not leave a destructor.
GitRepo::~GitRepo() {
  git_repository_free(repo_);
  git_libgit2_shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string GitRepo::EmptyTree() {
  git_treebuilder* builder = nullptr;
  Check(git_treebuilder_new(&builder, repo_, nullptr), "tree builder");
  git_oid id;
  int rc = git_treebuilder_write(&id, builder);
  // Freed before Check, which may throw.
  git_treebuilder_free(builder);
  Check(rc, "write tree");
  return Hex(id);
}

// Tree, author and time are fixed, so calls with the same parents and message return the same
// hash. A test that wants two distinct siblings must vary the message.
std::string GitRepo::Commit(const std::vector<std::string>& parents, const std::string& message) {
  git_oid treeId = Oid(EmptyTree());
  git_tree* tree = nullptr;
  Check(git_tree_lookup(&tree, repo_, &treeId), "lookup tree");
  std::vector<const git_commit*> parentCommits;
  for (const auto& p : parents) {
    git_oid pid = Oid(p);
    git_commit* c = nullptr;
    Check(git_commit_lookup(&c, repo_, &pid), "lookup parent");
    parentCommits.push_back(c);
  }
  auto sig = Signature();
  git_oid id;
  int rc = git_commit_create(&id, repo_, nullptr, sig.get(), sig.get(), nullptr, message.c_str(), tree,
                             parentCommits.size(), parentCommits.data());
  for (const git_commit* c : parentCommits) git_commit_free(const_cast<git_commit*>(c));
  git_tree_free(tree);
  Check(rc, "create commit");
  return Hex(id);
}

void GitRepo::Branch(const std::string& name, const std::string& commit) {
  git_oid id = Oid(commit);
  git_reference* ref = nullptr;
  // The 1 forces the update, so an existing branch moves instead of causing an error.
  Check(git_reference_create(&ref, repo_, ("refs/heads/" + name).c_str(), &id, 1, "branch"), "create branch");
  git_reference_free(ref);
}

void GitRepo::CheckoutBranch(const std::string& name) {
  // Only HEAD changes; naming a branch that does not exist leaves HEAD on an unborn branch.
  Check(git_repository_set_head(repo_, ("refs/heads/" + name).c_str()), "set HEAD");
}

void GitRepo::Detach(const std::string& commit) {
  git_oid id = Oid(commit);
  Check(git_repository_set_head_detached(repo_, &id), "detach HEAD");
}

void GitRepo::Tag(const std::string& name, const std::string& target) {
  git_oid id = Oid(target);
  git_reference* ref = nullptr;
  Check(git_reference_create(&ref, repo_, ("refs/tags/" + name).c_str(), &id, 1, "tag"), "create tag");
  git_reference_free(ref);
}

void GitRepo::AnnotatedTag(const std::string& name, const std::string& commit) {
  git_oid id = Oid(commit);
  git_object* target = nullptr;
  // Asking for a commit makes the lookup fail for another kind of object, such as the tree from
  // EmptyTree().
  Check(git_object_lookup(&target, repo_, &id, GIT_OBJECT_COMMIT), "lookup tag target");
  auto sig = Signature();
  git_oid tagId;
  int rc = git_tag_create(&tagId, repo_, name.c_str(), target, sig.get(), "annotated", 1);
  git_object_free(target);
  Check(rc, "create annotated tag");
}

TempDir::TempDir() : path_(MakeTempDir("kelvra-tmp-")) {}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The old directory is read before the change. The change affects the whole process, so nested
// guards must end in reverse order.
WorkingDir::WorkingDir(const std::string& dir) : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

WorkingDir::~WorkingDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace testsupport
