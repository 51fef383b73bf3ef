"""File hosting for the download action: GET/HEAD /files/{name}.

Range (one range; several ranges are ignored and the whole file is sent),
If-Range (strong ETag or exact Last-Modified date), ETag, Last-Modified,
If-None-Match, optional Basic or Digest (MD5, qop=auth) authentication,
checksum files at /files/{name}.md5|.sha1|.sha256|.sha512 ("<hex>  <name>"),
a throttle in bytes per second, a forced status and a cut connection after
N bytes of the body (to exercise resumption).

Options of a hosted file (admin API):
  auth          null | {"type": "basic"|"digest", "username", "password"}
  throttle      bytes per second (0: none)
  cut_after     drop the connection after this many body bytes (at the body's length: close
                it after the last byte, before the answer's end) ...
  cut_times     ... in this many responses (default 1)
  etag, last_modified, accept_ranges   booleans (default true)
  disposition   true: Content-Disposition "attachment; filename=<name>"; a text: that text
                as the file name (unchecked, to play a server that reports any name)
  chunked       true: no Content-Length, the body in chunked transfer coding
  content_type  default application/octet-stream
  status, status_times   answer `status` (e.g. 404, 403, 500) that many times
  checksums     {"sha256": "..."} overrides the served checksum files
"""
import asyncio
import base64
import email.utils
import hashlib
import os
import re
import secrets
import time

from aiohttp import web

from . import faults, timeutil
from .api import STATE_KEY

CHECKSUM_EXT = {".md5": "md5", ".sha1": "sha1", ".sha256": "sha256", ".sha512": "sha512"}
DEFAULT_OPTIONS = {"auth": None, "throttle": 0, "cut_after": None, "cut_times": 1,
                   "etag": True, "last_modified": True, "accept_ranges": True,
                   "disposition": False, "content_type": "application/octet-stream",
                   "status": None, "status_times": 1, "checksums": {},
                   "chunked": False}
NAME_RE = re.compile(r"^[^/\\\x00]+$")
REALM = "devserver"
_digest_nonces = set()


def valid_name(name):
    return bool(NAME_RE.match(name)) and not name.startswith(".") and len(name) < 200


def add_file(state, name, data: bytes, options=None):
    if not valid_name(name):
        raise ValueError(f"bad file name {name!r}")
    path = state.path("files", name)
    with open(path, "wb") as f:
        f.write(data)
    meta = {"name": name, "size": len(data),
            "mtime": int(os.stat(path).st_mtime),
            "digests": {a: hashlib.new(a, data).hexdigest() for a in CHECKSUM_EXT.values()}}
    old = state.data["files"].get(name, {})
    opts = dict(DEFAULT_OPTIONS)
    opts.update(old.get("options", {}))
    opts.update(options or {})
    meta["options"] = opts
    state.data["files"][name] = meta
    state.dirty = True
    return meta


def set_options(state, name, options):
    meta = state.data["files"].get(name)
    if meta is None:
        raise KeyError(name)
    unknown = set(options) - set(DEFAULT_OPTIONS)
    if unknown:
        raise ValueError(f"unknown file options {sorted(unknown)}")
    meta["options"].update(options)
    state.dirty = True
    return meta


# ------------------------------------------------------------------ HTTP semantics

def parse_range(value, size):
    """None (ignore the header), "unsatisfiable", or (first, last) inclusive."""
    unit, _, spec = value.partition("=")
    if unit.strip().lower() != "bytes" or "," in spec:
        return None
    m = re.fullmatch(r"\s*(\d*)\s*-\s*(\d*)\s*", spec)
    if not m or (m.group(1) == "" and m.group(2) == ""):
        return None
    first, last = m.group(1), m.group(2)
    if first == "":
        n = int(last)
        if n == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - n), size - 1
    first = int(first)
    if last and int(last) < first:
        return None
    if first >= size:
        return "unsatisfiable"
    last = int(last) if last else size - 1
    return first, min(last, size - 1)


def if_range_matches(value, etag, last_modified_epoch):
    value = value.strip()
    if value.startswith("W/"):
        return False
    if value.startswith('"'):
        return etag is not None and value == etag
    if last_modified_epoch is None:
        return False
    try:
        t = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError):
        return False
    return int(t.timestamp()) == int(last_modified_epoch)


def _parse_auth_params(text):
    return {m.group(1).lower(): (m.group(3) if m.group(3) is not None else m.group(4))
            for m in re.finditer(r'(\w+)\s*=\s*("([^"]*)"|([^,\s]*))', text)}


def _md5(s):
    return hashlib.md5(s.encode("utf-8")).hexdigest()


def check_auth(request, auth):
    """None when allowed, else a 401 response."""
    header = request.headers.get("Authorization", "")
    kind = auth.get("type", "basic").lower()
    user, password = auth.get("username", ""), auth.get("password", "")
    if kind == "basic":
        scheme, _, cred = header.partition(" ")
        if scheme.lower() == "basic":
            try:
                u, _, p = base64.b64decode(cred.strip()).decode("utf-8").partition(":")
                if secrets.compare_digest(u, user) and secrets.compare_digest(p, password):
                    return None
            except (ValueError, UnicodeDecodeError):
                pass
        return web.Response(status=401, text="authentication required\n",
                            headers={"WWW-Authenticate": f'Basic realm="{REALM}"'})
    scheme, _, rest = header.partition(" ")
    if scheme.lower() == "digest":
        p = _parse_auth_params(rest)
        ha1 = _md5(f"{user}:{REALM}:{password}")
        ha2 = _md5(f"{request.method}:{p.get('uri', '')}")
        if p.get("qop"):
            expected = _md5(f"{ha1}:{p.get('nonce')}:{p.get('nc')}:{p.get('cnonce')}:"
                            f"{p.get('qop')}:{ha2}")
        else:
            expected = _md5(f"{ha1}:{p.get('nonce')}:{ha2}")
        if (p.get("username") == user and p.get("realm") == REALM
                and p.get("nonce") in _digest_nonces and p.get("uri") == request.path_qs
                and secrets.compare_digest(expected, p.get("response", ""))):
            return None
    nonce = secrets.token_hex(16)
    _digest_nonces.add(nonce)
    return web.Response(status=401, text="authentication required\n", headers={
        "WWW-Authenticate": f'Digest realm="{REALM}", qop="auth", algorithm=MD5, '
                            f'nonce="{nonce}", opaque="{secrets.token_hex(8)}"'})


# ------------------------------------------------------------------ handler

async def serve(request):
    state = request.app[STATE_KEY]
    name = request.match_info["name"]
    entry = {"time": timeutil.iso(timeutil.now()), "method": request.method, "name": name,
             "range": request.headers.get("Range"), "if_range": request.headers.get("If-Range"),
             "authorization": request.headers.get("Authorization", "").split(" ")[0] or None}
    state.file_log.append(entry)
    applied = {f["kind"]: f for f in faults.take(state, "files", "*")}
    if "delay" in applied:
        await asyncio.sleep(applied["delay"]["seconds"])
    if "drop" in applied:
        request.transport.abort()
        raise asyncio.CancelledError()
    if "status" in applied:
        entry["status"] = applied["status"]["status"]
        return web.Response(status=entry["status"], text="injected fault\n")
    meta = state.data["files"].get(name)
    if meta is None:
        base, ext = os.path.splitext(name)
        base_meta = state.data["files"].get(base)
        if ext in CHECKSUM_EXT and base_meta is not None:
            algo = CHECKSUM_EXT[ext]
            digest = base_meta["options"].get("checksums", {}).get(algo,
                                                                  base_meta["digests"][algo])
            entry["status"] = 200
            return web.Response(text=f"{digest}  {base}\n", content_type="text/plain")
        entry["status"] = 404
        return web.Response(status=404, text="File not found")
    opts = meta["options"]
    if opts.get("status") and (opts.get("status_times") or 0) > 0:
        opts["status_times"] -= 1
        entry["status"] = opts["status"]
        return web.Response(status=opts["status"], text=f"status {opts['status']}\n")
    if opts.get("auth"):
        denied = check_auth(request, opts["auth"])
        if denied is not None:
            entry["status"] = 401
            return denied
    path = state.path("files", name)
    size = os.path.getsize(path)
    mtime = meta["mtime"]
    etag = f'"{meta["digests"]["sha256"][:32]}"' if opts.get("etag", True) else None
    lm_epoch = mtime if opts.get("last_modified", True) else None
    headers = {"Content-Type": opts.get("content_type") or "application/octet-stream"}
    if etag:
        headers["ETag"] = etag
    if lm_epoch is not None:
        headers["Last-Modified"] = email.utils.formatdate(lm_epoch, usegmt=True)
    ranges = opts.get("accept_ranges", True)
    if ranges:
        headers["Accept-Ranges"] = "bytes"
    disposition = opts.get("disposition")
    if disposition:
        shown = disposition if isinstance(disposition, str) else name
        headers["Content-Disposition"] = f"attachment; filename={shown}"
    inm = request.headers.get("If-None-Match")
    if etag and inm and (inm.strip() == "*" or etag in [t.strip() for t in inm.split(",")]):
        entry["status"] = 304
        return web.Response(status=304, headers={k: v for k, v in headers.items()
                                                 if k != "Content-Type"})
    status, first, last = 200, 0, size - 1
    rng = request.headers.get("Range")
    if rng and ranges:
        honour = True
        if request.headers.get("If-Range") is not None:
            honour = if_range_matches(request.headers["If-Range"], etag, lm_epoch)
        parsed = parse_range(rng, size) if honour else None
        if parsed == "unsatisfiable":
            entry["status"] = 416
            return web.Response(status=416, headers={"Content-Range": f"bytes */{size}"})
        if parsed is not None:
            status, (first, last) = 206, parsed
            headers["Content-Range"] = f"bytes {first}-{last}/{size}"
    length = max(0, last - first + 1)
    if not opts.get("chunked"):
        headers["Content-Length"] = str(length)
    entry["status"] = status
    resp = web.StreamResponse(status=status, headers=headers)
    if opts.get("chunked"):
        resp.enable_chunked_encoding()
    await resp.prepare(request)
    if request.method == "HEAD":
        return resp
    cut = None
    if opts.get("cut_after") is not None and (opts.get("cut_times") or 0) > 0:
        opts["cut_times"] -= 1
        cut = int(opts["cut_after"])
    rate = float(opts.get("throttle") or 0)
    chunk = 65536 if not rate else max(1024, min(65536, int(rate / 10)))
    sent, started = 0, time.monotonic()
    with open(path, "rb") as f:
        f.seek(first)
        while sent < length:
            n = min(chunk, length - sent)
            if cut is not None:
                n = min(n, cut - sent)
                if n <= 0:
                    entry["cut_at"] = sent
                    request.transport.abort()
                    raise asyncio.CancelledError()
            data = f.read(n)
            if not data:
                break
            await resp.write(data)
            sent += len(data)
            if rate:
                ahead = sent / rate - (time.monotonic() - started)
                if ahead > 0:
                    await asyncio.sleep(ahead)
    if cut is not None and sent >= cut:
        # Every byte went out, yet the answer never ends properly (a chunked body lacks its
        # last chunk): the connection is closed once the buffered bytes are flushed.
        entry["cut_at"] = sent
        request.transport.close()
        raise asyncio.CancelledError()
    entry["bytes"] = sent
    await resp.write_eof()
    return resp


def setup(app):
    app.router.add_route("GET", "/files/{name}", serve, name="files")
    app.router.add_route("HEAD", "/files/{name}", serve, name="files_head")
