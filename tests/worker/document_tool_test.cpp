/*
 * Runs the document handler directly, with a hand-built session in place of a stored one, and
 * checks both its answer and what it leaves on disk.
 */
#include "worker/document_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "os/async_runtime.h"
#include "support/fake_shell.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velkor::worker {
namespace {

namespace fs = std::filesystem;

class DocumentTool : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  app::App app{std::make_shared<testing::FakeShell>(tmp.path()), std::make_shared<os::AsyncRuntime>()};
  // Initialised before SetUp creates the folder, so weakly_canonical is used: it accepts a path
  // whose last part does not exist yet. Links are resolved here because the handler's answer names
  // the canonical target.
  fs::path workspace = fs::weakly_canonical(tmp / "ws");

  void SetUp() override { fs::create_directories(workspace); }

  std::string root = workspace.string();

  std::string answer(const Json& args) {
    // Takes root at call time, so a test can change the workspace before it asks.
    const Json session = {{"workerId", "w1"}, {"workspaceRoot", root}};
    const auto r = create_document_tool(app, "w1", "artifact.create_document", args, session);
    return r.ok() ? r->dump() : r.error();
  }
};

// The handler's own checks, which the executor's pre-check normally answers first.
TEST_F(DocumentTool, RefusesTargetsWithoutAName) {
  EXPECT_EQ(answer({{"path", 3}}), "Missing path");
  // An empty path stands for the workspace root itself, which cannot be written as a file.
  root = "/";
  EXPECT_EQ(answer({{"path", ""}}), "Document artifact target must include a file name: /");
}

TEST_F(DocumentTool, MakesMissingFoldersThenWritesTheCanonicalTarget) {
  const fs::path target = workspace / "a" / "b" / "r.docx";
  const Json result = Json::parse(answer({{"path", "a/b/r.docx"}}));
  EXPECT_EQ(result["output"], "Created docx artifact at " + target.string());
  EXPECT_EQ(result["data"]["bytes"], fs::file_size(target));
}

TEST_F(DocumentTool, AFileWhereAFolderMustGoIsReported) {
  testing::put(workspace / "a", "x");
  EXPECT_EQ(answer({{"path", "a/b/r.docx"}}), "Failed to create parent dir: Not a directory");
  // The file standing in the way must survive the failed attempt unchanged.
  EXPECT_EQ(testing::slurp(workspace / "a"), "x");
}

}  // namespace
}  // namespace velkor::worker
