// A recording stand-in for chrome-devtools-mcp, laid out where the host looks for the package in
// its resource folder. It speaks newline-delimited JSON-RPC on its standard input and output:
// "initialize" is answered, notifications are accepted, and "tools/call" answers one text result
// naming the tool and its arguments ("isError" true when the arguments hold the text FAKE_ERROR).
// Settings, read from the environment at start:
//   FAKE_CDM_LOG        a file that gets one JSON line {"id", "method", "params", "pid"} per message
//   FAKE_CDM_PID_FILE   a file that gets this process's id (and its helper's) as lines
//   FAKE_CDM_SILENT     a method never answered ("tools/call" or "initialize")
//   FAKE_CDM_EXIT_ON    a method on whose arrival the server exits at once (status 3)
//   FAKE_CDM_INIT_DELAY_MS  milliseconds "initialize" waits before its answer
//   FAKE_CDM_HELPER     "1": start a helper process in a session of its own that only sleeps, so a
//                       test can see that stopping the server also ends what it started
"use strict";

const fs = require("fs");
const readline = require("readline");
const { spawn } = require("child_process");

const logFile = process.env.FAKE_CDM_LOG || "";
const pidFile = process.env.FAKE_CDM_PID_FILE || "";
const silent = process.env.FAKE_CDM_SILENT || "";
const exitOn = process.env.FAKE_CDM_EXIT_ON || "";
const initDelay = Number(process.env.FAKE_CDM_INIT_DELAY_MS || "0");

if (process.argv.includes("--helper")) {
  setInterval(() => {}, 1000);
} else {
  if (pidFile) fs.appendFileSync(pidFile, `${process.pid}\n`);
  if (process.env.FAKE_CDM_HELPER === "1") {
    const helper = spawn(process.execPath, [__filename, "--helper"], { detached: true, stdio: "ignore" });
    if (pidFile) fs.appendFileSync(pidFile, `${helper.pid}\n`);
    helper.unref();
  }
  serve();
}

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function record(message) {
  if (!logFile) return;
  const line = { id: message.id ?? null, method: message.method ?? null, params: message.params ?? null, pid: process.pid };
  fs.appendFileSync(logFile, `${JSON.stringify(line)}\n`);
}

function serve() {
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (text) => {
    if (!text.trim()) return;
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return;
    }
    record(message);
    if (message.method === exitOn) process.exit(3);
    if (message.id === undefined || message.method === silent) return;
    if (message.method === "initialize") {
      setTimeout(() => send({
        jsonrpc: "2.0",
        id: message.id,
        result: {
          protocolVersion: "2024-11-05",
          capabilities: { tools: {} },
          serverInfo: { name: "fake-chrome-devtools-mcp", version: "0.0.0" },
        },
      }), initDelay);
    } else if (message.method === "tools/call") {
      const params = message.params || {};
      const args = JSON.stringify(params.arguments);
      const result = { content: [{ type: "text", text: `${params.name} ${args}` }] };
      if (args !== undefined && args.includes("FAKE_ERROR")) result.isError = true;
      send({ jsonrpc: "2.0", id: message.id, result });
    } else {
      send({ jsonrpc: "2.0", id: message.id, result: {} });
    }
  });
  // The host's "exit" notification or a closed input ends the server.
  lines.on("close", () => process.exit(0));
}
