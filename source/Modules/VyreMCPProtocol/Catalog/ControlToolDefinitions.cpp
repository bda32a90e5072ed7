#include "VyreMCPProtocol/Catalog/Internal/ToolDefinitionLists.hpp"
#include "VyreMCPProtocol/Catalog/VyreToolCatalog.hpp"

namespace vyre::VyreToolCatalog {
namespace {

// recordingProperties() added to a tool's own properties.
JSONObject withRecordingProperties(JSONObject properties) {
    for (const auto& [name, schema] : recordingProperties()) properties.set(name, schema);
    return properties;
}

// One item of create_rule's actions. Written directly, not through
// objectSchema(): it carries no "additionalProperties".
JSONValue rewriteActionSchema() {
    return JSONObject{
        {"type", "object"},
        {"required", JSONArray{"type"}},
        {"properties",
         JSONObject{
             {"type", JSONObject{{"type", "string"},
                                 {"enum", JSONArray{"add_header", "modify_header", "remove_header", "replace_body",
                                                    "modify_body", "modify_url", "set_status"}}}},
             {"phase", JSONObject{{"type", "string"}, {"enum", JSONArray{"request", "response"}},
                                  {"default", "request"}}},
             {"header_name", JSONObject{{"type", "string"}}},
             {"header_value", JSONObject{{"type", "string"}}},
             {"body", JSONObject{{"type", "string"}}},
             {"find", JSONObject{{"type", "string"}}},
             {"replace", JSONObject{{"type", "string"}}},
             {"regex", JSONObject{{"type", "boolean"}, {"default", false}}},
             {"status", JSONObject{{"type", "integer"}, {"minimum", 100}, {"maximum", 599}}},
         }},
    };
}

// The properties of replay_transaction and send_request: the id of what is
// sent, then the edits for this send and its limits.
JSONObject sendProperties(std::string_view idDescription) {
    return JSONObject{
        {"id", JSONObject{{"type", "string"}, {"description", idDescription}}},
        {"method", JSONObject{{"type", "string"}}},
        {"url", JSONObject{{"type", "string"}, {"description", "Absolute http or https URL"}}},
        {"set_headers", headersProperty()},
        {"remove_headers", stringListProperty()},
        {"body", JSONObject{{"type", "string"}}},
        {"apply_space_rules", JSONObject{{"type", "boolean"}, {"default", true}}},
        {"timeout_seconds", JSONObject{{"type", "integer"}, {"minimum", 1}, {"maximum", 120}, {"default", 30}}},
    };
}

}  // namespace

std::vector<ToolDefinition> controlToolDefinitions() {
    return {
        ToolDefinition{
            .name = "create_rule",
            .title = "Create a Vyre rule",
            .description = "Creates an enabled rule in the active Space; it applies to all matching traffic through "
                           "Vyre and is marked as created via MCP. Common fields: kind (breakpoint, map_local, "
                           "rewrite), name, match_pattern (omit for any URL), match_mode (glob, default, where * "
                           "matches anything; or regex against the full URL), method (omit for any), enabled (default "
                           "true).\n"
                           "- breakpoint: pause_request (default true), pause_response (default false). Breakpoints "
                           "fire only while armed; see set_breakpoints_armed.\n"
                           "- map_local: answers matching requests itself with status (default 200), content_type, "
                           "body (text) and headers ([[name, value], …]). To mock a response you have captured, "
                           "prefer create_map_local_from_transaction. match_limit (omit to answer every match) "
                           "answers that many requests, then lets matching requests fall through to the next matching "
                           "rule or the real server. Set method too, or a CORS preflight uses up a match. A "
                           "replay_transaction or send_request that applies the Space's rules uses up a match too. "
                           "The rule stays in the list when it is used up: delete it when you are done.\n"
                           "- rewrite: actions, applied in order: add_header, modify_header, remove_header "
                           "(header_name, header_value), replace_body (body), modify_body and modify_url (find, "
                           "replace, regex), set_status (status). Each action has a phase: request (default) or "
                           "response. modify_url finds in the whole URL, scheme and host included, so it can send a "
                           "request to another server: find https://api.example.com, replace http://localhost:8080.",
            .inputSchema = objectSchema(JSONObject{
                {"kind", JSONObject{{"type", "string"}, {"enum", JSONArray{"breakpoint", "map_local", "rewrite"}}}},
                {"name", JSONObject{{"type", "string"}, {"description", "Short label shown in Vyre's Rules list"}}},
                {"match_pattern",
                 JSONObject{{"type", "string"}, {"description", "URL pattern, e.g. *api.example.com/v1/orders*"}}},
                {"match_mode", JSONObject{{"type", "string"}, {"enum", JSONArray{"glob", "regex"}},
                                          {"default", "glob"}}},
                {"method",
                 JSONObject{{"type", "string"}, {"description", "HTTP method to match, e.g. POST; omit for any"}}},
                {"enabled", JSONObject{{"type", "boolean"}, {"default", true}}},
                {"match_limit", matchLimitProperty()},
                {"pause_request", JSONObject{{"type", "boolean"}, {"default", true}}},
                {"pause_response", JSONObject{{"type", "boolean"}, {"default", false}}},
                {"status", JSONObject{{"type", "integer"}, {"minimum", 100}, {"maximum", 599}, {"default", 200}}},
                {"content_type", JSONObject{{"type", "string"}}},
                {"body", JSONObject{{"type", "string"}}},
                {"headers", headersProperty()},
                {"actions", JSONObject{{"type", "array"}, {"items", rewriteActionSchema()}}},
            }, {"kind", "name"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "create_map_local_from_transaction",
            .title = "Mock a captured response",
            .description = "Creates an enabled Map Local rule from a captured transaction, exactly as Vyre's \"Create "
                           "Map Local Rule\" does: it matches that request's method and full URL, and answers with "
                           "the captured status, content type and decoded body. Override status, body, content_type, "
                           "headers or name to reproduce another situation (for example status 500 with an error "
                           "body) without rewriting the whole response. match_limit makes the mock answer that many "
                           "requests and then step aside, as in create_rule.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Transaction id from list_transactions"}}},
                {"name", JSONObject{{"type", "string"}}},
                {"status", JSONObject{{"type", "integer"}, {"minimum", 100}, {"maximum", 599}}},
                {"body", JSONObject{{"type", "string"}, {"description", "Replacement response body (text)"}}},
                {"content_type", JSONObject{{"type", "string"}}},
                {"headers", headersProperty()},
                {"match_limit", matchLimitProperty()},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "set_rule_enabled",
            .title = "Turn a rule or folder on or off",
            .description = "Enables or disables one rule, or one Rules folder, by id (from list_rules). A folder that "
                           "is off stops every rule inside it from applying while each keeps its own switch; turning "
                           "off the Agent changes folder pauses everything you created. Switching a Map Local rule "
                           "off and on again refills its match_limit.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Rule or folder id from list_rules"}}},
                {"enabled", JSONObject{{"type", "boolean"}}},
            }, {"id", "enabled"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "delete_rule",
            .title = "Delete a rule",
            .description = "Deletes one rule by id (from list_rules). Prefer set_rule_enabled to keep a rule the user "
                           "may want back; delete rules you created that are no longer needed.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Rule id from list_rules"}}},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = true,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "set_breakpoints_armed",
            .title = "Arm or disarm breakpoints",
            .description = "Breakpoint rules pause traffic only while breakpoints are armed. Arm them after creating "
                           "a breakpoint you need, and disarm them when done: a paused request holds the app until it "
                           "is resumed.",
            .inputSchema = objectSchema(JSONObject{
                {"armed", JSONObject{{"type", "boolean"}}},
            }, {"armed"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "resolve_breakpoint",
            .title = "Resolve a paused breakpoint",
            .description = "Forwards or drops one item from list_paused. action resume forwards it: with no edits, "
                           "exactly as captured; otherwise only the parts you name change, so headers shown as "
                           "[REDACTED] keep their real values. Requests take method and url; responses take status "
                           "and status_message; both take set_headers ([[name, value], …], replacing same-named "
                           "headers), remove_headers (names) and body (text; a non-identity Content-Encoding is then "
                           "removed unless you set one). action drop closes the connection so the traffic never "
                           "arrives.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Paused breakpoint id from list_paused"}}},
                {"action", JSONObject{{"type", "string"}, {"enum", JSONArray{"resume", "drop"}}}},
                {"method", JSONObject{{"type", "string"}}},
                {"url", JSONObject{{"type", "string"}}},
                {"status", JSONObject{{"type", "integer"}, {"minimum", 100}, {"maximum", 599}}},
                {"status_message", JSONObject{{"type", "string"}}},
                {"set_headers", headersProperty()},
                {"remove_headers", stringListProperty()},
                {"body", JSONObject{{"type", "string"}}},
            }, {"id", "action"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "replay_transaction",
            .title = "Replay a captured request",
            .description = "Sends a captured HTTP request again through Vyre's proxy and returns the new capture's "
                           "transaction_id. Only the parts you name change: method, url, set_headers ([[name, value], "
                           "…], replacing same-named headers), remove_headers (names) and body (text; a non-identity "
                           "Content-Encoding is then removed unless you set one). Headers shown as [REDACTED] keep "
                           "their real values. The Space's rules (Map Local, Rewrite, Breakpoints) apply unless "
                           "apply_space_rules is false. This reaches a real server: the first request to each host "
                           "waits for the user to approve it in Vyre, and a denial or no answer within 60 s is an "
                           "error. Waits up to timeout_seconds for the response; completed is false if it's still "
                           "running. Then call get_transaction.",
            .inputSchema = objectSchema(sendProperties("Transaction id from list_transactions"), {"id"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = true,
            .meta = {},
        },
        ToolDefinition{
            .name = "start_proxy",
            .title = "Start the proxy",
            .description = "Starts Vyre's proxy listener and returns its endpoint. The Mac's system proxy is not "
                           "changed: clients that point at the endpoint (simulators, devices, curl -x) are captured, "
                           "other apps are not until the user turns the system proxy on in Vyre. Does nothing if it "
                           "is already running.",
            .inputSchema = objectSchema({}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "stop_proxy",
            .title = "Stop the proxy",
            .description = "Stops Vyre's proxy listener; nothing is captured until it starts again. If Vyre had "
                           "turned the system proxy on, it is turned off so the Mac's traffic keeps flowing. Stops a "
                           "recording in progress first.",
            .inputSchema = objectSchema({}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "set_capture_paused",
            .title = "Pause or resume capture",
            .description = "Paused, traffic still flows through Vyre and its rules, but nothing new is added to the "
                           "capture.",
            .inputSchema = objectSchema(JSONObject{
                {"paused", JSONObject{{"type", "boolean"}}},
            }, {"paused"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "inspect_host",
            .title = "Inspect a host",
            .description = "Adds a host to Vyre's inspected hosts, so Vyre captures and decrypts its traffic and "
                           "rules apply to it. Every other host passes through unread, which keeps apps that pin "
                           "certificates working. host is a name without scheme, port or path (api.example.com), or "
                           "*.example.com for a domain and all its subdomains. Applies to new connections and stays "
                           "until someone removes it in Settings › Capture. Add only the hosts the task needs.",
            .inputSchema = objectSchema(JSONObject{
                {"host", JSONObject{{"type", "string"}}},
            }, {"host"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "start_recording",
            .title = "Start a recording",
            .description = "Starts recording live traffic into a new session in the active Space, with the rules "
                           "active now noted on it. The proxy must be running (start_proxy). Stop with "
                           "stop_recording; then read it with session_id.",
            .inputSchema = objectSchema(recordingProperties()),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "stop_recording",
            .title = "Stop the recording",
            .description = "Stops the recording in progress and returns the saved session.",
            .inputSchema = objectSchema({}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "save_snapshot",
            .title = "Save traffic as a session",
            .description = "Saves live captured transactions as a snapshot session in the active Space, with the "
                           "rules active now noted on it. filter, contains and after choose the transactions as in "
                           "list_transactions; without them the whole capture is saved. Transactions a regular "
                           "expression in the filter couldn't be checked against are not saved; unchecked lists them, "
                           "as in list_transactions.",
            .inputSchema = objectSchema(withRecordingProperties(JSONObject{
                {"filter",
                 JSONObject{{"type", "string"}, {"description", "Vyre filter query, e.g. host~api.example.com"}}},
                {"contains", containsProperty()},
                {"after",
                 JSONObject{{"type", "string"},
                            {"description", "Transaction id; save only traffic captured after it"}}},
            })),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "save_request",
            .title = "Save a request to Collections",
            .description = "Creates a saved request in the active Space's Collections, or changes the one with id. A "
                           "new request starts from a captured transaction (transaction_id, keeping its real header "
                           "values) or from url (method defaults to GET), and goes into collection_id or "
                           "collection_name (an existing collection with that name, otherwise a new top-level one; "
                           "when several share the name, pass collection_id). Only the parts you name change: name, "
                           "method, url, set_headers ([[name, value], …], replacing same-named headers), "
                           "remove_headers (names) and body (text). People see the request in Vyre's Collections.",
            .inputSchema = objectSchema(JSONObject{
                {"id",
                 JSONObject{{"type", "string"}, {"description", "Saved request id from list_requests, to change it"}}},
                {"transaction_id",
                 JSONObject{{"type", "string"}, {"description", "Transaction id from list_transactions, to save it"}}},
                {"collection_id",
                 JSONObject{{"type", "string"},
                            {"description", "Collection id from list_requests; moves an existing request"}}},
                {"collection_name", JSONObject{{"type", "string"}, {"description", "Collection to use or create"}}},
                {"name", JSONObject{{"type", "string"}, {"description", "Defaults to the method and path"}}},
                {"method", JSONObject{{"type", "string"}}},
                {"url", JSONObject{{"type", "string"}, {"description", "Absolute http or https URL"}}},
                {"set_headers", headersProperty()},
                {"remove_headers", stringListProperty()},
                {"body", JSONObject{{"type", "string"}}},
            }),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "save_collection",
            .title = "Create or rename a collection",
            .description = "Creates a collection in the active Space's Collections, at the top level or at the end of "
                           "parent_id, or renames the one with id. Move an existing collection with "
                           "move_collection_item.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"},
                                  {"description", "Collection id from list_requests, to rename it"}}},
                {"name", JSONObject{{"type", "string"}}},
                {"parent_id",
                 JSONObject{{"type", "string"}, {"description", "Collection to create it in; omit for the top level"}}},
            }, {"name"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "move_collection_item",
            .title = "Move a saved request or collection",
            .description = "Moves a saved request or collection into collection_id at index (or the end). A "
                           "collection can also move to the top level by omitting collection_id; a saved request "
                           "always sits in a collection.",
            .inputSchema = objectSchema(JSONObject{
                {"id",
                 JSONObject{{"type", "string"}, {"description", "Saved request or collection id from list_requests"}}},
                {"collection_id",
                 JSONObject{{"type", "string"},
                            {"description", "Collection id; omit to move a collection to the top level"}}},
                {"index", JSONObject{{"type", "integer"}, {"minimum", 0}}},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "delete_request",
            .title = "Delete a saved request",
            .description = "Deletes a saved request from the active Space's Collections.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Saved request id from list_requests"}}},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = true,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "delete_collection",
            .title = "Delete a collection",
            .description = "Deletes a collection with every collection and saved request inside it, and reports the "
                           "counts.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Collection id from list_requests"}}},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = true,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "send_request",
            .title = "Send a saved request",
            .description = "Sends a saved request through Vyre's proxy and returns the new capture's transaction_id; "
                           "the saved request is unchanged. Edits for this send only: method, url, set_headers, "
                           "remove_headers and body, as in replay_transaction. The Space's rules apply unless "
                           "apply_space_rules is false. This reaches a real server: the first request to each host "
                           "waits for the user to approve it in Vyre, and a denial or no answer within 60 s is an "
                           "error. Waits up to timeout_seconds for the response; completed is false if it's still "
                           "running. Each {{name}} in the saved request that the Space has a variable for is filled "
                           "in when sent (your edits are sent as written; values are never returned), and the "
                           "request's Save from Response rules set variables from the response, listed in "
                           "saved_variables.",
            .inputSchema = objectSchema(sendProperties("Saved request id from list_requests"), {"id"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = true,
            .meta = {},
        },
        ToolDefinition{
            .name = "create_folder",
            .title = "Create a Rules folder",
            .description = "Creates a Rules folder at the end of parent_id (or the top level). Folders group rules so "
                           "one switch turns a set on or off; move rules in with move_item.",
            .inputSchema = objectSchema(JSONObject{
                {"name", JSONObject{{"type", "string"}}},
                {"parent_id",
                 JSONObject{{"type", "string"}, {"description", "Folder id from list_rules; omit for the top level"}}},
            }, {"name"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "update_folder",
            .title = "Rename or switch a Rules folder",
            .description = "Renames a Rules folder, switches it on or off, or both. The Agent changes folder can't be "
                           "renamed.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Folder id from list_rules"}}},
                {"name", JSONObject{{"type", "string"}}},
                {"enabled", JSONObject{{"type", "boolean"}}},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "move_item",
            .title = "Move a rule or folder",
            .description = "Moves a rule or folder into folder_id (or the top level) at index (or the end). The tree "
                           "order is the apply order within each kind, so moving a Map Local or Breakpoint rule up "
                           "can change which one matches first. The Agent changes folder stays where it is.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Rule or folder id from list_rules"}}},
                {"folder_id", JSONObject{{"type", "string"}, {"description", "Folder id; omit for the top level"}}},
                {"index", JSONObject{{"type", "integer"}, {"minimum", 0}}},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "delete_folder",
            .title = "Delete a Rules folder",
            .description = "Deletes a Rules folder. A folder that holds rules or folders is refused unless "
                           "delete_contents is true, which deletes everything inside it too.",
            .inputSchema = objectSchema(JSONObject{
                {"id", JSONObject{{"type", "string"}, {"description", "Folder id from list_rules"}}},
                {"delete_contents", JSONObject{{"type", "boolean"}, {"default", false}}},
            }, {"id"}),
            .isReadOnly = false,
            .isDestructive = true,
            .isOpenWorld = false,
            .meta = {},
        },
        ToolDefinition{
            .name = "import_rules",
            .title = "Import a .vyrerules file",
            .description = "Adds the rules in a .vyrerules file (from export_rules or Vyre's Export Rules) as copies "
                           "in a new folder, \"Imported – <name>\", inside the Agent changes folder. The new folder "
                           "is switched off, so nothing applies until it is turned on with set_rule_enabled; existing "
                           "rules are untouched. Map Local rules that answer from a local file keep its path, which "
                           "may not exist on this Mac.",
            .inputSchema = objectSchema(JSONObject{
                {"file", JSONObject{{"type", "string"}, {"description", "The .vyrerules file's contents (JSON)"}}},
                {"name", JSONObject{{"type", "string"},
                                    {"description", "Names the new folder, usually the file name"}}},
            }, {"file", "name"}),
            .isReadOnly = false,
            .isDestructive = false,
            .isOpenWorld = false,
            .meta = {},
        },
    };
}

}  // namespace vyre::VyreToolCatalog
