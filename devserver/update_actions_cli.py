"""tavoctl commands that queue the operating-system update actions (actor "quorbit") and show
the update reports the agents sent.

    tavoctl updates-search --follow
    tavoctl updates-install --match id_0123... --match id_4567... --follow
    tavoctl updates-install --nomatch id_0123...          # all but these
    tavoctl updates-install                               # everything offered
    tavoctl updates-download                              # macOS only
    tavoctl updates-report                                # the newest report, summarised

Installing and downloading need the feature "install_updates" in the agent's feature file;
without it the agent answers 996 "Feature not enabled".
"""
import argparse
import re

from . import cli_options

# "id_" and the lower-case hex MD5 the agent derives from an update's version or label; any
# other text can never match, and the agent would quietly install nothing.
_IDENTITY = re.compile(r"id_[0-9a-f]{32}")


def update_identity(text):
    if not _IDENTITY.fullmatch(text):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not an update identity (id_ and 32 lower-case hex digits)")
    return text


def _queue(args, action):
    from .cli import _client, _follow, _resolve_agent
    admin = _client(args)
    agent = _resolve_agent(admin, args.agent)
    action = {"actor": "quorbit", "maxRuntime": args.max_runtime, **action}
    job = admin.queue_job(agent, [action])
    print(f"queued job {job['jobId']} (quorbit {action['command']}) for {agent}", flush=True)
    if args.follow:
        _follow(admin, job["jobId"], args.timeout)


def cmd_search(args):
    _queue(args, {"command": "search"})


def cmd_install(args):
    _queue(args, {"command": args.cmd.split("-", 1)[1], "match": args.match or [],
                  "nomatch": args.nomatch or []})


def cmd_report(args):
    from .cli import _client
    admin = _client(args)
    docs = [d for d in admin.documents(None, "quorbitxml")]
    if not docs:
        print("no update report stored")
        return
    d = docs[-1]
    print(f"report {d['id']} of {d['agent']} at {d['time']}, {d['size']} bytes")
    summary = d.get("report") or {}
    print(f"search: {summary.get('search_result')} {summary.get('return_text') or ''}".rstrip())
    for u in summary.get("missing", []):
        print(f"  missing  {u['identity']}  {u['title']}")
    for title in summary.get("installed", []):
        print(f"  installed  {title}")
    for p in d.get("shape_problems") or []:
        print(f"  problem: {p}")


def register(add):
    """Adds the commands through cli.build_parser's `add(name, func, help, example)`."""
    def job_options(sp):
        return cli_options.job_options(sp, max_runtime=7200, encrypt=False)

    state = "--state /tmp/tavo-server"
    job_options(add("updates-search", cmd_search,
                    "queue a search for OS updates; the agent uploads an update report",
                    f"tavoctl updates-search {state} -f"))
    for name, what in (("updates-install", "install"), ("updates-download", "download (macOS)")):
        sp = job_options(add(name, cmd_install,
                             f"queue an update {what} of all offered updates or a selection",
                             f"tavoctl {name} {state} --match id_0123456789abcdef0123456789abcdef"))
        sp.add_argument("--match", action="append", metavar="ID", type=update_identity,
                        help="update identity (id_...) to take; repeat for more")
        sp.add_argument("--nomatch", action="append", metavar="ID", type=update_identity,
                        help="update identity to leave out when no --match is given")
    add("updates-report", cmd_report, "the newest update report and its check",
        f"tavoctl updates-report {state}")
