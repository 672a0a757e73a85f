/*
 * Keeps one TestDatabase and the first problem met while making or filling it. Open starts from a
 * clean state, and the later steps run only while Ready holds, so calls can be chained with &&.
 */
#include "support/suite_database.h"

#include "support/paths.h"

namespace testsupport {

bool SuiteDatabase::Open() {
  Close();
  std::string skip;
  std::string failure;
  db_ = TestDatabase::Create(&skip, &failure);
  if (!db_) {
    // A skip reason is kept word for word and marks the suite as skipped; a failure gets a prefix
    // and leaves `skipped_` false.
    problem_ = skip.empty() ? "test database: " + failure : skip;
    skipped_ = !skip.empty();
  }
  return Ready();
}

bool SuiteDatabase::ApplySourceFile(const std::string& relativePath) {
  if (!Ready()) return false;
  if (auto r = db_->ApplySqlFile(SourceDir() + "/" + relativePath); !r) problem_ = r.error().Text();
  return Ready();
}

bool SuiteDatabase::Exec(std::string_view stmt, const sql::Params& params) {
  if (!Ready()) return false;
  if (auto r = db_->Pool().Exec(stmt, params); !r) problem_ = r.error().Text();
  return Ready();
}

void SuiteDatabase::Close() {
  db_.reset();
  problem_.clear();
  skipped_ = false;
}

std::string SuiteDatabase::Problem() const {
  if (!problem_.empty()) return problem_;
  if (!db_) return "the suite's database is not open (SetUpTestSuite did not call Open)";
  return {};
}

}  // namespace testsupport
