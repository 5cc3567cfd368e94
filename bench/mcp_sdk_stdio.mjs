// The peer of bench/mcp_stdio.py: the MCP SDK's own client spawns the server, connects, calls one
// tool and closes, once per round, timed here in Node. Run with the pinned npm folder
// (tests/mcp/npm) as the working folder, which is where the SDK is resolved from.
//
//   node bench/mcp_sdk_stdio.mjs ROUNDS COMMAND [ARG...]
// Prints one JSON line: {"seconds": [one per round]}.
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(process.cwd(), "package.json"));
const { Client } = require("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js");

const [rounds, command, ...args] = process.argv.slice(2);
const seconds = [];
for (let i = 0; i < Number(rounds); i++) {
  const start = process.hrtime.bigint();
  const transport = new StdioClientTransport({ command, args, stderr: "ignore" });
  const client = new Client({ name: "velkor-bench", version: "0.1.0" });
  await client.connect(transport);
  const result = await client.callTool({ name: "echo", arguments: { message: "hi" } });
  await client.close();
  seconds.push(Number(process.hrtime.bigint() - start) / 1e9);
  if (result.content?.[0]?.text !== "Echo: hi") {
    console.error(`unexpected result: ${JSON.stringify(result)}`);
    process.exit(1);
  }
}
console.log(JSON.stringify({ seconds }));
