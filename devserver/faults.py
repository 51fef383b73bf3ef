"""Fault injection, per endpoint and per agent.

A fault is a record:
  {"id", "endpoint": name or "*", "agent": uuid or "*", "kind", "times": n or None,
   "seconds" (delay), "status" (status), "run_handler" (bool), "hits"}

Kinds (applied by the agent API middleware, see api.py):
  delay        wait `seconds`, then answer normally
  drop         close the connection without an answer (run_handler: answer first
               computed, i.e. the request takes effect, then dropped)
  status       answer with HTTP `status` (e.g. 500, 201) and a signed JSON error body
               (run_handler: the request takes effect and only the status changes)
  unsigned     answer without the three signature headers
  unknown_key  sign with a valid RSA key that is not one of the three server keys
  tamper       sign, then change the body
  oversize     answer normally, padded with blanks to `bytes` (default 64 MiB + 1) and
               signed as padded, so that only the size is wrong
  (for these four, run_handler false: the request has no effect and the answer is
  `body` (default {"ok": true}): a forged acknowledgement or a forged record)
  tls_refuse   refuse the TLS handshake (global: the handshake comes before any path)

Endpoint names: register, nonce, login, latest_version, getNextJob,
getNextActionForJob, action_statusupdate, sendLastActionResult, upload,
quorbitxml, fullInventory, fastInventory, bitlockerInventory, saveLogonInfo,
saveMonitoringData, shutdown, check_state, wakeupservice, files, or "*".
`times` counts how many matching requests the fault still applies to
(None: until removed).
"""

KINDS = {"delay", "drop", "status", "unsigned", "unknown_key", "tamper", "tls_refuse",
         "oversize"}
FORGEABLE = ("unsigned", "unknown_key", "tamper", "oversize")
OVERSIZE_BYTES = 64 * 1024 * 1024 + 1


def make_fault(state, spec):
    kind = spec.get("kind")
    if kind not in KINDS:
        raise ValueError(f"unknown fault kind {kind!r}; one of {sorted(KINDS)}")
    fault = {
        "id": next(state.fault_ids),
        "endpoint": spec.get("endpoint") or "*",
        "agent": spec.get("agent") or "*",
        "kind": kind,
        "times": spec.get("times"),
        "seconds": float(spec.get("seconds", 0) or 0),
        "status": int(spec.get("status", 500) or 500),
        "run_handler": bool(spec.get("run_handler", kind not in ("drop", "status"))),
        "body": spec.get("body", {"ok": True}),
        "bytes": int(spec.get("bytes", OVERSIZE_BYTES) or OVERSIZE_BYTES),
        "hits": 0,
    }
    if fault["times"] is not None:
        fault["times"] = int(fault["times"])
        if fault["times"] < 1:
            raise ValueError("times must be at least 1")
    state.faults.append(fault)
    return fault


def take(state, endpoint, agent):
    """The faults that apply to this request; uses up one of their `times`."""
    hit = []
    for f in list(state.faults):
        if f["kind"] == "tls_refuse":
            continue
        if f["endpoint"] not in ("*", endpoint) or f["agent"] not in ("*", agent):
            continue
        hit.append(_use(state, f))
    return hit


def take_tls_refuse(state):
    for f in list(state.faults):
        if f["kind"] == "tls_refuse":
            return _use(state, f)
    return None


def _use(state, f):
    f["hits"] += 1
    if f["times"] is not None:
        f["times"] -= 1
        if f["times"] <= 0:
            state.faults.remove(f)
    return dict(f)
