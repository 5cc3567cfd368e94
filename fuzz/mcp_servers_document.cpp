// The MCP server store over any JSON value: the servers taken from a document are an object, the
// value's "mcpServers" map or the value itself as a bare map; the store's own document of those
// servers, in memory and as written to "mcp.json", gives back the same servers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"
#include "store/documents.h"
#include "store/mcp_store.h"
#include "support/fuzz_support.h"
#include "support/store_documents.h"

namespace {

namespace fs = std::filesystem;
namespace store = velkor::store;
using velkor::Json;
using velkor::fuzz::check;
using velkor::fuzz::check_same_document;

void check_servers_of(const Json& document) {
  const Json servers = store::mcp_servers_from_document(document);
  check(servers.is_object(), "the servers of a document are not an object", velkor::dump_lossy(servers));
  const Json* inner = velkor::json_member(document, "mcpServers");
  if (inner != nullptr && inner->is_object()) {
    check_same_document(servers, *inner, "the servers are not the document's server map");
  } else if (document.is_object()) {
    check_same_document(servers, document, "the servers are not the bare map");
  } else {
    check(servers.empty(), "a document that is no object gives servers", velkor::dump_lossy(servers));
  }
  check_same_document(store::mcp_servers_from_document(store::mcp_document_from_servers(servers)), servers,
                      "the servers of the store's own document are other servers");

  // Written from a settings document that carries the value as its server map, "mcp.json" holds
  // the map when it is an object and an empty map otherwise, and reads back to it.
  static const fs::path path = velkor::fuzz::store_runtime_dir() / "mcp.json";
  const Json settings = Json{{"mcpServers", document}};
  auto written = store::sync_mcp_servers_file(velkor::fuzz::store_app(), settings);
  if (!velkor::fuzz::readable_when_written(store::mcp_document_from_servers(servers))) {
    check(!written.ok() && written.error() == velkor::fuzz::kTooDeepToWrite,
          "a server store too deep to read was written");
    return;
  }
  check(written.ok(), "the server store cannot be written", written.ok() ? "" : written.error());
  auto read = store::read_json(path);
  check(read.ok() && read->has_value(), "the server store written does not read");
  const Json expected = document.is_object() ? document : Json::object();
  check_same_document(**read, store::mcp_document_from_servers(expected), "the server store holds another document");
  check_same_document(store::mcp_servers_from_document(**read), expected,
                      "the server store written gives back other servers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 64 * 1024) return 0;
  auto value = velkor::parse_leading_json(velkor::fuzz::as_text(data, size));
  if (!value.ok()) return 0;
  check_servers_of(*value);
  return 0;
}
