"""ISO-8601 time stamps as the wire conventions ask for them.

Writers emit six fraction digits and "+00:00"; readers accept 0-6 fraction
digits, "Z" and any offset (a time without offset is taken as UTC).
"""
import datetime as _dt
import re

UTC = _dt.timezone.utc

_ISO_RE = re.compile(
    r"^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?"
    r"(Z|z|[+-]\d{2}:?\d{2})?$")


def now() -> _dt.datetime:
    return _dt.datetime.now(UTC)


def iso(t: _dt.datetime) -> str:
    """2024-05-01T12:00:00.000000+00:00"""
    if t.tzinfo is None:
        t = t.replace(tzinfo=UTC)
    return t.astimezone(UTC).isoformat(timespec="microseconds")


def parse_iso(text: str) -> _dt.datetime:
    """Parse an ISO-8601 time; raises ValueError on anything else."""
    if not isinstance(text, str):
        raise ValueError("time stamp is not text")
    m = _ISO_RE.match(text.strip())
    if not m:
        raise ValueError(f"not an ISO-8601 time: {text!r}")
    y, mo, d, h, mi, s, frac, tz = m.groups()
    micro = int((frac or "0").ljust(6, "0"))
    if tz is None or tz in ("Z", "z"):
        tzinfo = UTC
    else:
        sign = 1 if tz[0] == "+" else -1
        digits = tz[1:].replace(":", "")
        tzinfo = _dt.timezone(sign * _dt.timedelta(hours=int(digits[:2]), minutes=int(digits[2:])))
    return _dt.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), micro, tzinfo)
