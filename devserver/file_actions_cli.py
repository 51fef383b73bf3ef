"""tavoctl commands that queue the file actions: upload, the agent-log upload and the archive
actions.

    tavoctl upload --dir /var/log --file '*.log' --follow
    tavoctl upload-logs --follow
    tavoctl zip --zip-file out.zip --source /etc/hosts --source '/var/log/**/*.log'
    tavoctl unzip --source-file in.zip --destination /tmp/x --password-file pw.txt
    tavoctl gzip --source-file big.log
    tavoctl gunzip --source-file big.log.gz --destination-file big.log

An archive password is read from a file (or "-" for standard input), never from the command
line, where every local user could read it.
"""
from .cli_options import job_options


def _queue(args, action):
    from .cli import _client, _follow, _resolve_agent
    admin = _client(args)
    agent = _resolve_agent(admin, args.agent)
    action = {"actor": "service", "maxRuntime": args.max_runtime, **action}
    job = admin.queue_job(agent, [action], encrypt=args.encrypt)
    print(f"queued job {job['jobId']} ({action['command']}) for {agent}", flush=True)
    if args.follow:
        _follow(admin, job["jobId"], args.timeout)


def _some(**fields):
    return {k: v for k, v in fields.items() if v is not None}


def cmd_upload(args):
    _queue(args, _some(command="upload", arg1=args.dir or "", arg2=args.file, arg3=args.type))


def cmd_upload_logs(args):
    _queue(args, {"command": "uploadFolvaneServiceLog"})


def cmd_zip(args):
    action = _some(command="zip", zipFile=args.zip_file, sources=args.source)
    if args.no_overwrite:
        action["overwrite"] = False
    _queue(args, action)


def cmd_unzip(args):
    from .cli import read_secret
    _queue(args, _some(command="unzip", sourceFile=args.source_file,
                       destinationDirectory=args.destination,
                       password=read_secret(args.password_file)))


def cmd_gzip(args):
    _queue(args, _some(command=args.cmd, sourceFile=args.source_file,
                       destinationFile=args.destination_file))


def register(add):
    """Adds the commands through cli.build_parser's `add(name, func, help, example)`."""
    state = "--state /tmp/tavo-server"
    sp = job_options(add("upload", cmd_upload, "queue an upload of a file or a pattern",
                         f"tavoctl upload {state} --dir /var/log --file '*.log' -f"))
    sp.add_argument("--dir", help="arg1: directory (absolute, relative to the work directory, "
                                  "or empty for the work directory)")
    sp.add_argument("--file", required=True, help="arg2: file name, or a pattern with '*'")
    sp.add_argument("--type", help="arg3: content type (SAVE_FILE, JOB, system, ansi, ...)")
    job_options(add("upload-logs", cmd_upload_logs, "queue the upload of the agent's logs",
                    f"tavoctl upload-logs {state} -f"))
    sp = job_options(add("zip", cmd_zip, "queue a zip of files, directories and patterns",
                         f"tavoctl zip {state} --zip-file /tmp/etc.zip --source /etc/ssh"))
    sp.add_argument("--zip-file", required=True, help="the archive to write")
    sp.add_argument("--source", action="append", required=True,
                    help="a file, directory or pattern to add; repeat for more")
    sp.add_argument("--no-overwrite", action="store_true",
                    help="fail instead of replacing an existing archive")
    sp = job_options(add("unzip", cmd_unzip, "queue an unzip",
                         f"tavoctl unzip {state} --source-file /tmp/etc.zip --destination /tmp/x"))
    sp.add_argument("--source-file", required=True, help="the archive to unpack")
    sp.add_argument("--destination", help="destinationDirectory (default: the work directory)")
    sp.add_argument("--password-file", help="file holding the archive password, or - for stdin")
    for name in ("gzip", "gunzip"):
        source = "/tmp/big.log" if name == "gzip" else "/tmp/big.log.gz"
        sp = job_options(add(name, cmd_gzip, f"queue a {name} of one file",
                             f"tavoctl {name} {state} --source-file {source}"))
        sp.add_argument("--source-file", required=True, help=f"the file to {name}")
        sp.add_argument("--destination-file", help="the file to write (default: beside it)")
