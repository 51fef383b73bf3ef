"""tavoctl commands that queue the script helpers and the webhook wait, and call a waiting
webhook.

    tavoctl wait-file --file /tmp/ready --min-size 100 --wait-timeout 120 --follow
    tavoctl wait-file-gone --file /var/lock/x.lock --max-age 300
    tavoctl wait-process-start backup-tool --wait-timeout 60
    tavoctl wait-process-finish backup-tool --wait-to-start-first --first-timeout 30
    tavoctl stop-process backup-tool
    tavoctl file-info '/var/log/**/*.log' --checksum sha256 --max-files 10 --follow
    tavoctl text-file --filename run.sh --content-file run.sh
    tavoctl sleep 30
    tavoctl webhook --url '/release' --port 8080 --wait-timeout 300
    tavoctl call-webhook http://agent-host:8080/release
"""
import sys
import urllib.error
import urllib.request

from . import cli_options
from .file_actions_cli import _queue, _some


def cmd_wait_file(args):
    command = "wait_as_long_as_file_exists" if args.cmd == "wait-file-gone" else \
        "wait_for_file_to_exists"
    action = _some(command=command, files=args.file, timeout=args.wait_timeout,
                   interval=args.interval)
    if args.cmd == "wait-file-gone":
        action.update(_some(maxFileAgeSec=args.max_age))
    else:
        action.update(_some(minSize=args.min_size))
    _queue(args, action)


def cmd_wait_process(args):
    command = {"wait-process-start": "wait_for_process_to_start",
               "wait-process-finish": "wait_for_process_to_finish",
               "stop-process": "stop_process"}[args.cmd]
    action = _some(command=command, processName=args.name, timeout=args.wait_timeout)
    if args.cmd != "stop-process":
        action.update(_some(interval=args.interval))
    if args.cmd == "wait-process-finish" and args.wait_to_start_first:
        action.update(_some(waitToStartFirst=True, waitToStartFirstTimeout=args.first_timeout))
    _queue(args, action)


def cmd_file_info(args):
    _queue(args, _some(command="get_file_info", files=args.patterns, checksums=args.checksum,
                       maxFilesPerPattern=args.max_files))


def cmd_text_file(args):
    source = args.content_file
    text = sys.stdin.read() if source == "-" else open(source, encoding="utf-8").read()
    _queue(args, {"command": "download_textfile_from_tavo", "filename": args.filename,
                  "script_content": text})


def cmd_sleep(args):
    _queue(args, {"command": "sleep", "sleepTime": args.seconds})


def cmd_webhook(args):
    _queue(args, _some(command="wait_for_webhook_call", url=args.url, port=args.port,
                       bind=args.bind, timeout=args.wait_timeout))


def call_webhook(url, method="GET", timeout=10.0):
    """Calls a waiting webhook; returns (status, body text)."""
    request = urllib.request.Request(url, method=method, data=b"" if method != "GET" else None)
    # The agent is called directly, never through a proxy of the environment.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode(errors="replace")
    except urllib.error.HTTPError as ex:
        return ex.code, ex.read().decode(errors="replace")


def cmd_call_webhook(args):
    status, body = call_webhook(args.url, args.method, args.timeout)
    print(f"{status} {body}".rstrip())
    return 0 if status == 200 else 1


EXAMPLES = {
    "wait-file": "tavoctl wait-file --file /tmp/ready --min-size 100 --wait-timeout 120 -f",
    "wait-file-gone": "tavoctl wait-file-gone --file /var/lock/x.lock --max-age 300 -f",
    "wait-process-start": "tavoctl wait-process-start backup-tool --wait-timeout 60 -f",
    "wait-process-finish": "tavoctl wait-process-finish backup-tool --wait-to-start-first -f",
    "stop-process": "tavoctl stop-process backup-tool -f",
    "file-info": "tavoctl file-info '/var/log/**/*.log' --checksum sha256 --max-files 10 -f",
    "text-file": "tavoctl text-file --filename run.sh --content-file run.sh -f",
    "sleep": "tavoctl sleep 30 -f",
    "webhook": "tavoctl webhook --url /release --port 8080 --wait-timeout 300 -f",
    "call-webhook": "tavoctl call-webhook http://127.0.0.1:8080/release",
}


def register(add_with_example):
    """Adds the commands through cli.build_parser's `add(name, func, help, example)`."""
    def add(name, func, help_):
        return add_with_example(name, func, help_, EXAMPLES[name])

    def job_options(sp, wait=True):
        cli_options.job_options(sp)
        if wait:
            sp.add_argument("--wait-timeout", type=int,
                            help="the action's timeout in seconds (default: maxRuntime, else 60)")
        return sp

    for name, help_ in (("wait-file", "queue a wait until files exist"),
                        ("wait-file-gone", "queue a wait as long as files exist")):
        sp = job_options(add(name, cmd_wait_file, help_))
        sp.add_argument("--file", action="append", required=True, help="repeat for more")
        sp.add_argument("--interval", type=int, help="seconds between polls (default 1)")
        if name == "wait-file":
            sp.add_argument("--min-size", type=int, help="minSize: bytes the file must reach")
        else:
            sp.add_argument("--max-age", type=int,
                            help="maxFileAgeSec: a file older than this counts as gone")
    for name, help_ in (("wait-process-start", "queue a wait until a process starts"),
                        ("wait-process-finish", "queue a wait until a process ends"),
                        ("stop-process", "queue the kill of every process of a name")):
        sp = job_options(add(name, cmd_wait_process, help_))
        sp.add_argument("name", help="processName: the exact process name")
        if name != "stop-process":
            sp.add_argument("--interval", type=int, help="seconds between polls (default 1)")
        if name == "wait-process-finish":
            sp.add_argument("--wait-to-start-first", action="store_true",
                            help="waitToStartFirst: wait for the process to appear first")
            sp.add_argument("--first-timeout", type=int, help="waitToStartFirstTimeout (60)")
    sp = job_options(add("file-info", cmd_file_info, "queue get_file_info of paths or patterns"),
                     wait=False)
    sp.add_argument("patterns", nargs="+", help="paths or patterns ('**' for any depth)")
    sp.add_argument("--checksum", action="append",
                    help="md5, sha1, sha256, sha512; repeat (default md5, sha1, sha256)")
    sp.add_argument("--max-files", type=int, help="maxFilesPerPattern (default 50)")
    sp = job_options(add("text-file", cmd_text_file,
                         "queue a text file written into the work directory"), wait=False)
    sp.add_argument("--filename", required=True, help="relative to the work directory")
    sp.add_argument("--content-file", required=True, help="file with the text, or - for stdin")
    sp = job_options(add("sleep", cmd_sleep, "queue a sleep"), wait=False)
    sp.add_argument("seconds", type=int, help="sleepTime in seconds")
    sp = job_options(add("webhook", cmd_webhook, "queue a wait for a webhook call"))
    sp.add_argument("--url", help="regular expression the path must match (default .*)")
    sp.add_argument("--port", type=int, help="default 8080")
    sp.add_argument("--bind", help="local address (default 0.0.0.0)")
    sp = add("call-webhook", cmd_call_webhook, "call a waiting webhook (prints status and body)")
    sp.add_argument("url", help="e.g. http://127.0.0.1:8080/release")
    sp.add_argument("--method", default="GET", help="HTTP method (default GET)")
    sp.add_argument("--timeout", type=float, default=10.0,
                    help="seconds to wait for the answer (default 10)")
