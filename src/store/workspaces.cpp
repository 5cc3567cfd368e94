/*
 * Keeps the workspace list in the app's runtime folder and small JSON documents in the `.velkor`
 * folder of a working folder. The list travels as one array: a caller reads it, changes it and
 * writes it back whole, and no function here takes a lock for that. Slugs and new records are
 * built in memory from their arguments alone. Saving and loading a folder document share one path
 * builder, and both sweep leftovers before they touch the document.
 */
#include "store/workspaces.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>
#include <system_error>
#include <utility>

#include "common/unicode_case.h"
#include "store/documents.h"

namespace velkor::store {
namespace {

bool keeps_in_slug(UChar32 c) {
  if (c < 0) return false;  // an ill-formed sequence
  // Alphabetic is wider than the letter categories: it takes in the dependent vowel signs of many
  // scripts, which stay beside their consonants.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

Result<Json> read_list(const app::App& app, std::string_view file_name) {
  TRY(Json list, read_or_default(app, file_name, Json::array()));
  // The fallback lives in memory only; the stored value stays as it is until a caller writes the
  // list.
  return list.is_array() ? std::move(list) : Json::array();
}

}  // namespace

Result<fs::path> workspaces_path(const app::App& app) {
  TRY(fs::path runtime, runtime_dir(app));
  return runtime / kWorkspacesFileName;
}

Result<Json> read_workspace_list(const app::App& app) { return read_list(app, kWorkspacesFileName); }

Result<void> write_workspace_list(const app::App& app, const Json& list) {
  TRY(const fs::path path, workspaces_path(app));
  return write_json_compact(path, list);
}

// For example "Q&A Été!" is lowered to "q&a été!", mapped to "q-a-été-" and trimmed to "q-a-été".
std::string workspace_slug(std::string_view name) {
  const std::string lower = unicode_to_lower(name);
  const auto* bytes = reinterpret_cast<const uint8_t*>(lower.data());
  const auto length = static_cast<int32_t>(lower.size());
  std::string slug;
  slug.reserve(lower.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    // Moves i past the whole sequence, so the loop has no step of its own and start to i spans the
    // character's bytes, two for "é".
    U8_NEXT(bytes, i, length, c);
    if (keeps_in_slug(c)) {
      slug.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else {
      slug.push_back('-');
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

Json new_workspace_record(const std::string& id, const std::string& name, const std::string& slug,
                          const std::optional<std::string>& local_root, const std::string& now_seconds) {
  return Json{{"id", id},
              {"name", name},
              {"slug", slug},
              {"localRoot", local_root ? Json(*local_root) : Json(nullptr)},
              {"boardCount", 0},
              {"synced", false},
              {"archived", false},
              {"createdAt", now_seconds},
              {"updatedAt", now_seconds},
              {"lastActivityAt", now_seconds}};
}

fs::path folder_document_path(std::string_view cwd, std::string_view file_name) {
  return fs::path(cwd) / ".velkor" / fs::path(file_name);
}

namespace {

// The first use of a workspace's ".velkor" by this process removes what killed writes of its
// documents left. The folder lies in the user's own tree, so only those documents' leftovers go.
void sweep_folder_documents(std::string_view cwd) {
  static constexpr std::string_view kDocuments[] = {kFolderStateFileName, kFolderSkillsFileName};
  remove_stale_temp_files_once(fs::path(cwd) / ".velkor", 0, kDocuments);
}

}  // namespace

Result<void> save_folder_document(std::string_view cwd, std::string_view file_name, const Json& value) {
  const fs::path path = folder_document_path(cwd, file_name);
  // The workspace folder itself is the user's and gets the usual mode; ".velkor" keeps a board's
  // documents (0600) inside a folder others may read, so it must not list them to anyone else.
  std::error_code ec;
  // An empty cwd is the current folder, which needs no creating. Doing this before
  // make_private_dirs leaves only `.velkor` to get the private mode.
  if (!cwd.empty()) fs::create_directories(fs::path(cwd), ec);
  if (ec) return err("Failed to create .velkor: " + ec.message());
  if (auto made = make_private_dirs(path.parent_path()); !made.ok()) {
    return err("Failed to create .velkor: " + made.error());
  }
  // Runs before the write, so it cannot meet this save's own temporary file.
  sweep_folder_documents(cwd);
  return write_json_compact(path, value);
}

Result<std::optional<Json>> load_folder_document(std::string_view cwd, std::string_view file_name) {
  sweep_folder_documents(cwd);
  return read_json(folder_document_path(cwd, file_name));
}

}  // namespace velkor::store
