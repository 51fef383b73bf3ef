"""Options that every tavoctl command queueing a job shares."""


def job_options(sp, max_runtime=3600, encrypt=True):
    sp.add_argument("--agent", default="any", help="agent UUID, or 'any' for the latest registered")
    sp.add_argument("--max-runtime", type=int, default=max_runtime,
                    help=f"maxRuntime in seconds (default {max_runtime})")
    if encrypt:
        sp.add_argument("--encrypt", action="store_true", help="hand the job out encrypted")
    sp.add_argument("--follow", "-f", action="store_true", help="print output and results live")
    sp.add_argument("--timeout", type=float, help="stop following after N seconds")
    return sp
