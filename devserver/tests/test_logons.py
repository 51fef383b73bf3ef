"""The shape check of logon reports, and how `tavoctl logons` shows them."""
import copy

import pytest

from devserver import logons


def session(user, station="console", protocol="Console", address=None, flags=None):
    s = {k: None for k in logons.SESSION_KEYS}
    s.update(clientAddress=address, clientName=address, clientUserName=user,
             connectState="Active", connectTime="2026-12-16T09:00:00+01:00",
             currentTime="2026-12-16T08:30:00.000000+00:00", domain="host1",
             isRemote=address is not None, logonTime="2026-12-16T09:00:00+01:00",
             protocolType=protocol, sessionFlags=flags, sessionId=501, userName=user,
             winStationName=station)
    return s


def event(kind, user, station="console", address=None):
    return {"event": "LinuxLogon", "createTimeISO": "2026-12-16T09:30:00.000000",
            "username": user, "strEventType": kind, "eventArgs": [station, address]}


REPORT = {"logonEvents": [event("Logon", "bob", "pts/0", "10.0.0.7")],
          "logonInfoItems": [session("alice", flags="Unlocked"),
                             session("bob", "pts/0", "Remote", "10.0.0.7")]}


def test_a_report_of_the_agreed_shape_passes():
    assert logons.check(REPORT) == []


def _reorder_top(d):
    d["logonEvents"] = d.pop("logonEvents")


def _drop_member(d):
    del d["logonInfoItems"][1]["clientVRes"]


def _remote_as_text(d):
    d["logonInfoItems"][0]["isRemote"] = "False"


def _session_id_as_text(d):
    d["logonInfoItems"][0]["sessionId"] = "501"


def _unknown_event(d):
    d["logonEvents"][0]["strEventType"] = "Login"


def _event_members_reordered(d):
    e = d["logonEvents"][0]
    e["event"] = e.pop("event")


@pytest.mark.parametrize("spoil, expected", [
    (_reorder_top, "top level"),
    (_drop_member, "logonInfoItems[1] keys"),
    (_remote_as_text, "isRemote is not a boolean"),
    (_session_id_as_text, "sessionId is not an integer"),
    (_unknown_event, "'Login' is unknown"),
    (_event_members_reordered, "logonEvents[0] keys"),
])
def test_each_fault_is_named(spoil, expected):
    doc = copy.deepcopy(REPORT)
    spoil(doc)
    problems = logons.check(doc)
    assert len(problems) == 1 and expected in problems[0], problems


def test_summary_shows_the_newest_sessions_and_every_event_in_order():
    older = {"logonEvents": [], "logonInfoItems": [session("alice")]}
    newer = copy.deepcopy(REPORT)
    newer["logonEvents"].append(event("DisplayLock", "alice"))
    lines = logons.summary([older, newer])
    assert lines == [
        "sessions:",
        "  alice on console (Console) since 2026-12-16T09:00:00+01:00 Unlocked",
        "  bob on pts/0 (Remote from 10.0.0.7) since 2026-12-16T09:00:00+01:00",
        "events (2):",
        "  2026-12-16T09:30:00.000000 Logon bob pts/0 10.0.0.7",
        "  2026-12-16T09:30:00.000000 DisplayLock alice console",
    ]
    assert logons.summary([]) == ["no logon reports"]
