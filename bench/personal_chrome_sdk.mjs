// The peer of bench/personal_chrome.py: the MCP SDK's own client runs chrome-devtools-mcp 1.4.0
// with "--autoConnect" (the same script the host runs, from the host's resource folder), connects
// once, then times navigate_page and take_snapshot pairs in Node, one pair for each line read on
// standard input (the line is the page's number), so the benchmark can take its rounds in turns
// with the host's. Run with the pinned npm folder
// (tests/mcp/npm) as the working folder, which is where the SDK is resolved from. The child
// inherits this process's environment, so HOME decides which browser it connects to.
//
//   node bench/personal_chrome_sdk.mjs URL SCRIPT
// Answers each pair with one JSON line: {"seconds": S}.
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const [url, script] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: process.execPath,
  args: [script, "--autoConnect"],
  env: { ...process.env, NO_COLOR: "1" },
  stderr: "ignore",
});
const client = new Client({ name: "velkor-bench", version: "0.1.0" });
await client.connect(transport);

async function pair(i) {
  const navigated = await client.callTool({ name: "navigate_page", arguments: { type: "url", url: `${url}?n=${i}` } });
  const snapshot = await client.callTool({ name: "take_snapshot", arguments: { verbose: false } });
  for (const result of [navigated, snapshot]) {
    if (result.isError) {
      console.error(`a call failed: ${JSON.stringify(result)}`);
      process.exit(1);
    }
  }
}

for await (const line of readline.createInterface({ input: process.stdin })) {
  const start = process.hrtime.bigint();
  await pair(Number(line));
  console.log(JSON.stringify({ seconds: Number(process.hrtime.bigint() - start) / 1e9 }));
}
await client.close();
