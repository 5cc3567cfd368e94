// The peer of bench/mcp_remote.py: the MCP SDK's own client over streamable HTTP calling the
// "echo" tool, warm (connected once, then callTool) and cold (connect and callTool each time).
// Run with the pinned peers' folder as the working directory, so the SDK resolves from there:
//   cd tests/mcp/npm && node ../../../bench/mcp_sdk_http.mjs URL RUNS
// Prints {"warm": [ms, ...], "cold": [ms, ...]} on one line.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";

const require = createRequire(process.cwd() + "/");
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await load("@modelcontextprotocol/sdk/client/streamableHttp.js");

const [url, runsText] = process.argv.slice(2);
const runs = Number(runsText || 50);
const echo = { name: "echo", arguments: { message: "bench" } };

async function connected() {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

const warm = [];
const kept = await connected();
await kept.callTool(echo);
for (let i = 0; i < runs; i++) {
  const start = performance.now();
  await kept.callTool(echo);
  warm.push(performance.now() - start);
}
await kept.close();

const cold = [];
for (let i = 0; i < runs; i++) {
  const start = performance.now();
  const client = await connected();
  await client.callTool(echo);
  cold.push(performance.now() - start);
  await client.close();
}
console.log(JSON.stringify({ warm, cold }));
