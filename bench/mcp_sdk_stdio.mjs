// The peer of bench/mcp_stdio.py: the MCP SDK's own client spawns the server, connects, calls one
// tool and closes, once per round, timed here in Node. A round runs for each line read on standard
// input, so the benchmark can take its rounds in turns with the host's. Run with the pinned npm
// folder (tests/mcp/npm) as the working folder, which is where the SDK is resolved from.
//
//   node bench/mcp_sdk_stdio.mjs COMMAND [ARG...]
// Answers each round with one JSON line: {"seconds": S}.
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const [command, ...args] = process.argv.slice(2);
for await (const _line of readline.createInterface({ input: process.stdin })) {
  const start = process.hrtime.bigint();
  const transport = new StdioClientTransport({ command, args, stderr: "ignore" });
  const client = new Client({ name: "velkor-bench", version: "0.1.0" });
  await client.connect(transport);
  const result = await client.callTool({ name: "echo", arguments: { message: "hi" } });
  await client.close();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  if (result.content?.[0]?.text !== "Echo: hi") {
    console.error(`unexpected result: ${JSON.stringify(result)}`);
    process.exit(1);
  }
  console.log(JSON.stringify({ seconds }));
}
