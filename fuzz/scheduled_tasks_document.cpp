// The scheduled tasks document over any stored text: a read answers {"version": 1, "tasks": [...]}
// with the stored object's other members kept, writing that answer and reading again gives the
// same, and an upsert of a stored task replaces it in place (or appends one without a text id).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "store/documents.h"
#include "store/scheduled_tasks.h"
#include "support/fuzz_support.h"
#include "support/store_documents.h"

namespace {

namespace fs = std::filesystem;
namespace store = velkor::store;
using velkor::Json;
using velkor::fuzz::check;
using velkor::fuzz::check_same_document;

Json read_ok(std::string_view what) {
  auto read = store::read_scheduled_tasks_document(velkor::fuzz::store_app());
  check(read.ok(), what, read.ok() ? "" : read.error());
  return std::move(read).value();
}

void check_shape(const Json& document, const Json& stored) {
  check(document.is_object(), "the tasks document is not an object", velkor::dump_lossy(document));
  const Json* version = velkor::json_member(document, "version");
  check(version != nullptr && version->is_number_integer() && *version == 1, "the tasks document's version is not 1",
        velkor::dump_lossy(document));
  const Json* tasks = velkor::json_member(document, "tasks");
  check(tasks != nullptr && tasks->is_array(), "the tasks document holds no task list", velkor::dump_lossy(document));
  if (stored.is_object()) {
    for (const auto& [key, value] : stored.items()) {
      if (key == "version" || key == "tasks") continue;
      const Json* kept = velkor::json_member(document, key);
      check(kept != nullptr, "a member of the stored document was dropped", key);
      check_same_document(*kept, value, "a member of the stored document was changed");
    }
    check(document.size() == stored.size() + (stored.contains("version") ? 0 : 1) + (stored.contains("tasks") ? 0 : 1),
          "the tasks document gained members", velkor::dump_lossy(document));
    const Json* stored_tasks = velkor::json_member(stored, "tasks");
    if (stored_tasks != nullptr && stored_tasks->is_array()) {
      check_same_document(*tasks, *stored_tasks, "the stored task list was changed");
    } else {
      check(tasks->empty(), "a task list was made up", velkor::dump_lossy(*tasks));
    }
  } else if (stored.is_array()) {
    check(document.size() == 2, "a stored list gained members", velkor::dump_lossy(document));
    check_same_document(*tasks, stored, "a stored list is not the task list");
  } else {
    check_same_document(document, Json{{"version", 1}, {"tasks", Json::array()}},
                        "a stored value that is neither object nor list is not the empty document");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  const auto text = velkor::fuzz::as_text(data, size);
  const auto& app = velkor::fuzz::store_app();
  static const fs::path path = velkor::fuzz::store_runtime_dir() / std::string(store::kScheduledTasksFileName);
  velkor::fuzz::remove_leftovers();
  velkor::fuzz::put_document(path, text);

  auto stored = store::read_json(path);
  auto read = store::read_scheduled_tasks_document(app);
  if (!stored.ok()) {
    check(!read.ok(), "a document that does not read gives tasks");
    check(velkor::fuzz::file_bytes(path) == text, "a tasks document that does not read was changed");
    return 0;
  }
  check(read.ok(), "a document that reads gives no tasks", read.ok() ? "" : read.error());
  const Json document = std::move(read).value();
  check_shape(document, stored->value_or(Json()));

  if (!velkor::fuzz::readable_when_written(document)) {
    // A stored list at the reader's depth limit is one level deeper as the "tasks" of the outer
    // object: answered, but never written, so the stored document stays readable.
    const std::string before = velkor::fuzz::file_bytes(path);
    auto written = store::write_scheduled_tasks_document(app, document);
    check(!written.ok() && written.error() == velkor::fuzz::kTooDeepToWrite,
          "a tasks document too deep to read was written");
    auto upserted = store::upsert_scheduled_task_document(app, Json{{"id", "fresh"}});
    check(!upserted.ok() && upserted.error() == velkor::fuzz::kTooDeepToWrite,
          "an upsert into a tasks document too deep to read was written");
    check(velkor::fuzz::file_bytes(path) == before, "a tasks document too deep to write was changed");
    return 0;
  }

  // Normalising is stable: the document as written reads back unchanged.
  auto written = store::write_scheduled_tasks_document(app, document);
  check(written.ok(), "the tasks document cannot be written", written.ok() ? "" : written.error());
  check_same_document(read_ok("the written tasks document does not read"), document,
                      "the written tasks document reads as another document");

  // The first task upserted again stays where it is when it has a text id, else comes again last.
  const Json& tasks = *velkor::json_member(document, "tasks");
  const Json task = tasks.empty() ? Json{{"id", "fresh"}, {"note", "added"}} : tasks.front();
  auto upserted = store::upsert_scheduled_task_document(app, task);
  check(upserted.ok(), "an upsert fails", upserted.ok() ? "" : upserted.error());
  check(*upserted == Json{{"ok", true}}, "an upsert answers something else", velkor::dump_lossy(*upserted));
  Json expected = document;
  const Json* id = velkor::json_member(task, "id");
  if (tasks.empty() || id == nullptr || !id->is_string()) expected["tasks"].push_back(task);
  check_same_document(read_ok("the tasks document does not read after an upsert"), expected,
                      "an upsert changed the document otherwise than expected");
  return 0;
}
