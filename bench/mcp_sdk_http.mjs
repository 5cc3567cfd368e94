// The peer of bench/mcp_remote.py: the MCP SDK's own client over streamable HTTP calling the
// "echo" tool, warm (connected once, then callTool) or cold (connect and callTool), one round for
// each line read on standard input ("warm" or "cold"), so the benchmark can take its rounds in
// turns with the host's. Run with the pinned peers' folder as the working directory, so the SDK
// resolves from there:
//   cd tests/mcp/npm && node ../../../bench/mcp_sdk_http.mjs URL
// Answers each round with one JSON line: {"ms": MILLISECONDS}.
import { createRequire } from "node:module";
import readline from "node:readline";
import { pathToFileURL } from "node:url";

const require = createRequire(process.cwd() + "/");
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = await load("@modelcontextprotocol/sdk/client/streamableHttp.js");

const [url] = process.argv.slice(2);
const echo = { name: "echo", arguments: { message: "bench" } };

async function connected() {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(url)));
  return client;
}

const kept = await connected();
await kept.callTool(echo);
for await (const line of readline.createInterface({ input: process.stdin })) {
  let ms;
  if (line.trim() === "cold") {
    const start = performance.now();
    const client = await connected();
    await client.callTool(echo);
    ms = performance.now() - start;
    await client.close();
  } else {
    const start = performance.now();
    await kept.callTool(echo);
    ms = performance.now() - start;
  }
  console.log(JSON.stringify({ ms }));
}
await kept.close();
