// The official MCP TypeScript SDK client drives vyre-mcp against a real
// VyreCore on a temporary socket, with its own origin on 127.0.0.1, then the
// vyre command-line tool runs against the same core. Every wait is bounded;
// the core and the origin are stopped at the end whatever happens.

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";
import assert from "node:assert/strict";
import { execFile as execFileCallback, spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";

const execFile = promisify(execFileCallback);

const programs = process.argv[2];
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vyre-sdk-"));
const socketPath = path.join(folder, "core.sock");
const env = { ...process.env };
for (const key of ["http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"]) {
  delete env[key];
}
Object.assign(env, {
  VYRE_CORE_SOCKET: socketPath,
  XDG_DATA_HOME: path.join(folder, "data"),
  XDG_CONFIG_HOME: path.join(folder, "config"),
  XDG_RUNTIME_DIR: path.join(folder, "runtime"),
  XDG_CONFIG_DIRS: path.join(folder, "system"),
});
fs.mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
const preferences = path.join(env.XDG_CONFIG_HOME, "vyre", "com.vyre.Vyre.json");
fs.mkdirSync(path.dirname(preferences), { recursive: true, mode: 0o700 });
const writePreferences = (values) => fs.writeFileSync(preferences, JSON.stringify(values));

async function until(what, condition, seconds = 20) {
  const deadline = Date.now() + seconds * 1000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function vyre(...args) {
  const run = spawnSync(path.join(programs, "vyre"), args, { env, encoding: "utf8", timeout: 60000 });
  return { code: run.status, out: run.stdout, err: run.stderr };
}

const resultJSON = (result) => JSON.parse(result.content[0].text);

let core;
let origin;
try {
  writePreferences({ "mcp.enabled": true });
  core = spawn(path.join(programs, "VyreCore"), [], { env, stdio: ["ignore", "ignore", "inherit"] });
  await until("the core's socket", () => fs.existsSync(socketPath));

  origin = http.createServer((request, response) => {
    response.setHeader("Content-Type", "text/plain");
    response.end(`hello from the origin at ${request.url}`);
  });
  await new Promise((resolve) => origin.listen(0, "127.0.0.1", resolve));
  const originURL = `http://127.0.0.1:${origin.address().port}/sdk-check`;

  const transport = new StdioClientTransport({ command: path.join(programs, "vyre-mcp"), args: [], env, stderr: "inherit" });
  const client = new Client({ name: "vyre-sdk-test", version: "1.0.0" });
  let listChanges = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
    listChanges += 1;
  });
  await client.connect(transport);
  const bridgeProcess = transport._process;

  const server = client.getServerVersion();
  assert.equal(server.name, "vyre");
  assert.equal(server.title, "Vyre");
  assert.equal((await client.listTools()).tools.length, 7, "the default tools");

  // The switches change in the preferences file; `vyre mcp on` announces it.
  writePreferences({ "mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true });
  assert.equal(vyre("mcp", "on").code, 0);
  await until("the list change", () => listChanges >= 1);
  assert.equal((await client.listTools()).tools.length, 39, "every tool");

  const started = await client.callTool({ name: "start_proxy", arguments: {} });
  assert.ok(!started.isError, JSON.stringify(started));
  const port = Number(/:(\d+)\b/.exec(started.content[0].text)?.[1]);
  assert.ok(port > 0, `no port in ${started.content[0].text}`);

  // Not spawnSync: the origin answers on this process's event loop.
  // Plain requests are captured only for inspected hosts, or when asked.
  const curl = await execFile(
    "curl", ["-sS", "--max-time", "20", "-H", "X-Vyre-Inspect: 1", "-x", `http://127.0.0.1:${port}`, originURL], { env });
  assert.equal(curl.stdout, "hello from the origin at /sdk-check");

  let row;
  await until("the capture", async () => {
    const listed = resultJSON(await client.callTool({ name: "list_transactions", arguments: {} }));
    row = listed.transactions.find((transaction) => transaction.url === originURL && transaction.status === 200);
    return row !== undefined;
  });
  const detail = await client.callTool({ name: "get_transaction", arguments: { id: row.id } });
  assert.ok(!detail.isError);
  const texts = detail.content.map((content) => content.text).join("\n");
  assert.ok(texts.includes("hello from the origin at /sdk-check"), texts);
  assert.ok(texts.includes(originURL), texts);

  // The command-line tool against the same core.
  const status = vyre("status");
  assert.equal(status.code, 0, status.err);
  // A port note follows the proxy's line when another held the first port (this machine may be shared).
  assert.match(status.out, /^Vyre .+\nProxy: running at .+:\d+\n(  Port \d+ was taken.+\n)?Capture: \d+ transactions?/);
  const traffic = vyre("traffic", "--limit", "5");
  assert.equal(traffic.code, 0, traffic.err);
  assert.ok(traffic.out.includes(originURL) && traffic.out.includes(row.id), traffic.out);
  const rules = vyre("rules", "list");
  assert.equal(rules.code, 0, rules.err);
  assert.match(rules.out, /^Space: .+ \(breakpoints (armed|disarmed)\)\n/);

  assert.equal(listChanges, 1, "exactly one list change");

  // End of input: the bridge exits 0.
  await client.close();
  await until("the bridge's exit", () => bridgeProcess.exitCode !== null || bridgeProcess.signalCode !== null);
  assert.equal(bridgeProcess.exitCode, 0);

  // Switched off, the core refuses the command-line tool; switched on, it answers again.
  assert.deepEqual(vyre("mcp", "off"), { code: 0, out: "MCP is off. Turn it on with vyre mcp on.\n", err: "" });
  const refused = vyre("status");
  assert.notEqual(refused.code, 0);
  assert.equal(refused.out, "");
  assert.equal(vyre("mcp", "on").code, 0);
  await until("the core to accept again", () => vyre("status").code === 0);
  console.log("MCP SDK client test passed");
} finally {
  if (origin) origin.close();
  if (core && core.exitCode === null) {
    core.kill("SIGTERM");
    await until("the core's exit", () => core.exitCode !== null || core.signalCode !== null).catch(() => core.kill("SIGKILL"));
  }
  fs.rmSync(folder, { recursive: true, force: true });
}
