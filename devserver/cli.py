"""tavoctl: start the stand-in server and drive it through its admin API.

    tavoctl serve --state DIR [--port N]
    tavoctl init-agent --state DIR --agent-root ROOT [--packed]
    tavoctl agents --state DIR
    tavoctl queue --state DIR --agent any --command execute --arg1 "echo hi" --follow

The state directory can also come from $TAVO_DEVSERVER_STATE. Run
`tavoctl COMMAND -h` for the options of each command.
"""
import argparse
import json
import os
import sys
import time

from . import agentconfig
from .client import AdminApiError, AdminClient


def _print(obj):
    print(json.dumps(obj, indent=1))


def _client(args):
    return AdminClient.from_state(args.state)


def _resolve_agent(admin, name):
    """An agent UUID, or "any": the most recently registered agent."""
    if name not in (None, "any", "latest"):
        return name
    agents = sorted(admin.agents(), key=lambda a: a.get("registered") or "")
    if not agents:
        sys.exit("no registered agent yet")
    return agents[-1]["uuid"]


# ------------------------------------------------------------------ commands
def cmd_serve(args):
    from .server import DevServer
    import logging
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)-8s %(name)s %(message)s")
    srv = DevServer(args.state, port=args.port, host=args.host, http_port=args.http_port,
                    admin_port=args.admin_port, proxy_port=args.proxy_port)

    def ready(s):
        if args.require_approval is not None:
            s.state.settings["require_approval"] = args.require_approval
            s.state.dirty = True
        print(f"devserver: agent API   {s.base_url} (also wss, /files)", flush=True)
        print(f"devserver: plain HTTP  {s.http_url}", flush=True)
        print(f"devserver: admin API   {s.admin_url} (token in {s.state.path('admin_token')})",
              flush=True)
        print(f"devserver: proxy       {s.proxy_url}", flush=True)
        print(f"devserver: test CA     {s.ca_cert}", flush=True)
        print(f"devserver: state       {s.state_dir}", flush=True)
    srv.serve_forever(on_ready=ready)


def cmd_init_agent(args):
    extra = dict(kv.split("=", 1) for kv in args.set or [])
    try:
        admin = _client(args)
    except (OSError, AdminApiError, ValueError):
        admin = None
    if admin is not None:
        org = args.org
        if args.new_org:
            org = admin.create_org(args.org_name)["uuid"]
        cfg = admin.init_agent(args.agent_root, org=org, packed=args.packed, extra=extra or None)
    else:
        cfg = _init_agent_offline(args, extra)
    print(f"organisation {cfg['org']['uuid']} ({cfg['org']['name']}), servers {cfg['host']}")
    for name, path in cfg["paths"].items():
        print(f"wrote {path}")


def _init_agent_offline(args, extra):
    from .store import State
    state = State(args.state)
    port = args.port
    if port is None:
        try:
            with open(state.path("server.json")) as f:
                port = json.load(f)["port"]
        except (OSError, ValueError, KeyError):
            sys.exit("server not running and no port known: start it first or give --port")
    orgs = state.data["orgs"]
    if args.org:
        org = orgs.get(args.org) or sys.exit(f"unknown org {args.org}")
    elif orgs and not args.new_org:
        org = next(iter(orgs.values()))
    else:
        org = state.create_org(args.org_name)
    state.flush()
    host = f"{args.host}:{port}"
    files = agentconfig.agent_files(state, org, host, args.packed, extra or None)
    return {"org": org, "host": host, "files": files,
            "paths": agentconfig.write_files(args.agent_root, files)}


def cmd_info(args):
    _print(_client(args).info())


def cmd_settings(args):
    changes = {}
    for kv in args.values:
        k, _, v = kv.partition("=")
        changes[k] = json.loads(v) if v[:1] in "0123456789-[{tfn\"" else v
    _print(_client(args).settings(**changes))


def cmd_create_org(args):
    _print(_client(args).create_org(args.name))


def cmd_orgs(args):
    for o in _client(args).orgs():
        print(f"{o['uuid']}  {o['name']}")


def cmd_agents(args):
    for a in _client(args).agents():
        print(f"{a['uuid']}  host={a['host_name']} version={a['version']} "
              f"approved={a['approved']} logins={a['login_count']} ws={a['ws_connections']}")


def cmd_agent(args):
    admin = _client(args)
    _print(admin.agent(_resolve_agent(admin, args.agent)))


def _print_event(e):
    extra = " ".join(f"{k}={e[k]}" for k in ("ok", "error_code", "next_step", "jobId")
                     if e.get(k) is not None)
    detail = f" ({e['detail']})" if e.get("detail") else ""
    print(f"{e['time']} {e['agent']} {e['kind']} {extra}{detail}", flush=True)


def cmd_events(args):
    admin = _client(args)
    since = 0
    while True:
        for e in admin.events(args.agent, since):
            since = e["seq"]
            _print_event(e)
        if not args.follow:
            return
        time.sleep(0.5)


def cmd_approve(args):
    admin = _client(args)
    _print(admin.approve(_resolve_agent(admin, args.agent), not args.off))


def cmd_approval(args):
    _print(_client(args).settings(require_approval=(args.mode == "on")))


def cmd_script(args):
    entry = {"endpoint": args.endpoint, "next_step": args.next_step, "times": args.times}
    if args.error_code:
        entry["error_code"] = args.error_code
    if args.server_time:
        entry["server_time"] = args.server_time
    _print(_client(args).script(args.agent, entry))


def cmd_queue(args):
    admin = _client(args)
    agent = _resolve_agent(admin, args.agent)
    if args.json:
        text = sys.stdin.read() if args.json == "-" else open(args.json).read()
        spec = json.loads(text)
        actions = spec if isinstance(spec, list) else spec.get("actions", [spec])
    else:
        if not args.command:
            sys.exit("give --command or --json")
        action = {"actor": args.actor, "command": args.command, "maxRuntime": args.max_runtime}
        for k in ("arg1", "arg2", "arg3"):
            if getattr(args, k) is not None:
                action[k] = getattr(args, k)
        if args.execute_in is not None:
            action["execute_in"] = args.execute_in
        for item in args.field or []:
            key, sep, value = item.partition("=")
            if not sep:
                sys.exit(f"--field wants KEY=VALUE, not {item!r}")
            try:
                action[key] = json.loads(value)
            except ValueError:
                action[key] = value
        actions = [action]
    job = admin.queue_job(agent, actions, encrypt=args.encrypt)
    print(f"queued job {job['jobId']} for {agent} (woken: {job['woken']})", flush=True)
    if args.follow:
        _follow(admin, job["jobId"], args.timeout)


def cmd_download(args):
    """Queues a download2 of one file from the given sources in order (or, with --legacy, the
    older single-file download of the first URL)."""
    admin = _client(args)
    agent = _resolve_agent(admin, args.agent)
    if args.legacy:
        action = {"command": "download", "arg1": args.urls[0], "maxRuntime": args.max_runtime}
        if args.checksum:
            action["arg2"] = args.checksum
    else:
        sources = []
        for url in args.urls:
            source = {"url": url}
            if args.timeout_per_source is not None:
                source["timeout"] = args.timeout_per_source
            if args.max_speed is not None:
                source["maxDownloadSpeed_MBit"] = args.max_speed
            if args.ignore_certificate:
                source["ignoreCertificate"] = True
            if args.auth_file:
                user, _, password = read_secret(args.auth_file).partition(":")
                source["authentication"] = {"username": user, "password": password}
            sources.append(source)
        entry = {"sources": sources}
        for key, value in (("filename_after_download", args.name), ("checksum", args.checksum),
                           ("checksum_algorithm", args.algorithm),
                           ("checksum_from_url", args.checksum_url),
                           ("overwrite", args.overwrite)):
            if value is not None:
                entry[key] = value
        action = {"command": "download2", "downloads": [entry], "maxRuntime": args.max_runtime}
        if args.dest:
            action["destinationDirectory"] = args.dest
    job = admin.queue_job(agent, [action])
    print(f"queued job {job['jobId']} for {agent} (woken: {job['woken']})", flush=True)
    if args.follow:
        _follow(admin, job["jobId"], args.timeout)


def _follow(admin, job_id, timeout=None):
    for kind, item in admin.follow(job_id, timeout=timeout):
        if kind == "update":
            b = item["body"]
            for stream in ("stdout", "stderr"):
                if b.get(stream):
                    sys.stdout.write(b[stream] if stream == "stdout" else f"[stderr] {b[stream]}")
            progress = {k: b.get(k) for k in ("stage", "current", "total") if b.get(k)}
            if progress:
                print(f"[status {item['sequenceNumber']}] {progress}")
            sys.stdout.flush()
        else:
            b = item["body"]
            print(f"[result] action {item['query'].get('actionId')}: ok={b.get('ok')} "
                  f"returnCode={b.get('returnCode')} msg={b.get('msg')!r} "
                  f"error_code={b.get('error_code')}", flush=True)
            if b.get("return_data") not in (None, "", {}):
                print(f"[result] return_data: {json.dumps(b.get('return_data'))[:2000]}")
    print(f"job {job_id} finished", flush=True)


def cmd_jobs(args):
    for j in _client(args).jobs(args.agent):
        cmds = ",".join(f"{a['actor']}/{a['command']}" for a in j["actions"])
        print(f"{j['jobId']}  {j['state']:9} agent={j['agent']} {cmds} "
              f"results={j['result_count']} updates={j['update_count']}")


def cmd_job(args):
    _print(_client(args).job(args.job))


def cmd_follow(args):
    _follow(_client(args), args.job, args.timeout)


def cmd_kill(args):
    _print(_client(args).kill(args.job, args.action if args.action is not None else "*"))


def cmd_stdin(args):
    text = args.text + ("" if args.no_newline else "\n")
    _print(_client(args).stdin(args.job, text))


def cmd_uploads(args):
    admin = _client(args)
    if args.get is not None:
        data = admin.upload_content(args.get)
        if args.out:
            with open(args.out, "wb") as f:
                f.write(data)
        else:
            sys.stdout.buffer.write(data)
        return
    for u in admin.uploads(args.agent):
        print(f"{u['id']}  {u['agent']} {u['fileName']} {u['size']} bytes sha1_ok="
              f"{u['sha1_matches']} accepted={u.get('accepted', True)}")


def cmd_documents(args):
    admin = _client(args)
    if args.get is not None:
        sys.stdout.buffer.write(admin.document_content(args.get))
        return
    for d in admin.documents(args.agent, args.kind):
        print(f"{d['id']}  {d['agent']} {d['kind']} {d['size']} bytes {d['time']}")


def cmd_inventory(args):
    from . import inventory
    admin = _client(args)
    host = _resolve_agent(admin, args.host) if args.host in (None, "any", "latest") else args.host
    rec = admin.inventory(host, args.kind)
    if args.json:
        _print(rec["document"])
        return
    print(f"{rec['kind']} {rec['id']} of {rec['agent']} at {rec['time']}, {rec['size']} bytes")
    for line in inventory.summary(rec["document"]):
        print(line)
    problems = rec.get("shape_problems") or []
    print("shape: ok" if not problems else "shape problems:\n  " + "\n  ".join(problems))


def cmd_logons(args):
    from . import logons
    admin = _client(args)
    agent = _resolve_agent(admin, args.agent)
    docs = sorted(admin.documents(agent, "logonInfo"), key=lambda d: d["id"])
    reports = [json.loads(admin.document_content(d["id"])) for d in docs]
    if args.json:
        return _print(reports[-1] if reports else None)
    for line in logons.summary(reports):
        print(line)
    problems = [p for d in docs for p in d.get("shape_problems") or []]
    print("shape: ok" if not problems else "shape problems:\n  " + "\n  ".join(problems))


def cmd_fault(args):
    admin = _client(args)
    if args.action == "list":
        return _print(admin.faults())
    if args.action == "clear":
        return _print(admin.clear_faults(args.id))
    params = {}
    for k in ("times", "seconds", "status"):
        if getattr(args, k) is not None:
            params[k] = getattr(args, k)
    if args.run_handler:
        params["run_handler"] = True
    _print(admin.add_fault(args.kind, args.endpoint, args.agent, **params))


def read_secret(source):
    """A password or credentials from a file, or from standard input for "-": a secret on the
    command line would be readable by every user of the machine."""
    if source is None:
        return None
    text = sys.stdin.read() if source == "-" else open(source, encoding="utf-8").read()
    return text.rstrip("\r\n")


def cmd_wake(args):
    admin = _client(args)
    print(admin.wake(_resolve_agent(admin, args.agent), args.message), "connection(s)")


def cmd_host_file(args):
    opts = {}
    if args.auth_file:
        kind, user, password = read_secret(args.auth_file).split(":", 2)
        opts["auth"] = {"type": kind, "username": user, "password": password}
    if args.throttle:
        opts["throttle"] = args.throttle
    if args.disposition:
        opts["disposition"] = True
    if args.reported_name:
        opts["disposition"] = args.reported_name
    if args.cut_after is not None:
        opts["cut_after"] = args.cut_after
    if args.chunked:
        opts["chunked"] = True
    with open(args.path, "rb") as f:
        meta = _client(args).host_file(args.name or os.path.basename(args.path), f.read(), **opts)
    info = _client(args).info()
    print(f"https://{info['public_host']}/files/{meta['name']}  sha256={meta['digests']['sha256']}")


def cmd_proxy(args):
    admin = _client(args)
    _print(admin.proxy_log() if args.log else admin.proxy_settings())


def _stage(text):
    print(f"\n-- {text}", flush=True)


def _wait_for_event(admin, agent_proc, since, deadline, match):
    """Prints the server's events until `match` picks one; returns (event, last seq)."""
    while True:
        for e in admin.events(since=since):
            since = e["seq"]
            _print_event(e)
            if match(e):
                return e, since
        if agent_proc.poll() is not None:
            sys.exit(f"tavoctl demo: the agent ended with status {agent_proc.returncode}")
        if time.monotonic() > deadline:
            return None, since
        time.sleep(0.2)


def _wait_for_log(path, text, deadline):
    while time.monotonic() < deadline:
        try:
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        except FileNotFoundError:
            pass
        time.sleep(0.2)
    return False


def cmd_demo(args):
    """Server + agent root (+ agent + one job), printing what happens."""
    import shutil
    import subprocess
    import tempfile
    from .server import DevServer
    base = tempfile.mkdtemp(prefix="tavo-demo-")
    state = args.state or os.path.join(base, "state")
    root = args.agent_root or os.path.join(base, "agent-root")
    srv = DevServer(state).start()
    agent_proc = None
    try:
        admin = srv.admin
        cfg = admin.init_agent(root, packed=args.packed)
        print(f"stand-in server: agent API {srv.base_url}, admin API {srv.admin_url}")
        print(f"server state: {state}")
        print(f"agent root: {root}, with the files an installer would leave there:")
        for name in cfg["files"]:
            mode = "other users may read it" if name in agentconfig.PUBLIC_FILES else "owner-only"
            print(f"  {name} ({agentconfig.describe(name)}; {mode})")
        # The wake-up connection trusts the CA shipped into the agent root, as the main
        # connection does; an installed agent on a real server would keep the system store.
        with open(os.path.join(root, "https_config.ini"), "w") as f:
            f.write("[DEFAULT]\ncert_store = certifi\nverify = True\n")
        print("  https_config.ini (trust settings: the shipped CA, host names checked)")
        if not args.agent_binary:
            print("(no --agent-binary given: showing the server and the agent root only)")
            return
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        exe = os.path.join(root, "bin", "tavo-agent")
        shutil.copy2(args.agent_binary, exe)
        console = os.path.join(os.path.dirname(os.path.abspath(root)), "agent-console.log")
        log = open(console, "w")
        agent_proc = subprocess.Popen([exe], cwd=root, stdout=log, stderr=subprocess.STDOUT)
        _stage(f"the agent runs as the service would (pid {agent_proc.pid}); its console goes "
               f"to {console}. Enrolment, as the server sees it:")
        deadline = time.monotonic() + args.timeout
        login, since = _wait_for_event(
            admin, agent_proc, 0, deadline,
            lambda e: e["kind"] == "login" and e.get("next_step") == "run")
        if login is None:
            sys.exit("tavoctl demo: the agent did not log in in time")
        agent = login["agent"]
        _stage("enrolled and logged in; the agent opens its wake-up websocket so that a queued "
               "job reaches it at once instead of at its next poll:")
        ws, since = _wait_for_event(
            admin, agent_proc, since, time.monotonic() + 10,
            lambda e: e["kind"] == "ws" and e.get("detail", "").startswith("connected"))
        if ws is None:
            print("no wake-up connection within 10 s: the job waits for the agent's next poll "
                  "(up to a minute)")
        # After each poll the agent pauses for a fixed 15 s before it waits on its wake-up
        # event; a wake-up in that pause counts only once it is over. Queue once it waits.
        if ws is not None and _wait_for_log(os.path.join(root, "log", "core_service-INFO.log"),
                         "sleeping for ", time.monotonic() + 30):
            print("the agent polled once (nothing to do) and now waits for a wake-up or its "
                  "next poll")
        actions = ([{"command": "execute", "arg1": args.command, "maxRuntime": 300}]
                   if not args.job else json.loads(args.job))
        queued_at = time.monotonic()
        job = admin.queue_job(agent, actions)
        shown = ", ".join(f"{a.get('actor', 'service')}/{a['command']}" for a in actions)
        woken = " and woke the agent" if job.get("woken") else ""
        _stage(f"queued job {job['jobId']} ({shown}){woken}. Live output comes with the "
               "agent's status updates, which it sends every few seconds while an action "
               "runs; each action ends with its result:")
        _follow(admin, job["jobId"], args.timeout)
        print(f"(queued to last result: {time.monotonic() - queued_at:.1f} s)")
    finally:
        if agent_proc is not None and agent_proc.poll() is None:
            agent_proc.terminate()
            try:
                agent_proc.wait(15)
            except subprocess.TimeoutExpired:
                agent_proc.kill()
        srv.stop()


# ------------------------------------------------------------------ parser
AGENT_HELP = "agent UUID, or 'any' for the latest registered"


def build_parser():
    common = argparse.ArgumentParser(add_help=False)
    common.add_argument("--state", default=os.environ.get("TAVO_DEVSERVER_STATE"),
                        help="server state directory (or $TAVO_DEVSERVER_STATE)")
    p = argparse.ArgumentParser(prog="tavoctl", description=__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True, metavar="COMMAND")

    def add(name, func, help_, example):
        sp = sub.add_parser(name, parents=[common], help=help_, description=help_,
                            epilog=f"example:\n  {example}",
                            formatter_class=argparse.RawDescriptionHelpFormatter)
        sp.set_defaults(func=func)
        return sp

    sp = add("serve", cmd_serve, "run the server in the foreground",
             "tavoctl serve --state /tmp/tavo-server --port 8443")
    sp.add_argument("--port", type=int, help="HTTPS port (default: last one used, else free)")
    sp.add_argument("--host", default="localhost", help="host name agents use (default localhost)")
    sp.add_argument("--http-port", type=int, default=0,
                    help="plain HTTP port for downloads (default: a free one)")
    sp.add_argument("--admin-port", type=int, default=0,
                    help="admin API port on 127.0.0.1 (default: a free one)")
    sp.add_argument("--proxy-port", type=int, default=0,
                    help="port of the built-in HTTP proxy (default: a free one)")
    sp.add_argument("--require-approval", action="store_true", default=None,
                    help="new agents wait for `tavoctl approve` before they may log in")

    sp = add("init-agent", cmd_init_agent, "write connection file, deployment.ini and CA",
             "tavoctl init-agent --state /tmp/tavo-server --agent-root /opt/tavo-agent")
    sp.add_argument("--agent-root", required=True,
                    help="the agent's root folder (the one holding bin/tavo-agent)")
    sp.add_argument("--packed", action="store_true", help="write the packed connection file")
    sp.add_argument("--org", help="organisation UUID (default: the first one, else a new one)")
    sp.add_argument("--new-org", action="store_true", help="create a new organisation for it")
    sp.add_argument("--org-name", help="name of the new organisation")
    sp.add_argument("--port", type=int, help="offline only: server port")
    sp.add_argument("--host", default="localhost", help="offline only: host name")
    sp.add_argument("--set", action="append", metavar="KEY=VALUE",
                    help="extra [deployment] option, e.g. --set monitoring_sample_seconds=1")

    add("info", cmd_info, "server ports, keys, deployment values",
        "tavoctl info --state /tmp/tavo-server")
    sp = add("settings", cmd_settings, "show or change settings (KEY=VALUE ...)",
             "tavoctl settings --state /tmp/tavo-server token_lifetime=600")
    sp.add_argument("values", nargs="*", metavar="KEY=VALUE",
                    help="settings to change (JSON values where they parse); none: show all")
    sp = add("create-org", cmd_create_org, "create an organisation",
             "tavoctl create-org --state /tmp/tavo-server --name Lab")
    sp.add_argument("--name", help="the organisation's name")
    add("orgs", cmd_orgs, "list organisations", "tavoctl orgs --state /tmp/tavo-server")
    add("agents", cmd_agents, "list registered agents", "tavoctl agents --state /tmp/tavo-server")
    sp = add("agent", cmd_agent, "show one agent with its events and jobs",
             "tavoctl agent --state /tmp/tavo-server any")
    sp.add_argument("agent", nargs="?", default="any", help=AGENT_HELP)
    sp = add("events", cmd_events, "enrolment steps and other events",
             "tavoctl events --state /tmp/tavo-server --follow")
    sp.add_argument("--agent", help="only this agent's events (UUID)")
    sp.add_argument("--follow", "-f", action="store_true", help="keep printing new events")
    sp = add("approve", cmd_approve, "approve an agent (or --off)",
             "tavoctl approve --state /tmp/tavo-server any")
    sp.add_argument("agent", help=AGENT_HELP)
    sp.add_argument("--off", action="store_true", help="withdraw the approval instead")
    sp = add("approval", cmd_approval, "require approval of new agents: on|off",
             "tavoctl approval --state /tmp/tavo-server on")
    sp.add_argument("mode", choices=["on", "off"], help="on: new agents wait for approval")
    sp = add("script", cmd_script, "queue a next_step answer for an agent ('*' = any)",
             "tavoctl script --state /tmp/tavo-server '*' --endpoint login --next-step stop")
    sp.add_argument("agent", help="agent UUID, or '*' for every agent")
    sp.add_argument("--endpoint", default="any", choices=["any", "nonce", "login", "register"],
                    help="the answer this applies to (default: the next one)")
    sp.add_argument("--next-step", required=True, help="the next_step value to answer with")
    sp.add_argument("--error-code", help="an error_code to answer with as well")
    sp.add_argument("--server-time", help="a server time to report (ISO 8601)")
    sp.add_argument("--times", type=int, default=1, help="how many answers (default 1)")

    sp = add("queue", cmd_queue, "queue a job",
             "tavoctl queue --state /tmp/tavo-server --command execute --arg1 'uname -a' -f")
    sp.add_argument("--agent", default="any", help=AGENT_HELP)
    sp.add_argument("--json", help="file (or -) with an action record or a list of them")
    sp.add_argument("--actor", default="service", help="the action's actor (default service)")
    sp.add_argument("--command", help="the action's command, e.g. execute, sleep, save_state")
    sp.add_argument("--arg1", help="first argument (for execute: the command line)")
    sp.add_argument("--arg2", help="second argument")
    sp.add_argument("--arg3", help="third argument")
    sp.add_argument("--max-runtime", type=int, default=3600,
                    help="maxRuntime in seconds (default 3600)")
    sp.add_argument("--execute-in", type=float, help="start no earlier than in N seconds")
    sp.add_argument("--field", action="append", metavar="KEY=VALUE",
                    help="a further record field, e.g. service_name=cron or "
                         "ignoreTcpPorts=[22] (JSON when it parses, else text)")
    sp.add_argument("--encrypt", action="store_true", help="hand the job out encrypted")
    sp.add_argument("--follow", "-f", action="store_true", help="print output and results live")
    sp.add_argument("--timeout", type=float, help="stop following after N seconds")
    sp = add("download", cmd_download, "queue a download2 of one file from URLs in order",
             "tavoctl download --state /tmp/tavo-server https://localhost:8443/files/a.bin "
             "--algorithm sha256 --checksum HEX -f")
    sp.add_argument("urls", nargs="+", help="sources in order (https://, http://, file://)")
    sp.add_argument("--agent", default="any", help=AGENT_HELP)
    sp.add_argument("--name", help="filename_after_download (default: the name the source reports)")
    sp.add_argument("--checksum", help="expected checksum, hexadecimal")
    sp.add_argument("--algorithm", help="md5, sha1 (default), sha256, sha512")
    sp.add_argument("--checksum-url", help="URL of a file holding the expected checksum")
    sp.add_argument("--overwrite", help="never, ifchecksumdiffers, else always")
    sp.add_argument("--dest", help="destinationDirectory")
    sp.add_argument("--timeout-per-source", type=int, help="seconds each source may take")
    sp.add_argument("--max-speed", type=float, help="maxDownloadSpeed_MBit")
    sp.add_argument("--ignore-certificate", action="store_true",
                    help="accept any server certificate")
    sp.add_argument("--auth-file", metavar="FILE",
                    help="file holding USER:PASSWORD, Basic credentials of every source "
                         "(- for stdin; never on the command line)")
    sp.add_argument("--legacy", action="store_true", help="the older download of the first URL")
    sp.add_argument("--max-runtime", type=int, default=3600,
                    help="maxRuntime in seconds (default 3600)")
    sp.add_argument("--follow", "-f", action="store_true", help="print progress and result live")
    sp.add_argument("--timeout", type=float, help="stop following after N seconds")
    sp = add("jobs", cmd_jobs, "list jobs", "tavoctl jobs --state /tmp/tavo-server")
    sp.add_argument("--agent", help="only this agent's jobs (UUID)")
    sp = add("job", cmd_job, "show a job with results and status updates",
             "tavoctl job --state /tmp/tavo-server 1000")
    sp.add_argument("job", help="job id")
    sp = add("follow", cmd_follow, "print a job's output and result live",
             "tavoctl follow --state /tmp/tavo-server 1000")
    sp.add_argument("job", help="job id")
    sp.add_argument("--timeout", type=float, help="stop following after N seconds")
    sp = add("kill", cmd_kill, "answer the job's status updates with kill",
             "tavoctl kill --state /tmp/tavo-server 1000")
    sp.add_argument("job", help="job id")
    sp.add_argument("--action", type=int, help="only this action of the job (default: any)")
    sp = add("stdin", cmd_stdin, "send text to the job's command (next status-update answer)",
             "tavoctl stdin --state /tmp/tavo-server 1000 'yes'")
    sp.add_argument("job", help="job id")
    sp.add_argument("text", help="the text; a line end is added")
    sp.add_argument("--no-newline", action="store_true", help="add no line end")
    sp = add("uploads", cmd_uploads, "list uploads, or --get ID [--out FILE]",
             "tavoctl uploads --state /tmp/tavo-server --get 1 --out /tmp/upload.bin")
    sp.add_argument("--agent", help="only this agent's uploads (UUID)")
    sp.add_argument("--get", type=int, help="print or save the upload with this id")
    sp.add_argument("--out", help="with --get: save the body to this file")
    sp = add("documents", cmd_documents, "stored inventories, reports ...; --get ID",
             "tavoctl documents --state /tmp/tavo-server --kind fullInventory")
    sp.add_argument("--agent", help="only this agent's documents (UUID)")
    sp.add_argument("--kind", help="only documents of this kind, e.g. fullInventory")
    sp.add_argument("--get", type=int, help="print the document with this id")
    sp = add("inventory", cmd_inventory, "the newest inventory of an agent and its shape check",
             "tavoctl inventory --state /tmp/tavo-server myhost --json")
    sp.add_argument("host", nargs="?", default="any", help="host name, agent UUID or 'any'")
    sp.add_argument("--kind", choices=["fullInventory", "fastInventory", "registration_inventory"],
                    help="which inventory (default: the newest of any kind)")
    sp.add_argument("--json", action="store_true", help="print the whole document")
    sp = add("logons", cmd_logons, "who is logged on to an agent, and its logon events",
             "tavoctl logons --state /tmp/tavo-server any")
    sp.add_argument("agent", nargs="?", default="any", help=AGENT_HELP)
    sp.add_argument("--json", action="store_true", help="print the newest report")
    sp = add("fault", cmd_fault, "fault add KIND | fault list | fault clear [--id N]",
             "tavoctl fault --state /tmp/tavo-server add status --endpoint getNextJob "
             "--status 503 --times 2")
    sp.add_argument("action", choices=["add", "list", "clear"], help="what to do")
    sp.add_argument("kind", nargs="?",
                    help="with add: delay, drop, status, unsigned, unknown_key, tamper or "
                         "tls_refuse")
    sp.add_argument("--endpoint", default="*", help="endpoint name it applies to (default: all)")
    sp.add_argument("--agent", default="*", help="agent UUID it applies to (default: all)")
    sp.add_argument("--times", type=int, help="apply to this many requests, then lift")
    sp.add_argument("--seconds", type=float, help="delay: how long to hold each answer")
    sp.add_argument("--status", type=int, help="status: the HTTP status to answer with")
    sp.add_argument("--run-handler", action="store_true",
                    help="do the request's work before answering with the fault")
    sp.add_argument("--id", help="clear: only the fault with this id")
    sp = add("wake", cmd_wake, "send a frame over the agent's wake-up websocket",
             "tavoctl wake --state /tmp/tavo-server any")
    sp.add_argument("agent", nargs="?", default="any", help=AGENT_HELP)
    sp.add_argument("--message", default="instantWakeup",
                    help="the frame's text (default instantWakeup)")
    sp = add("host-file", cmd_host_file, "host a file under /files/NAME",
             "tavoctl host-file --state /tmp/tavo-server ./tool.tar.gz --throttle 1000000")
    sp.add_argument("path", help="the file to serve")
    sp.add_argument("--name", help="NAME in the URL (default: the file's name)")
    sp.add_argument("--auth-file", metavar="FILE",
                    help="file holding basic:USER:PASSWORD or digest:USER:PASSWORD "
                         "(- for stdin; never on the command line)")
    sp.add_argument("--throttle", type=int, help="bytes per second")
    sp.add_argument("--disposition", action="store_true",
                    help="report the file name in Content-Disposition")
    sp.add_argument("--reported-name", help="Content-Disposition file name to report instead")
    sp.add_argument("--cut-after", type=int, help="drop the first answer after N body bytes")
    sp.add_argument("--chunked", action="store_true", help="no Content-Length")
    sp = add("proxy", cmd_proxy, "proxy settings, or --log",
             "tavoctl proxy --state /tmp/tavo-server --log")
    sp.add_argument("--log", action="store_true", help="the requests the proxy passed on")
    from . import file_actions_cli
    file_actions_cli.register(add)
    from . import update_actions_cli
    update_actions_cli.register(add)
    from . import script_actions_cli
    script_actions_cli.register(add)
    from . import maintenance_cli
    maintenance_cli.register(add)
    sp = add("demo", cmd_demo, "start server, write an agent root, run the agent and a job",
             "tavoctl demo --agent-binary build/release/bin/tavo-agent")
    sp.add_argument("--agent-binary", help="the built tavo-agent (copied to ROOT/bin)")
    sp.add_argument("--agent-root", help="the agent root to lay out (default: a new temporary one)")
    sp.add_argument("--packed", action="store_true", help="write the packed connection file")
    sp.add_argument("--command", default="echo hello from the TAVO agent",
                    help="the command line of the job's one execute action")
    sp.add_argument("--job", help="the job's actions as a JSON list (instead of --command)")
    sp.add_argument("--timeout", type=float, default=180,
                    help="seconds to wait for the login and for the job (default 180)")
    return p


def main(argv=None):
    args = build_parser().parse_args(argv)
    if not args.state and args.cmd not in ("demo", "call-webhook"):
        sys.exit("give --state DIR or set TAVO_DEVSERVER_STATE")
    try:
        status = args.func(args)
    except AdminApiError as ex:
        sys.exit(f"tavoctl: {ex}")
    except OSError as ex:
        # A file named on the command line: one line, not a trace.
        sys.exit(f"tavoctl: {ex.strerror or ex}: {ex.filename or ''}".rstrip(": "))
    except KeyboardInterrupt:
        return 130
    return status if isinstance(status, int) else 0
