"""The logon information an agent reports (saveLogonInfo): its shape check, and the sessions
and event history shown by `tavoctl logons`."""

SESSION_KEYS = ["clientAddress", "clientBuildNumber", "clientColorDepth", "clientDomain",
                "clientHRes", "clientHardwareId", "clientName", "clientNetworkDeviceId",
                "clientProductId", "clientUserName", "clientVRes", "connectState", "connectTime",
                "currentTime", "disconnectTime", "domain", "isRemote", "lastInputTime",
                "logonTime", "protocolType", "sessionFlags", "sessionId", "userName",
                "winStationName"]
EVENT_KEYS = ["event", "createTimeISO", "username", "strEventType", "eventArgs"]
# Windows names the session of some notifications.
EVENT_KEYS_WITH_SESSION = ["event", "createTimeISO", "sessionId", "username", "strEventType",
                           "eventArgs"]
EVENT_TYPES = {"Logon", "Logoff", "DisplayLock", "DisplayUnlock", "StartShell",
               "StartScreenSaver", "StopScreenSaver"}


def check(doc):
    """Problems of a saveLogonInfo body; empty when it has the agreed shape."""
    if not isinstance(doc, dict) or list(doc) != ["logonEvents", "logonInfoItems"]:
        keys = list(doc) if isinstance(doc, dict) else type(doc).__name__
        return [f"top level {keys} is not logonEvents, logonInfoItems"]
    problems = []
    sessions, events = doc["logonInfoItems"], doc["logonEvents"]
    if not isinstance(sessions, list):
        problems.append("logonInfoItems is not a list")
        sessions = []
    if not isinstance(events, list):
        problems.append("logonEvents is not a list")
        events = []
    for i, s in enumerate(sessions):
        if not isinstance(s, dict) or list(s) != SESSION_KEYS:
            problems.append(f"logonInfoItems[{i}] keys differ from the 24 session members")
            continue
        if not isinstance(s["isRemote"], bool):
            problems.append(f"logonInfoItems[{i}].isRemote is not a boolean")
        if not isinstance(s["sessionId"], int) or isinstance(s["sessionId"], bool):
            problems.append(f"logonInfoItems[{i}].sessionId is not an integer")
    for i, e in enumerate(events):
        if not isinstance(e, dict) or list(e) not in (EVENT_KEYS, EVENT_KEYS_WITH_SESSION):
            problems.append(f"logonEvents[{i}] keys differ from {EVENT_KEYS}")
            continue
        if e["strEventType"] not in EVENT_TYPES:
            problems.append(f"logonEvents[{i}].strEventType {e['strEventType']!r} is unknown")
    return problems


def summary(reports):
    """Lines for people from an agent's reports, oldest first: the sessions of the newest report,
    then every event in the order it arrived."""
    if not reports:
        return ["no logon reports"]
    lines = ["sessions:"]
    for s in reports[-1].get("logonInfoItems") or []:
        host = f" from {s.get('clientAddress')}" if s.get("clientAddress") else ""
        flags = f" {s['sessionFlags']}" if s.get("sessionFlags") else ""
        lines.append(f"  {s.get('userName')} on {s.get('winStationName')} "
                     f"({s.get('protocolType')}{host}) since {s.get('logonTime')}{flags}")
    if len(lines) == 1:
        lines.append("  nobody")
    events = [e for r in reports for e in r.get("logonEvents") or []]
    lines.append(f"events ({len(events)}):")
    for e in events:
        args = e.get("eventArgs") or []
        where = " ".join(str(a) for a in args if a is not None)
        lines.append(f"  {e.get('createTimeISO')} {e.get('strEventType')} {e.get('username')} "
                     f"{where}".rstrip())
    return lines
