"""tavoctl commands for the agent's maintenance: its self-update at login, reboot, the cleanup
of a job's work directory and the trust-store change.

    tavoctl publish-update dist/tavo-agent_2.4.5_amd64.deb --version 2.4.5
    tavoctl publish-update pkg.deb --version 2.4.5 --signature pkg.deb.asc --params '--force-confold'
    tavoctl reboot --wait 120 --follow
    tavoctl cleanup --follow
    tavoctl change-cert-store --store system --follow

publish-update hosts the package under /files/NAME, answers the agent's latest-version question
with it (URL, SHA-1 checksum, installer parameters, detached PGP signature) and makes the next
nonce answer "update_agent", so the agent updates at its next login.
"""
import os
import sys

from .cli_options import job_options


def cmd_publish_update(args):
    from .cli import _client, _print
    with open(args.path, "rb") as f:
        package = f.read()
    signature = None
    if args.signature:
        with open(args.signature, encoding="ascii") as f:
            signature = f.read()
    answer = _client(args).publish_update(
        package, args.name or os.path.basename(args.path), args.version, agent=args.agent,
        installer_params=args.params, signature=signature,
        checksum="" if args.no_checksum else None, order=not args.no_order)
    _print(answer)


def cmd_reboot(args):
    from .file_actions_cli import _queue
    _queue(args, {"command": "reboot", "arg1": args.wait})


def cmd_cleanup(args):
    from .file_actions_cli import _queue
    _queue(args, {"command": "cleanup"})


def cmd_change_cert_store(args):
    from .file_actions_cli import _queue
    action = {"command": "change_cert_store"}
    if args.store is not None:
        action["cert_store"] = args.store
    _queue(args, action)


def register(add):
    """Adds the commands through cli.build_parser's `add(name, func, help, example)`."""
    state = "--state /tmp/tavo-server"
    sp = add("publish-update", cmd_publish_update,
             "serve an agent package and order the update at the agent's next login",
             f"tavoctl publish-update {state} dist/tavo-agent_2.4.5_amd64.deb --version 2.4.5")
    sp.add_argument("path", help="the package file (.deb, .rpm or .pkg)")
    sp.add_argument("--version", required=True, help="latestVersion of the answer")
    sp.add_argument("--name", help="file name under /files (default: the file's own)")
    sp.add_argument("--agent", default="*", help="agent UUID, or '*' for every agent")
    sp.add_argument("--params", help="installerParams: options for dpkg, rpm or installer")
    sp.add_argument("--signature", help="file with the ASCII-armoured detached PGP signature")
    sp.add_argument("--no-checksum", action="store_true",
                    help="answer with an empty checksum (the agent must refuse it)")
    sp.add_argument("--no-order", action="store_true",
                    help="only answer the latest-version question; no update_agent step")
    sp = job_options(add("reboot", cmd_reboot, "queue a reboot of the agent's computer",
                         f"tavoctl reboot {state} --wait 120 -f"))
    sp.add_argument("--wait", type=int, default=0, help="arg1: seconds to wait first")
    job_options(add("cleanup", cmd_cleanup, "queue the deletion of the job's work directory",
                    f"tavoctl cleanup {state} -f"))
    sp = job_options(add("change-cert-store", cmd_change_cert_store,
                         "queue a change of the agent's HTTPS trust store",
                         f"tavoctl change-cert-store {state} --store system -f"))
    sp.add_argument("--store", help="'system' or 'certifi' (default: toggle); any other name is "
                                    "sent as given, for the agent to refuse")

if __name__ == "__main__":
    sys.exit("use tavoctl")
