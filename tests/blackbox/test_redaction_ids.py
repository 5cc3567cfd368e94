"""Over the host's socket: credentials in a worker tool call's arguments never reach the worker log
(neither `worker.logs` nor its file), blank ids name no file, and the private folders the host makes
outside its runtime folder are 0700."""
import json
import os
import stat
import urllib.parse

import pytest

from conftest import REPO, read_text, runtime_dir

# Fake values in the shapes that used to come back from the log as they were sent.
SECRETS = {
    "github": "gho_FAKEKLzdocJ2isAjIhKtJ0RlgLKOmxgJTeKd",
    "slack": "FAKEeQpBenQtYh5Xj8TPQxjq",
    "google": "AIzaFAKEUdjAWtGSU8po-799NksnRH9ucAUsdMl",
    "jwt": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJmYWtlIn0.FAKEc2lnbmF0dXJl",
    "url password": "S3cr3tFAKE",
    "basic": "ZmFrZTpGQUtFcGFzcw==",
    "cookie": "FAKEsid987",
    "azure": "oV8gz4FkQ1okTBGzFAKEvHNsG9eh6Yo4gfqrc5Xl==",
    "mysql": "FAKEmysqlPw",
    "aws": "AKIAW3706I8J76B2LAJL",
}

ARGS = {
    "command": (
        f"curl -H 'Authorization: Basic {SECRETS['basic']}' -H 'Cookie: sid={SECRETS['cookie']}; theme=dark' "
        f"https://hooks.slack.com/services/T06MR2684/B0Q9M2I0H/{SECRETS['slack']} "
        f"&& mysql -uroot -p{SECRETS['mysql']} -e 'select 1' && mkdir -p out"),
    "env": [f"AWS_ACCESS_KEY_ID={SECRETS['aws']}", f"GH={SECRETS['github']}", "TZ=UTC"],
    "urls": [f"postgres://admin:{SECRETS['url password']}@db.internal:5432/app",
             f"https://maps.example.test/geo?key={SECRETS['google']}",
             f"https://app.example.test/sso?jwt={SECRETS['jwt']}"],
    "connection": f"DefaultEndpointsProtocol=https;AccountName=fake;AccountKey={SECRETS['azure']};EndpointSuffix=x",
}


# The credential shapes, the variable and header names that say they hold a secret, and the
# ordinary texts of the same look, shared with the unit tests of the redaction.
with open(os.path.join(REPO, "tests", "redaction", "shapes.json"), encoding="utf-8") as shapes_file:
    TABLE = json.load(shapes_file)
# Secrets known by what they are (an authorization scheme's credential, a secret-named key, flag,
# element or variable, a generated value beside a secret word, vendors' documented formats) and
# ordinary texts that hold the same words.
with open(os.path.join(REPO, "tests", "redaction", "families.json"), encoding="utf-8") as families_file:
    FAMILIES = json.load(families_file)
# Values known by their context alone (a keyword or option of a command line or file format, a
# configuration assignment, a plural member) with values of every kind, and code and settings that
# name secrets without holding one.
with open(os.path.join(REPO, "tests", "redaction", "contexts.json"), encoding="utf-8") as contexts_file:
    CONTEXTS = json.load(contexts_file)


def expand_contexts(table):
    """Each context with each value (wrapped in the context's quote when it holds a blank); every
    word of the value is a secret."""
    cases = []
    for context in table["contexts"]:
        for entry in table["values"]:
            value = entry["value"]
            placed = value if " " not in value else context["quote"] + value + context["quote"]
            cases.append({"name": f"{context['name']} / {entry['kind']}",
                          "text": context["text"].replace("{value}", placed), "secrets": value.split(" ")})
    return cases

# The places a text reaches the log through, in the shapes the tools take their arguments (the
# unit tests' roads).
ROADS = {
    "command": lambda t: {"command": t, "cwd": "/srv/app"},
    "env value": lambda t: {"command": "make", "env": {"SETTING": t}},
    "env line": lambda t: {"env": ["TZ=UTC", "SETTING=" + t]},
    "env name": lambda t: {"env": {t: "1"}},
    "fetch url": lambda t: {"url": "https://ci.example.test/run?cmd=" + urllib.parse.quote(t, safe="")},
    "header value": lambda t: {"url": "https://x.test", "headers": {"X-Note": t}},
    "header name": lambda t: {"url": "https://x.test", "headers": {t: "1"}},
    "grep pattern": lambda t: {"pattern": t, "path": "."},
    "mcp arguments": lambda t: {"serverId": "s1", "toolName": "run", "arguments": {"input": {"text": t}}},
    "nested arrays": lambda t: {"items": [1, [[t]]]},
}


def named_roads(name, value):
    """A variable or header named as a secret, every way the tools take one."""
    roads = {
        "env": {"env": {name: value}},
        "headers": {"headers": {name: value}},
        "header pairs": {"headers": [[name, value]]},
        "header entries": {"headers": [{"name": name, "value": value}]},
        "curl header": {"command": f"curl -H '{name}: {value}' https://x.test"},
    }
    if "-" not in name:
        roads["env line"] = {"env": [f"{name}={value}"]}
        roads["command"] = {"command": f"env {name}={value} ./run.sh"}
    return roads


def call(client, command, payload):
    reply = client.desktop({"command": command, "payload": payload})
    return {key: reply[key] for key in ("ok", "error") if key in reply}


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def test_tool_call_credentials_never_reach_the_worker_log(client, host_root):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    assert "ok" in call(client, "worker.start", {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace})
    reply = call(client, "worker.tool.call", {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "test.echo", "args": ARGS})
    # The tool itself gets the arguments as sent.
    assert reply["ok"]["data"] == ARGS

    entries = call(client, "worker.logs", {"workerId": "w1"})["ok"]
    requested = [e for e in entries if e["message"] == "Worker requested test.echo"]
    assert len(requested) == 1
    logged = json.loads(requested[0]["detail"])
    assert logged["env"][2] == "TZ=UTC"
    assert logged["urls"][0] == "postgres://admin:[REDACTED]@db.internal:5432/app"
    assert logged["command"].endswith("-p[REDACTED] -e 'select 1' && mkdir -p out")

    on_disk = read_text(os.path.join(runtime_dir(host_root), "worker-logs", "w1.json"))
    for text in (json.dumps(entries), on_disk):
        for name, secret in SECRETS.items():
            assert secret not in text, name


def table_calls(shapes, named, kept):
    """Each shape goes through every road in one call (the roads side by side under their names),
    each secret name in another, each ordinary text in a third kind."""
    return {
        "shapes": [({road: make(shape["text"]) for road, make in ROADS.items()}, shape["secrets"])
                   for shape in shapes],
        "names": [(named_roads(entry["name"], entry["value"]), [entry["value"]]) for entry in named],
        "kept": [({road: make(text) for road, make in ROADS.items() if not road.endswith(" name")}, [])
                 for text in kept],
    }


def test_every_credential_shape_on_every_road_stays_out_of_the_worker_log(client, host_root):
    """The log (worker.logs and its file) keeps none of the secrets and every ordinary text as sent."""
    expect_logged_as_the_table_says(client, host_root, table_calls(TABLE["shapes"], TABLE["named"], TABLE["kept"]))


def test_every_secret_family_on_every_road_stays_out_of_the_worker_log(client, host_root):
    """Vendors' tokens, any authorization scheme's credential, secret-named headers, variables,
    flags and elements, and the ordinary texts that hold the same words ("password reset page",
    "TOKEN_TTL_SECONDS=3600", "sk-learn")."""
    expect_logged_as_the_table_says(
        client, host_root, table_calls(FAMILIES["secrets"], FAMILIES["named"], FAMILIES["kept"]))


def test_secrets_known_by_their_context_stay_out_of_the_worker_log(client, host_root):
    """"machine h login u password sunflower", "mysqladmin -u root password 602915", "--sftp-pass
    'purple monkey dishwasher'", "<add key="StorageAccountKey" value="..."/>", "define('DB_PASSWORD',
    '...')", "{"api_keys": [...]}" lose their values on every road, while code and settings that
    name secrets ("password = getpass.getpass('Password: ')", "auth: none") come back as sent. The
    log keeps its newest 300 entries, so the calls go to several workers."""
    calls = table_calls(expand_contexts(CONTEXTS), [], CONTEXTS["kept"])
    assert len(calls["shapes"]) >= 300
    chunked = {}
    for kind, table in calls.items():
        for n in range(0, len(table), 100):
            chunked[f"{kind}-{n // 100}"] = table[n:n + 100]
    expect_logged_as_the_table_says(client, host_root, chunked)


def test_plural_secret_members_are_hidden_whole_in_the_worker_log(client, host_root):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    assert "ok" in call(client, "worker.start", {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace})
    args = {"passwords": ["sunflower", "602915"],
            "arguments": {"api_keys": ["quietmeadow"], "auth_tokens": {"ci": "purple monkey"}},
            "usage": {"max_tokens": 4096, "tokens": ["a", "b"], "keys": ["ctrl", "c"]}}
    reply = call(client, "worker.tool.call", {
        "workerId": "w1", "managerId": "m1", "boardId": "b1", "toolName": "test.echo", "args": args})
    assert reply["ok"]["data"] == args
    entries = call(client, "worker.logs", {"workerId": "w1"})["ok"]
    requested = [json.loads(e["detail"]) for e in entries if e["message"] == "Worker requested test.echo"]
    assert requested == [{"passwords": "[REDACTED]",
                          "arguments": {"api_keys": "[REDACTED]", "auth_tokens": "[REDACTED]"},
                          "usage": args["usage"]}]
    on_disk = read_text(os.path.join(runtime_dir(host_root), "worker-logs", "w1.json"))
    for secret in ("sunflower", "602915", "quietmeadow", "purple monkey"):
        assert secret not in on_disk


def expect_logged_as_the_table_says(client, host_root, calls):
    workspace = os.path.join(host_root, "home", "ws")
    os.makedirs(workspace, exist_ok=True)
    for worker, table in calls.items():
        assert "ok" in call(client, "worker.start", {
            "workerId": worker, "managerId": "m1", "boardId": "b1", "workspaceRoot": workspace})
        for args, _ in table:
            reply = call(client, "worker.tool.call", {
                "workerId": worker, "managerId": "m1", "boardId": "b1", "toolName": "test.echo", "args": args})
            assert reply["ok"]["data"] == args

        entries = call(client, "worker.logs", {"workerId": worker})["ok"]
        requested = [json.loads(e["detail"]) for e in entries if e["message"] == "Worker requested test.echo"]
        assert len(requested) == len(table)
        on_disk = read_text(os.path.join(runtime_dir(host_root), "worker-logs", f"{worker}.json"))
        for (args, secrets), logged in zip(table, requested):
            if not secrets:
                assert logged == args
                continue
            logged_text = json.dumps(logged)
            assert "[REDACTED" in logged_text, logged_text
            for secret in secrets:
                for form in (secret, urllib.parse.quote(secret, safe="")):
                    assert form not in logged_text, (secret, logged_text)
                    assert form not in on_disk, secret


@pytest.mark.parametrize("blank", ["", " ", "\t\n"])
def test_blank_ids_are_refused_and_name_no_file(client, host_root, blank):
    assert call(client, "agent.saveState", {"agentId": blank, "state": {"status": "idle"}}) == \
        {"error": "Invalid agentId."}
    assert call(client, "worker.start", {"workerId": blank, "managerId": "m1", "boardId": "b1"}) == \
        {"error": "Invalid workerId."}
    assert call(client, "board.load", {"boardId": blank}) == {"error": "Invalid boardId."}
    rt = runtime_dir(host_root)
    for folder in ("agents", "worker-sessions", "worker-logs", "snapshots", "events"):
        path = os.path.join(rt, folder)
        assert not os.path.isdir(path) or os.listdir(path) == [], folder


def test_new_private_folders_are_0700(client, host_root):
    memories = [{"id": "m1", "content": "prefers tabs", "updatedAt": 1}]
    assert call(client, "agent.saveState", {"agentId": "a1", "state": {"memories": memories}}) == {"ok": {"ok": True}}
    bank = os.path.join(host_root, "data", "com.velkor.desktop", "memory-bank")
    assert mode_of(bank) == 0o700
    assert mode_of(os.path.join(bank, "memories.json")) == 0o600

    project = os.path.join(host_root, "project")
    os.makedirs(project, mode=0o755)
    assert call(client, "workspace.saveState", {"cwd": project, "state": {"open": []}}) == {"ok": {"ok": True}}
    assert mode_of(os.path.join(project, ".velkor")) == 0o700
    assert mode_of(project) == 0o755
