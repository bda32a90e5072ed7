// The official MCP TypeScript SDK client works with the request library
// through vyre-mcp and a real VyreCore on a temporary socket and data folder:
// collections and saved requests are made, nested, listed, read, changed,
// moved and deleted, and every answer is checked against what the core stored. Every wait is bounded; the
// core is stopped at the end whatever happens.

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const programs = process.argv[2];
const folder = fs.mkdtempSync(path.join(os.tmpdir(), "vyre-library-"));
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
fs.writeFileSync(preferences, JSON.stringify({ "mcp.enabled": true, "mcp.allowControl": true, "mcp.fullTools": true }));

async function until(what, condition, seconds = 20) {
  const deadline = Date.now() + seconds * 1000;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

const UUID = /^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$/;

let core;
try {
  core = spawn(path.join(programs, "VyreCore"), [], { env, stdio: ["ignore", "ignore", "inherit"] });
  await until("the core's socket", () => fs.existsSync(socketPath));

  const transport = new StdioClientTransport({ command: path.join(programs, "vyre-mcp"), args: [], env, stderr: "inherit" });
  const client = new Client({ name: "vyre-library-test", version: "1.0.0" });
  await client.connect(transport);
  await until("the full tool set", async () => (await client.listTools()).tools.some((tool) => tool.name === "list_requests"));

  // One call: its JSON answer, or its error text.
  const call = async (name, args = {}) => {
    const result = await client.callTool({ name, arguments: args });
    const text = result.content[0].text;
    return result.isError ? { error: text } : { json: JSON.parse(text), texts: result.content.map((c) => c.text) };
  };
  const ok = async (name, args) => {
    const answer = await call(name, args);
    assert.ok(answer.json, `${name} failed: ${answer.error}`);
    return answer.json;
  };

  const empty = await ok("list_requests");
  assert.deepEqual(Object.keys(empty), ["can_edit", "collections", "note", "space"]);
  assert.equal(empty.can_edit, true);
  assert.deepEqual(empty.collections, []);

  const orders = (await ok("save_collection", { name: "  Orders \n" })).collection;
  assert.match(orders.id, UUID);
  assert.deepEqual(orders, { id: orders.id, name: "Orders", parent_id: null });
  const writes = (await ok("save_collection", { name: "Writes", parent_id: orders.id.toLowerCase() })).collection;
  assert.deepEqual(writes, { id: writes.id, name: "Writes", parent_id: orders.id });
  const users = (await ok("save_collection", { name: "Users" })).collection;
  const renamed = (await ok("save_collection", { id: users.id, name: "People" })).collection;
  assert.deepEqual(renamed, { id: users.id, name: "People", parent_id: null });

  const unknown = "00000000-0000-4000-8000-000000000001";
  assert.deepEqual(await call("save_collection", { name: "X", parent_id: unknown }),
    { error: `No collection with id ${unknown}. Call list_requests.` });
  assert.deepEqual(await call("move_collection_item", { id: orders.id, collection_id: writes.id }),
    { error: "A collection can't move into itself or a collection inside it." });
  assert.deepEqual(await call("get_request", { id: unknown }),
    { error: `No saved request with id ${unknown} in the Space “${empty.space}”. Call list_requests.` });

  // The tree in depth-first order, each entry with its parent.
  let listed = await ok("list_requests");
  assert.deepEqual(listed.collections.map((c) => [c.name, c.parent_id]),
    [["Orders", null], ["Writes", orders.id], ["People", null]]);

  // Moved to the top level, first.
  assert.deepEqual(await ok("move_collection_item", { id: writes.id, index: 0 }),
    { collection_id: null, moved: writes.id, note: "Call list_requests to see the new order." });
  listed = await ok("list_requests");
  assert.deepEqual(listed.collections.map((c) => [c.name, c.parent_id]),
    [["Writes", null], ["Orders", null], ["People", null]]);

  // A request from a URL, into the one collection of that name; stored with
  // its real credentials, shown redacted.
  const saved = await ok("save_request", {
    url: "https://api.example.com/orders?access_token=abc&page=2",
    method: " post ",
    collection_name: "orders",
    set_headers: [["Authorization", "Bearer s3cret"], ["Content-Type", "application/json"]],
    body: '{"item":1}',
  });
  assert.match(saved.request.id, UUID);
  assert.deepEqual(saved, {
    created: true,
    removed_content_encoding: false,
    request: {
      collection_id: orders.id, id: saved.request.id, method: "POST", name: "POST /orders",
      url: "https://api.example.com/orders?access_token=[REDACTED]&page=2",
    },
  });
  listed = await ok("list_requests");
  assert.deepEqual(listed.collections.find((c) => c.id === orders.id).requests, [saved.request]);
  const read = await call("get_request", { id: saved.request.id });
  assert.equal(read.json.request.headers[0][0], "Authorization");
  assert.ok(!read.json.request.headers[0][1].includes("s3cret"), JSON.stringify(read.json.request.headers));
  assert.deepEqual(read.json.request.headers[1], ["Content-Type", "application/json"]);
  assert.equal(read.json.request.body.kind, "text");
  assert.equal(read.texts.length, 2);
  assert.ok(read.texts[1].includes('{"item":1}'), read.texts[1]);

  // Changed: renamed, moved and edited; the rest stays.
  const changed = await ok("save_request", { id: saved.request.id, name: "Create order", collection_id: renamed.id, method: "put" });
  assert.deepEqual(changed, {
    created: false,
    removed_content_encoding: false,
    request: { ...saved.request, collection_id: renamed.id, method: "PUT", name: "Create order" },
  });
  const moved = await call("get_request", { id: saved.request.id });
  assert.deepEqual(moved.json.request.headers, read.json.request.headers);
  assert.deepEqual(moved.json.request.body, read.json.request.body);

  // A collection name no collection has: made at the top level for the request.
  const second = await ok("save_request", { url: "https://api.example.com/health", collection_name: "Checks" });
  listed = await ok("list_requests");
  const checks = listed.collections.find((c) => c.name === "Checks");
  assert.deepEqual([checks.parent_id, checks.requests], [null, [second.request]]);
  assert.equal(second.request.name, "GET /health");

  assert.deepEqual(await ok("delete_request", { id: second.request.id }), { deleted: second.request });
  assert.deepEqual(await ok("delete_collection", { id: writes.id }),
    { deleted: { collections: 1, id: writes.id, name: "Writes", requests: 0 } });
  assert.deepEqual(await ok("delete_collection", { id: renamed.id }),
    { deleted: { collections: 1, id: renamed.id, name: "People", requests: 1 } });
  assert.deepEqual((await ok("list_requests")).collections.map((c) => [c.name, c.requests.length]),
    [["Orders", 0], ["Checks", 0]]);

  await client.close();
  console.log("request library end-to-end test passed");
} finally {
  if (core && core.exitCode === null) {
    core.kill("SIGTERM");
    await until("the core's exit", () => core.exitCode !== null || core.signalCode !== null).catch(() => core.kill("SIGKILL"));
  }
  fs.rmSync(folder, { recursive: true, force: true });
}
